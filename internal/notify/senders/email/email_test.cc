// The e-mail sender against a real SMTP server on loopback (aiosmtpd):
// STARTTLS, implicit TLS, PLAIN authentication, the envelope and the exact
// message, and the refusals that keep credentials and headers safe.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "notify/dispatch.h"
#include "notify/senders/builtin.h"
#include "notify/senders/email/smtp.h"
#include "testing/peers.h"
#include "testing/smtp_sink.h"

namespace bc::notify {
namespace {

using nlohmann::json;
namespace peers = bc::testing;

using testing::SmtpSink;

class EmailTest : public ::testing::Test {
 protected:
  EmailTest() {
    ca_file_ = dir_.Write("ca.pem", ca_.cert_pem());
    SenderEnv env;
    env.http = std::make_shared<HttpPoster>();
    env.smtp_ca_file = ca_file_;
    notifier_ = std::make_unique<Notifier>(senders::BuiltinSenders(env));
  }
  Status Send(const json& cfg, const std::string& severity, const std::string& message) {
    return notifier_->Dispatch(Context::Background(), "email", cfg.dump(), Notification{severity, message, {}});
  }

  peers::CertAuthority ca_;
  peers::TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<Notifier> notifier_;
};

#define START_SINK(sink) START_SMTP_SINK(sink)

TEST_F(EmailTest, StartTlsWithAuthenticationDeliversTheExactMessage) {
  SmtpSink sink(ca_, {.user = "alerts:s3cret"});
  START_SINK(sink);
  auto st = Send({{"smtp_host", "127.0.0.1"},
                  {"smtp_port", sink.port()},
                  {"smtp_from", "alerts@brindlecot.test"},
                  {"smtp_to", " ops@x.test ,  noc@y.test "},
                  {"smtp_username", "alerts"},
                  {"smtp_password", "s3cret"}},
                 "critical", "disk full on web-1\n.hidden dot line\nlast line");
  ASSERT_TRUE(st) << st.error().Message();
  auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["from"], "alerts@brindlecot.test");
  EXPECT_EQ(mails[0]["to"], json({"ops@x.test", "noc@y.test"}));
  EXPECT_EQ(mails[0]["tls"], true);
  EXPECT_EQ(mails[0]["auth"], "alerts");
  EXPECT_EQ(mails[0]["data"],
            "To: ops@x.test, noc@y.test\r\nFrom: alerts@brindlecot.test\r\n"
            "Subject: [Brindlecot Alert] critical\r\n\r\n"
            "disk full on web-1\r\n.hidden dot line\r\nlast line\r\n");
}

TEST_F(EmailTest, LineBreaksCannotAddHeaders) {
  SmtpSink sink(ca_, {});
  START_SINK(sink);
  auto st = Send({{"smtp_host", "127.0.0.1"},
                  {"smtp_port", sink.port()},
                  {"smtp_from", "alerts\r\n@x.test"},
                  {"smtp_to", "ops@x.test\n"}},
                 "warning\r\nBcc: spy@evil.test", "body");
  ASSERT_TRUE(st) << st.error().Message();
  auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["from"], "alerts@x.test");
  EXPECT_EQ(mails[0]["to"], json({"ops@x.test"}));
  EXPECT_EQ(mails[0]["data"],
            "To: ops@x.test\r\nFrom: alerts@x.test\r\n"
            "Subject: [Brindlecot Alert] warningBcc: spy@evil.test\r\n\r\nbody\r\n");
}

TEST_F(EmailTest, PlainExchangeWhenTheServerOffersNoStartTls) {
  SmtpSink sink(ca_, {.tls = false});
  START_SINK(sink);
  auto st = Send({{"smtp_host", "127.0.0.1"}, {"smtp_port", sink.port()}, {"smtp_from", "a@x.test"},
                  {"smtp_to", "b@x.test"}},
                 "info", "hello");
  ASSERT_TRUE(st) << st.error().Message();
  auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["tls"], false);
}

TEST_F(EmailTest, RefusalsSendNothing) {
  SmtpSink plain_remote(ca_, {.host = "127.0.0.2", .tls = false, .user = "u:p"});
  SmtpSink plain_local(ca_, {.tls = false, .user = "u:p"});
  SmtpSink wrong_name(ca_, {.cert_name = "mail.other.test"});
  SmtpSink tls(ca_, {});
  START_SINK(plain_remote);
  START_SINK(plain_local);
  START_SINK(wrong_name);
  START_SINK(tls);
  json base = {{"smtp_from", "a@x.test"}, {"smtp_to", "b@x.test"}};
  struct Case {
    const char* name;
    json config;
    std::string want_prefix;
    const SmtpSink* sink;
  } cases[] = {
      // Credentials never cross an unencrypted connection to a remote name.
      {"no STARTTLS, remote", {{"smtp_host", "127.0.0.2"}, {"smtp_port", plain_remote.port()},
                               {"smtp_username", "u"}, {"smtp_password", "p"}},
       "smtp: the server offers no STARTTLS; credentials are not sent unencrypted", &plain_remote},
      {"no AUTH offered", {{"smtp_host", "127.0.0.1"}, {"smtp_port", plain_local.port()},
                           {"smtp_username", "u"}, {"smtp_password", "p"}},
       "smtp: server doesn't support AUTH", &plain_local},
      {"certificate for another name", {{"smtp_host", "127.0.0.1"}, {"smtp_port", wrong_name.port()}},
       "smtp: ", &wrong_name},
      {"trailing comma: an empty recipient", {{"smtp_host", "127.0.0.1"}, {"smtp_port", tls.port()},
                                              {"smtp_to", "b@x.test,"}},
       "smtp: ", &tls},
      {"wrong password", {{"smtp_host", "127.0.0.1"}, {"smtp_port", tls.port()}, {"smtp_username", "u"},
                          {"smtp_password", "nope"}},
       "smtp: ", &tls},
  };
  for (const auto& c : cases) {
    json cfg = base;
    cfg.update(c.config);
    auto st = Send(cfg, "info", "m");
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Message().starts_with(c.want_prefix)) << c.name << ": " << st.error().Message();
    EXPECT_TRUE(c.sink->Mails().empty()) << c.name;
  }
}

TEST_F(EmailTest, ImplicitTls) {
  SmtpSink sink(ca_, {.implicit_tls = true, .user = "u:p"});
  START_SINK(sink);
  senders::SmtpMessage m;
  m.host = "127.0.0.1";
  m.port = sink.port();
  m.implicit_tls = true;
  m.auth = std::make_pair(std::string("u"), std::string("p"));
  m.from = "a@x.test";
  m.recipients = {"b@x.test"};
  m.data = "To: b@x.test\r\nFrom: a@x.test\r\nSubject: s\r\n\r\nbody";
  auto st = senders::SendMail(Context::Background(), m, {ca_file_});
  ASSERT_TRUE(st) << st.error().Message();
  auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["tls"], true);
  EXPECT_EQ(mails[0]["auth"], "u");
}

}  // namespace
}  // namespace bc::notify
