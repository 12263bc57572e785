#include "sensor/plugins/winrm/winrm.h"

#include <sys/socket.h>

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "sensor/plugins/winrm/answers.h"
#include "sensor/plugins/winrm/client.h"
#include "sensor/plugins/winrm/commands.h"
#include "testing/peers.h"

namespace bc::plugins {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ScriptedPeer;
using namespace std::chrono_literals;

constexpr char kUser[] = "Administrator";
constexpr char kPassword[] = "p@ss:word";
constexpr char kPrefix[] = "$ProgressPreference = 'SilentlyContinue';";

std::string Local(const char* name) {
  std::string_view n(name);
  auto c = n.find(':');
  return std::string(c == std::string_view::npos ? n : n.substr(c + 1));
}

pugi::xml_node Find(pugi::xml_node node, const std::string& local) {
  for (auto child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (Local(child.name()) == local) return child;
    if (auto f = Find(child, local)) return f;
  }
  return {};
}

std::string Envelope(const std::string& body) {
  return R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" )"
         R"(xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing" )"
         R"(xmlns:w="http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd" )"
         R"(xmlns:rsp="http://schemas.microsoft.com/wbem/wsman/1/windows/shell">)"
         "<s:Header/><s:Body>" +
         body + "</s:Body></s:Envelope>";
}

// One canned answer to a Receive.
struct Chunk {
  std::string stdout_text;
  std::string stderr_text;
  bool done = false;
  int exit_code = 0;
  bool timed_out = false;  // a w:TimedOut fault instead
  bool hang = false;       // never answer
  size_t padding = 0;      // bytes of filler to make the answer big
};

std::string ReceiveAnswer(const Chunk& c) {
  std::string body = "<rsp:ReceiveResponse>";
  if (!c.stdout_text.empty()) {
    body += R"(<rsp:Stream Name="stdout" CommandId="CMD-1">)" + winrm::Base64(c.stdout_text) +
            "</rsp:Stream>";
  }
  if (!c.stderr_text.empty()) {
    body += R"(<rsp:Stream Name="stderr" CommandId="CMD-1">)" + winrm::Base64(c.stderr_text) +
            "</rsp:Stream>";
  }
  body += R"(<rsp:Stream Name="stdout" CommandId="CMD-1" End="true"></rsp:Stream>)";
  if (c.padding) body += "<!--" + std::string(c.padding, 'x') + "-->";
  if (c.done) {
    body += R"(<rsp:CommandState CommandId="CMD-1" )"
            R"(State="http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done">)"
            "<rsp:ExitCode>" +
            std::to_string(c.exit_code) + "</rsp:ExitCode></rsp:CommandState>";
  } else {
    body += R"(<rsp:CommandState CommandId="CMD-1" )"
            R"(State="http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Running"/>)";
  }
  return Envelope(body + "</rsp:ReceiveResponse>");
}

const char kTimedOutFault[] =
    R"(<s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode><s:Value>w:TimedOut</s:Value>)"
    R"(</s:Subcode></s:Code><s:Reason><s:Text xml:lang="en-US">The WS-Management service cannot )"
    R"(complete the operation within the time specified in OperationTimeout.</s:Text></s:Reason>)"
    R"(<s:Detail><f:WSManFault xmlns:f="http://schemas.microsoft.com/wbem/wsman/1/wsmanfault" )"
    R"(Code="2150858793" Machine="win1"><f:Message>The WS-Management service cannot complete the )"
    R"(operation.</f:Message></f:WSManFault></s:Detail></s:Fault>)";

// A fake WS-Management service. It checks the credentials, the content type,
// the SOAP action and the header values of every request, and the shell and
// command ids; it decodes the PowerShell text of the command; it answers a
// Receive from its script of chunks.
class FakeWinRM {
 public:
  explicit FakeWinRM(std::vector<Chunk> chunks, const char* host = "127.0.0.1")
      : chunks_(std::move(chunks)), peer_([this](int fd) { Serve(fd); }, host) {}

  int port() const { return peer_.port(); }
  std::vector<std::string> actions() {
    std::lock_guard lk(mu_);
    return actions_;
  }
  std::string powershell() {
    std::lock_guard lk(mu_);
    return powershell_;
  }
  std::string operation_timeout() {
    std::lock_guard lk(mu_);
    return operation_timeout_;
  }
  std::vector<std::string> problems() {
    std::lock_guard lk(mu_);
    return problems_;
  }

 private:
  void Problem(const std::string& p) {
    std::lock_guard lk(mu_);
    problems_.push_back(p);
  }

  void Reply(int fd, int status, const std::string& body, const std::string& extra = "") {
    std::string reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : "Internal Server Error";
    ScriptedPeer::WriteAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                                   "\r\nContent-Type: application/soap+xml;charset=UTF-8\r\n" + extra +
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  void Serve(int fd) {
    for (;;) {
      std::string head = ScriptedPeer::ReadUntil(fd, "\r\n\r\n");
      if (!head.ends_with("\r\n\r\n")) return;
      std::map<std::string, std::string> headers;
      for (auto& line : Split(head, '\n')) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        headers[ToLower(line.substr(0, colon))] = std::string(TrimSpace(line.substr(colon + 1)));
      }
      std::string body = ScriptedPeer::ReadN(fd, std::stoul(headers["content-length"]));
      if (!head.starts_with("POST /wsman HTTP/1.1")) Problem("request line: " + head.substr(0, 30));
      if (headers["content-type"] != "application/soap+xml;charset=UTF-8") {
        Problem("content type: " + headers["content-type"]);
      }
      if (headers["authorization"] != "Basic " + winrm::Base64(std::string(kUser) + ":" + kPassword)) {
        Reply(fd, 401, "", "WWW-Authenticate: Basic realm=\"WSMAN\"\r\n");
        continue;
      }
      pugi::xml_document doc;
      if (!doc.load_buffer(body.data(), body.size())) {
        Problem("not XML");
        Reply(fd, 500, "");
        continue;
      }
      std::string action = Find(doc, "Action").child_value();
      std::string name = action.substr(action.rfind('/') + 1);
      {
        std::lock_guard lk(mu_);
        actions_.push_back(name);
        operation_timeout_ = Find(doc, "OperationTimeout").child_value();
      }
      if (std::string(Find(doc, "MaxEnvelopeSize").child_value()) != "153600") Problem("envelope size");
      if (std::string(Find(doc, "Locale").attribute("xml:lang").value()) != "en-US") Problem("locale");
      if (std::string(Find(doc, "ResourceURI").child_value()) !=
          "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd") {
        Problem("resource uri");
      }
      if (name != "Create" && std::string(Find(doc, "Selector").child_value()) != "SHELL-1") {
        Problem(name + ": shell id");
      }
      if (name == "Create") {
        Reply(fd, 200,
              Envelope(R"(<x:ResourceCreated xmlns:x="http://schemas.xmlsoap.org/ws/2004/09/transfer">)"
                       "<a:ReferenceParameters><w:SelectorSet><w:Selector Name=\"ShellId\">SHELL-1"
                       "</w:Selector></w:SelectorSet></a:ReferenceParameters></x:ResourceCreated>"));
      } else if (name == "Command") {
        std::string line = Find(doc, "Command").child_value();
        const std::string lead = "powershell.exe -EncodedCommand ";
        if (!line.starts_with(lead)) Problem("command line: " + line);
        {
          std::lock_guard lk(mu_);
          powershell_ = winrm::FromUtf16le(winrm::Unbase64(line.substr(lead.size())));
        }
        Reply(fd, 200,
              Envelope("<rsp:CommandResponse><rsp:CommandId>CMD-1</rsp:CommandId></rsp:CommandResponse>"));
      } else if (name == "Receive") {
        if (std::string(Find(doc, "DesiredStream").attribute("CommandId").value()) != "CMD-1") {
          Problem("receive: command id");
        }
        Chunk c;
        {
          std::lock_guard lk(mu_);
          if (next_ < chunks_.size()) c = chunks_[next_++];
          else c.done = true;
        }
        if (c.hang) {
          ScriptedPeer::ReadN(fd, 1 << 20);
          return;
        }
        if (c.timed_out) {
          Reply(fd, 500, Envelope(kTimedOutFault));
        } else {
          Reply(fd, 200, ReceiveAnswer(c));
        }
      } else if (name == "Signal") {
        if (std::string(Find(doc, "Signal").attribute("CommandId").value()) != "CMD-1" ||
            std::string(Find(doc, "Code").child_value()) !=
                "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/signal/terminate") {
          Problem("signal");
        }
        Reply(fd, 200, Envelope("<rsp:SignalResponse/>"));
      } else if (name == "Delete") {
        Reply(fd, 200, Envelope(""));
      } else {
        Problem("action: " + action);
        Reply(fd, 500, "");
      }
    }
  }

  std::mutex mu_;
  std::vector<Chunk> chunks_;
  size_t next_ = 0;
  std::vector<std::string> actions_;
  std::string powershell_;
  std::string operation_timeout_;
  std::vector<std::string> problems_;
  ScriptedPeer peer_;  // last: stops before the state above goes
};

sensor::Result Check(const FakeWinRM& server, sensor::Params p, const std::string& host = "127.0.0.1",
                     const Context& ctx = Context::Background()) {
  p["port"] = std::to_string(server.port());
  if (!p.count("username")) p["username"] = kUser;
  if (!p.count("password")) p["password"] = kPassword;
  auto r = winrm::New()->Check(ctx, host, p);
  EXPECT_TRUE(r.has_value());
  return r.value_or(sensor::Result{});
}

TEST(WinRM, FullExchangeWithTimeOutFault) {
  FakeWinRM server({{.timed_out = true}, {.stdout_text = "12."}, {.stdout_text = "5\r\n", .done = true}});
  auto r = Check(server, {});
  EXPECT_EQ(r.status, "ok") << r.message;
  EXPECT_EQ(r.value, 12.5);
  EXPECT_EQ(r.unit, "%");
  EXPECT_EQ(r.message, "winrm cpu = 12.50%");
  EXPECT_EQ(r.channels, (std::map<std::string, double>{{"cpu_percent", 12.5}}));
  EXPECT_THAT(server.actions(),
              ElementsAre("Create", "Command", "Receive", "Receive", "Receive", "Signal", "Delete"));
  EXPECT_EQ(server.powershell(),
            std::string(kPrefix) +
                "(Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average)."
                "Average");
  EXPECT_EQ(server.operation_timeout(), "PT11S");
  EXPECT_TRUE(server.problems().empty()) << FormatList(server.problems());
}

TEST(WinRM, PowerShellTextOnTheWire) {
  struct Case {
    sensor::Params params;
    std::string ps;
  } cases[] = {
      {{{"command", "disk"}},
       "$d = Get-CimInstance Win32_LogicalDisk -Filter \"DeviceID='C:'\"; [math]::Round(($d.Size - "
       "$d.FreeSpace) / $d.Size * 100, 2); [math]::Round($d.FreeSpace / 1GB, 2)"},
      {{{"command", "disk"}, {"target", "D:' OR Name=\"x\" $(Remove-Item C:\\x)"}},
       "$d = Get-CimInstance Win32_LogicalDisk -Filter \"DeviceID='D:\\' OR Name=`\"x`\" "
       "`$(Remove-Item C:\\\\x)'\"; [math]::Round(($d.Size - $d.FreeSpace) / $d.Size * 100, 2); "
       "[math]::Round($d.FreeSpace / 1GB, 2)"},
      {{{"command", "process"}, {"target", "note'pad"}},
       "@(Get-Process -Name 'note''pad' -ErrorAction SilentlyContinue).Count"},
      {{{"command", "process"}}, "Write-Output 0"},
      {{{"command", "service"}, {"target", "svc\u2019; Stop-Computer; \u2018"}},
       "(Get-Service -Name 'svc\u2019\u2019; Stop-Computer; \u2018\u2018').Status"},
      {{{"command", "service"}}, "Write-Output \"Unknown\""},
      {{{"command", "eventlog"}},
       "@(Get-WinEvent -FilterHashtable @{LogName='System'; Level=1,2; "
       "StartTime=(Get-Date).AddHours(-24)} -ErrorAction SilentlyContinue).Count"},
      {{{"command", "custom_wql"}, {"target", "SELECT * FROM Win32_Service WHERE Name=\"a`b\" $x"}},
       "Get-CimInstance -Query \"SELECT * FROM Win32_Service WHERE Name=`\"a``b`\" `$x\" | "
       "Select-Object -First 1 | ConvertTo-Json -Compress"},
      {{{"command", "custom_wql"}}, "Write-Output \"{}\""},
      {{{"command", "perfcounter"}, {"target", "\\Processor(_Total)\\% Processor Time"}},
       "(Get-Counter -Counter '\\Processor(_Total)\\% Processor Time' -SampleInterval 1 "
       "-MaxSamples 1).CounterSamples[0].CookedValue"},
      {{{"command", "custom_script"}, {"target", "Write-Output '{\"value\":3}'"}},
       "Write-Output '{\"value\":3}'"},
      {{{"command", "custom_script"}}, "Write-Output '{\"value\":0}'"},
      {{{"command", "Memory"}}, "Write-Output 0"},
      {{{"command", "memory"}},
       "$os = Get-CimInstance Win32_OperatingSystem; [math]::Round(($os.TotalVisibleMemorySize - "
       "$os.FreePhysicalMemory) / $os.TotalVisibleMemorySize * 100, 2)"},
      {{{"command", "uptime"}},
       "$os = Get-CimInstance Win32_OperatingSystem; [math]::Round(((Get-Date) - "
       "$os.LastBootUpTime).TotalSeconds)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ps);
    FakeWinRM server({{.stdout_text = "1", .done = true}});
    Check(server, c.params);
    EXPECT_EQ(server.powershell(), kPrefix + c.ps);
    EXPECT_TRUE(server.problems().empty()) << FormatList(server.problems());
  }
}

TEST(WinRM, OperationTimeoutFromParameter) {
  for (auto [ms, want] : std::vector<std::pair<const char*, const char*>>{
           {"999", "PT1S"}, {"1000", "PT2S"}, {"0", "PT11S"}, {"soon", "PT11S"}, {"25000", "PT26S"}}) {
    FakeWinRM server({{.stdout_text = "1", .done = true}});
    Check(server, {{"timeout_ms", ms}});
    EXPECT_EQ(server.operation_timeout(), want) << ms;
  }
}

TEST(WinRM, Failures) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    sensor::Params params;
    std::string status;
    std::string message;
  } cases[] = {
      {"wrong password", {}, {{"password", "nope"}}, "crit", "Authentication failed"},
      {"no user", {}, {{"username", ""}}, "unknown", "winrm: username is required"},
      {"no password", {}, {{"password", ""}}, "unknown", "winrm: password is required"},
      {"exit code", {{.stdout_text = "7", .stderr_text = "  boom\r\n", .done = true, .exit_code = 1}},
       {}, "crit", "winrm command exit 1: boom"},
      {"unparsable", {{.stdout_text = "n/a", .done = true}}, {}, "unknown",
       "winrm cpu: could not parse \"n/a\" as float"},
      {"empty output", {{.done = true}}, {{"name", "Box CPU"}}, "unknown", "winrm Box CPU: empty output"},
      {"huge answer", {{.padding = 1100000}}, {}, "crit",
       "Connection failed: response larger than 1048576 bytes"},
      {"endless output",
       {{.stdout_text = std::string(600000, 'a')}, {.stdout_text = std::string(600000, 'a')}},
       {},
       "crit",
       "Connection failed: command output larger than 1048576 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinRM server(c.chunks);
    auto r = Check(server, c.params);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.unit, "");
    EXPECT_TRUE(r.channels.empty());
  }
}

TEST(WinRM, TransportAndEndpoint) {
  // Nothing listens: the message names the endpoint, and HTTPS takes 5986.
  int closed = testing::FreePort();
  auto plugin = winrm::New();
  auto r = plugin->Check(Context::Background(), "127.0.0.1",
                         {{"username", "u"}, {"password", "p"}, {"port", std::to_string(closed)}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "crit");
  EXPECT_THAT(r->message,
              StartsWith("Connection failed: post http://127.0.0.1:" + std::to_string(closed) + "/wsman: "));
  auto https = plugin->Check(Context::Background(), "127.0.0.1",
                             {{"username", "u"}, {"password", "p"}, {"use_https", "TRUE"}});
  ASSERT_TRUE(https.has_value());
  EXPECT_THAT(https->message, StartsWith("Connection failed: post https://127.0.0.1:5986/wsman: "));
  EXPECT_EQ(winrm::EndpointURL("win1", 5986, true), "https://win1:5986/wsman");
  EXPECT_EQ(winrm::EndpointURL("fe80::1", 5985, false), "http://[fe80::1]:5985/wsman");

  FakeWinRM v6({{.stdout_text = "3", .done = true}}, "::1");
  auto r6 = Check(v6, {{"command", "other"}}, "::1");
  EXPECT_EQ(r6.status, "ok") << r6.message;
  EXPECT_EQ(r6.message, "winrm other = 3.00value");
}

TEST(WinRM, ContextEndsTheExchange) {
  FakeWinRM server(std::vector<Chunk>{{.hang = true}});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = Check(server, {}, "127.0.0.1", ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.status, "unknown");
  EXPECT_EQ(r.message, "context cancelled");
}

TEST(WinRMReaders, DeeplyNestedAnswers) {
  // A host may answer with elements nested as deep as the answer's size
  // allows; reading it must not exhaust the stack.
  constexpr int kDepth = 300000;
  std::string doc;
  for (int i = 0; i < kDepth; ++i) doc += "<a>";
  doc += "<rsp:Stream Name=\"stdout\">NDI=</rsp:Stream>";
  doc += "<CommandState State=\"http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done\"/>";
  for (int i = 0; i < kDepth; ++i) doc += "</a>";

  auto env = winrm::ReadEnvelope(200, doc);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_FALSE(winrm::ReadShellId(**env));
  winrm::Output out;
  auto done = winrm::ReadReceive(**env, out);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(*done);
  EXPECT_EQ(out.stdout_text, "42");

  auto fault = winrm::ReadEnvelope(500, "<a>" + doc + "</a>");
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().Message(), "http error 500");
}

TEST(WinRMReaders, Outputs) {
  struct Case {
    const char* command;
    const char* output;
    std::string status;
    double value;
    std::string unit;
    std::string message;
    std::map<std::string, double> channels;
  } cases[] = {
      {"cpu", "12.5", "ok", 12.5, "%", "winrm L = 12.50%", {{"cpu_percent", 12.5}}},
      {"memory", "40", "ok", 40, "%", "winrm L = 40.00%", {{"memory_percent", 40}}},
      {"perfcounter", "3.14159", "ok", 3.14159, "value", "winrm L = 3.14value", {{"counter_value", 3.14159}}},
      {"whatever", "0", "ok", 0, "value", "winrm L = 0.00value", {{"value", 0}}},
      {"disk", "83.5", "ok", 83.5, "%", "winrm disk L = 83.50%", {{"disk_percent", 83.5}}},
      {"disk", "83.5\r\n120.25", "ok", 83.5, "%", "winrm disk L = 83.50%",
       {{"disk_percent", 83.5}, {"disk_free_gb", 120.25}}},
      {"disk", "full\n1", "unknown", 0, "", "winrm disk L: could not parse percent from \"full\"", {}},
      {"uptime", "7200", "ok", 7200, "s", "winrm uptime L: 7200s (2.0h)",
       {{"uptime_seconds", 7200}, {"uptime_hours", 2}}},
      {"process", "0", "crit", 0, "count", "winrm process L: 0 instance(s)",
       {{"process_count", 0}, {"running", 0}}},
      {"process", "3", "ok", 3, "count", "winrm process L: 3 instance(s)",
       {{"process_count", 3}, {"running", 1}}},
      {"service", "running", "ok", 1, "state", "winrm service L: running", {{"running", 1}}},
      {"service", "Stopped", "crit", 0, "state", "winrm service L: Stopped", {{"running", 0}}},
      {"service", "Unknown", "crit", 0, "state", "winrm service L: Unknown", {{"running", 0}}},
      {"eventlog", "4", "ok", 4, "count", "winrm eventlog L: 4 recent error/critical event(s)",
       {{"event_count", 4}}},
      {"eventlog", "", "unknown", 0, "", "winrm eventlog L: empty output", {}},
      {"custom_wql", R"({"A":1,"B":"x","C":2.5,"D":true,"E":null})", "ok", 1, "value",
       "winrm custom_wql L: 2 channel(s)", {{"A", 1}, {"C", 2.5}}},
      {"custom_wql", "{}", "ok", 0, "value", "winrm custom_wql L: 0 channel(s)", {}},
      {"custom_script", R"({"Value": 5})", "ok", 5, "value", "winrm custom_script L = 5.000",
       {{"value", 5}}},
      {"custom_script", R"({"channels":[{"name":"a","value":1},{"name":"b","value":2},{"name":"a","value":3}]})",
       "ok", 1, "value", "winrm custom_script L: 2 channel(s)", {{"a", 3}, {"b", 2}}},
      {"custom_script", R"({"other":1})", "unknown", 0, "",
       "winrm custom_script L: JSON must contain 'value' or 'channels'", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.output);
    auto r = winrm::ParseOutput(c.command, "L", "", c.output);
    EXPECT_EQ(r.status, c.status);
    EXPECT_DOUBLE_EQ(r.value, c.value);
    EXPECT_EQ(r.unit, c.unit);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.channels, c.channels);
  }
  auto bad = winrm::ParseOutput("custom_script", "L", "", "{oops");
  EXPECT_EQ(bad.status, "unknown");
  EXPECT_THAT(bad.message, StartsWith("winrm custom_script L: JSON parse error: "));
  EXPECT_THAT(bad.message, ::testing::EndsWith(" (raw: \"{oops\")"));
  auto wql = winrm::ParseOutput("custom_wql", "L", "", "[1]");
  EXPECT_THAT(wql.message, StartsWith("winrm custom_wql L: JSON parse error: "));
}

TEST(WinRMEncoding, Utf16AndAuthWords) {
  EXPECT_EQ(winrm::Utf16le("A\u00e9\U0001F600"), std::string("A\0\xe9\0\x3d\xd8\x00\xde", 8));
  EXPECT_EQ(winrm::FromUtf16le(winrm::Utf16le("x\u2019y\U0001F600")), "x\u2019y\U0001F600");
  EXPECT_EQ(winrm::Base64("ab"), "YWI=");
  EXPECT_EQ(winrm::Unbase64("YWI="), "ab");
  EXPECT_EQ(winrm::EncodedCommandLine("x"),
            "powershell.exe -EncodedCommand " +
                winrm::Base64(winrm::Utf16le("$ProgressPreference = 'SilentlyContinue';x")));
  for (const char* t : {"http error 401", "Unauthorized", "NTLM negotiation", "Authentication"}) {
    EXPECT_TRUE(winrm::IsAuthError(t)) << t;
  }
  EXPECT_FALSE(winrm::IsAuthError("connection refused"));
}

}  // namespace
}  // namespace bc::plugins
