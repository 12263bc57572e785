#include "notify/senders/builtin.h"

#include "notify/senders/discord/discord.h"
#include "notify/senders/email/email.h"
#include "notify/senders/opsgenie/opsgenie.h"
#include "notify/senders/pagerduty/pagerduty.h"
#include "notify/senders/slack/slack.h"
#include "notify/senders/teams/teams.h"
#include "notify/senders/webhook/webhook.h"

namespace bc::notify::senders {

std::vector<std::unique_ptr<Sender>> BuiltinSenders(const SenderEnv& env) {
  std::vector<std::unique_ptr<Sender>> table;
  table.push_back(NewEmailSender(env));
  table.push_back(NewSlackSender(env));
  table.push_back(NewTeamsSender(env));
  table.push_back(NewDiscordSender(env));
  table.push_back(NewPagerDutySender(env));
  table.push_back(NewOpsgenieSender(env));
  table.push_back(NewWebhookSender(env));
  return table;
}

}  // namespace bc::notify::senders
