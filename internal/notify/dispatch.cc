#include "notify/dispatch.h"

namespace bc::notify {

Notifier::Notifier(std::vector<std::unique_ptr<Sender>> senders) : senders_(std::move(senders)) {}

const Sender* Notifier::Find(std::string_view kind) const {
  for (const auto& s : senders_)
    if (s->Kind() == kind) return s.get();
  return nullptr;
}

Status Notifier::Dispatch(const Context& ctx, std::string_view channel_type, std::string_view config_json,
                          const Notification& n) const {
  auto cfg = DecodeChannelConfig(config_json);
  if (!cfg) return Fail(cfg.error());
  const Sender* s = Find(channel_type);
  if (!s) return Fail(Errorf("unknown channel: {}", channel_type));
  return s->Send(ctx, *cfg, n);
}

Status Notifier::DispatchResolve(const Context& ctx, std::string_view channel_type,
                                 std::string_view config_json, const Notification& recovery,
                                 std::string_view fired_message) const {
  auto cfg = DecodeChannelConfig(config_json);
  if (!cfg) return Fail(cfg.error());
  const Sender* s = Find(channel_type);
  if (!s) return Fail(Errorf("unknown channel: {}", channel_type));
  return s->Resolve(ctx, *cfg, recovery, fired_message);
}

}  // namespace bc::notify
