#include "sensor/plugins/winrm/client.h"

#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/strings.h"
#include "base/uuid.h"
#include "net/httpclient.h"
#include "sensor/plugins/winrm/answers.h"
#include "sensor/plugins/winrm/commands.h"

namespace bc::plugins::winrm {

namespace {

constexpr size_t kMaxResponse = 1 << 20;

constexpr char kNsSoap[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char kNsAddressing[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr char kNsWsman[] = "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd";
constexpr char kNsMsWsman[] = "http://schemas.microsoft.com/wbem/wsman/1/wsman.xsd";
constexpr char kNsShell[] = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell";
constexpr char kAnonymous[] = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr char kShellUri[] = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd";

constexpr char kActionCreate[] = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Create";
constexpr char kActionDelete[] = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Delete";
constexpr char kActionCommand[] = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Command";
constexpr char kActionReceive[] = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Receive";
constexpr char kActionSignal[] = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/Signal";
constexpr char kSignalTerminate[] =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/signal/terminate";

struct Option {
  const char* name;
  const char* value;
};

class EnvelopeBuilder {
 public:
  EnvelopeBuilder(const ClientParams& p, const std::string& to, const char* action) {
    auto decl = doc_.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto env = doc_.append_child("env:Envelope");
    env.append_attribute("xmlns:env") = kNsSoap;
    env.append_attribute("xmlns:a") = kNsAddressing;
    env.append_attribute("xmlns:w") = kNsWsman;
    env.append_attribute("xmlns:p") = kNsMsWsman;
    env.append_attribute("xmlns:rsp") = kNsShell;
    header_ = env.append_child("env:Header");
    body_ = env.append_child("env:Body");
    header_.append_child("a:To").text() = to.c_str();
    auto address = header_.append_child("a:ReplyTo").append_child("a:Address");
    address.append_attribute("env:mustUnderstand") = "true";
    address.text() = kAnonymous;
    auto size = header_.append_child("w:MaxEnvelopeSize");
    size.append_attribute("env:mustUnderstand") = "true";
    size.text() = p.max_envelope_size;
    header_.append_child("a:MessageID").text() = ("uuid:" + NewUUID()).c_str();
    auto locale = header_.append_child("w:Locale");
    locale.append_attribute("xml:lang") = p.locale.c_str();
    locale.append_attribute("env:mustUnderstand") = "false";
    auto data_locale = header_.append_child("p:DataLocale");
    data_locale.append_attribute("xml:lang") = p.locale.c_str();
    data_locale.append_attribute("env:mustUnderstand") = "false";
    header_.append_child("w:OperationTimeout").text() = p.operation_timeout.c_str();
    auto uri = header_.append_child("w:ResourceURI");
    uri.append_attribute("env:mustUnderstand") = "true";
    uri.text() = kShellUri;
    auto act = header_.append_child("a:Action");
    act.append_attribute("env:mustUnderstand") = "true";
    act.text() = action;
  }

  EnvelopeBuilder& Shell(const std::string& shell_id) {
    auto sel = header_.append_child("w:SelectorSet").append_child("w:Selector");
    sel.append_attribute("Name") = "ShellId";
    sel.text() = shell_id.c_str();
    return *this;
  }

  EnvelopeBuilder& Options(std::initializer_list<Option> options) {
    auto set = header_.append_child("w:OptionSet");
    for (auto& o : options) {
      auto opt = set.append_child("w:Option");
      opt.append_attribute("Name") = o.name;
      opt.text() = o.value;
    }
    return *this;
  }

  pugi::xml_node body() { return body_; }

  std::string Text() const {
    std::ostringstream out;
    doc_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
  }

 private:
  pugi::xml_document doc_;
  pugi::xml_node header_, body_;
};

}  // namespace

std::string EndpointURL(const std::string& host, int64_t port, bool https) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}://{}:{}/wsman", https ? "https" : "http", h, port);
}

struct Client::Impl {
  Endpoint ep;
  ClientParams params;
  // The connection (and TLS session) kept between the requests of a run.
  net::HttpShare share;

  // One POST; gives the HTTP status and the body.
  StatusOr<std::pair<long, std::string>> Post(const Context& ctx, const std::string& payload) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = ep.url;
    req.headers = {{"Content-Type", "application/soap+xml;charset=UTF-8"}};
    req.body = payload;
    req.basic_auth = std::make_pair(ep.username, ep.password);
    req.follow_redirects = false;
    req.verify_tls = !ep.insecure;
    req.connect_timeout = params.connect_timeout;
    req.header_timeout = params.header_timeout;
    req.tcp_keepalive = true;
    req.user_agent.clear();
    req.decode_content = false;
    req.keep_limit = kMaxResponse + 1;
    req.stop_at_limit = true;
    auto resp = net::HttpDo(ctx, req, &share);
    if (auto err = ctx.Err(); err && (resp.err || resp.body_err)) return Fail(*err);
    if (resp.err && resp.err->Is(net::ErrHeaderTimeout())) return Fail(net::ErrHeaderTimeout());
    if (resp.body.size() > kMaxResponse) return Fail(Errorf("response larger than {} bytes", kMaxResponse));
    if (resp.err || resp.body_err) {
      std::string text = !resp.failure.empty() ? resp.failure : (resp.err ? resp.err : resp.body_err)->Message();
      return Fail(Errorf("post {}: {}", ep.url, text));
    }
    return std::make_pair(static_cast<long>(resp.status), std::move(resp.body));
  }

  // A request whose answer must be a 200 with a SOAP envelope.
  StatusOr<std::unique_ptr<pugi::xml_document>> Request(const Context& ctx, const std::string& payload) {
    auto resp = Post(ctx, payload);
    if (!resp) return Fail(resp.error());
    return ReadEnvelope(resp->first, resp->second);
  }

  StatusOr<std::string> CreateShell(const Context& ctx) {
    EnvelopeBuilder env(params, ep.url, kActionCreate);
    env.Options({{"WINRS_NOPROFILE", "FALSE"}, {"WINRS_CODEPAGE", "65001"}});
    auto shell = env.body().append_child("rsp:Shell");
    shell.append_child("rsp:InputStreams").text() = "stdin";
    shell.append_child("rsp:OutputStreams").text() = "stdout stderr";
    auto doc = Request(ctx, env.Text());
    if (!doc) return Fail(doc.error());
    return ReadShellId(**doc);
  }

  StatusOr<std::string> StartCommand(const Context& ctx, const std::string& shell,
                                     const std::string& line) {
    EnvelopeBuilder env(params, ep.url, kActionCommand);
    env.Shell(shell).Options({{"WINRS_CONSOLEMODE_STDIN", "TRUE"}, {"WINRS_SKIP_CMD_SHELL", "FALSE"}});
    env.body().append_child("rsp:CommandLine").append_child("rsp:Command").text() = line.c_str();
    auto doc = Request(ctx, env.Text());
    if (!doc) return Fail(doc.error());
    return ReadCommandId(**doc);
  }

  // One Receive: appends to `out`; true once the command is done.
  StatusOr<bool> Receive(const Context& ctx, const std::string& shell, const std::string& command,
                         Output& out) {
    EnvelopeBuilder env(params, ep.url, kActionReceive);
    env.Shell(shell).Options({{"WSMAN_CMDSHELL_OPTION_KEEPALIVE", "TRUE"}});
    auto desired = env.body().append_child("rsp:Receive").append_child("rsp:DesiredStream");
    desired.append_attribute("CommandId") = command.c_str();
    desired.text() = "stdout stderr";
    auto doc = Request(ctx, env.Text());
    if (!doc) {
      if (doc.error().Is(ErrOperationTimeout())) return false;
      return Fail(doc.error());
    }
    return ReadReceive(**doc, out);
  }

  void Signal(const Context& ctx, const std::string& shell, const std::string& command) {
    EnvelopeBuilder env(params, ep.url, kActionSignal);
    env.Shell(shell);
    auto sig = env.body().append_child("rsp:Signal");
    sig.append_attribute("CommandId") = command.c_str();
    sig.append_child("rsp:Code").text() = kSignalTerminate;
    (void)Request(ctx, env.Text());
  }

  void DeleteShell(const Context& ctx, const std::string& shell) {
    EnvelopeBuilder env(params, ep.url, kActionDelete);
    env.Shell(shell);
    (void)Request(ctx, env.Text());
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

StatusOr<std::unique_ptr<Client>> Client::New(Endpoint endpoint, ClientParams params) {
  auto impl = std::make_unique<Impl>();
  impl->ep = std::move(endpoint);
  impl->params = std::move(params);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

StatusOr<Output> Client::Run(const Context& ctx, const std::string& command_line) {
  // Clean-up requests (signal, delete) are polite, not essential: a few
  // seconds at most, and none once the run's context has ended.
  auto cleanup = [&](const std::string& shell, const std::string* command) {
    if (ctx.Done()) return;
    auto [cctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    if (command) impl_->Signal(cctx, shell, *command);
    impl_->DeleteShell(cctx, shell);
    cancel();
  };
  auto shell = impl_->CreateShell(ctx);
  if (!shell) return Fail(shell.error());
  auto command = impl_->StartCommand(ctx, *shell, command_line);
  if (!command) {
    cleanup(*shell, nullptr);
    return Fail(command.error());
  }
  Output out;
  for (;;) {
    auto done = impl_->Receive(ctx, *shell, *command, out);
    if (!done) {
      cleanup(*shell, &*command);
      return Fail(done.error());
    }
    if (*done) break;
  }
  cleanup(*shell, &*command);
  return out;
}

}  // namespace bc::plugins::winrm
