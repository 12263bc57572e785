#include "sensor/plugins/winrm/answers.h"

#include <utility>
#include <vector>

#include "base/strings.h"
#include "sensor/plugins/winrm/commands.h"

namespace bc::plugins::winrm {

namespace {

constexpr char kStateDone[] =
    "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/CommandState/Done";
// WSManFault code of an operation time-out: the command is still running.
constexpr char kTimedOutCode[] = "2150858793";

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Visits the elements below `root` in document order and gives the first one
// for which `stop` holds. Iterative: an answer may nest as deep as its size
// allows.
template <typename F>
pugi::xml_node WalkElements(pugi::xml_node root, F stop) {
  pugi::xml_node n = root.first_child();
  while (n) {
    bool element = n.type() == pugi::node_element;
    if (element && stop(n)) return n;
    if (element && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    if (n == root) break;
    n = n.next_sibling();
  }
  return {};
}

// The first element below `node` with this local name (any prefix).
pugi::xml_node FindLocal(pugi::xml_node node, std::string_view local) {
  return WalkElements(node, [&](pugi::xml_node e) { return LocalName(e.name()) == local; });
}

void FindAllLocal(pugi::xml_node node, std::string_view local, std::vector<pugi::xml_node>& out) {
  WalkElements(node, [&](pugi::xml_node e) {
    if (LocalName(e.name()) == local) out.push_back(e);
    return false;
  });
}

// The text of a SOAP fault, and whether it is an operation time-out.
std::pair<std::string, bool> FaultOf(const pugi::xml_document& doc) {
  auto fault = FindLocal(doc, "Fault");
  if (!fault) return {"", false};
  bool timed_out = false;
  std::vector<pugi::xml_node> values;
  FindAllLocal(fault, "Value", values);
  for (auto v : values) timed_out |= LocalName(v.text().get()) == "TimedOut";
  std::string text;
  if (auto wsman = FindLocal(fault, "WSManFault")) {
    timed_out |= std::string_view(wsman.attribute("Code").value()) == kTimedOutCode;
    if (auto msg = FindLocal(wsman, "Message")) text = msg.child_value();
  }
  if (text.empty()) {
    if (auto reason = FindLocal(fault, "Text")) text = reason.child_value();
  }
  return {std::string(TrimSpace(text)), timed_out};
}

}  // namespace

const Error& ErrOperationTimeout() {
  static const Error& e = *new Error(Error::New("operation timed out"));
  return e;
}

StatusOr<std::unique_ptr<pugi::xml_document>> ReadEnvelope(long status, std::string_view body) {
  if (status == 401) return Fail(Error::New("http error 401: Unauthorized"));
  auto doc = std::make_unique<pugi::xml_document>();
  bool parsed = doc->load_buffer(body.data(), body.size());
  if (status != 200) {
    auto [fault, timed_out] = parsed ? FaultOf(*doc) : std::pair<std::string, bool>{"", false};
    if (timed_out) return Fail(ErrOperationTimeout());
    if (!fault.empty()) return Fail(Errorf("http error {}: {}", status, fault));
    return Fail(Errorf("http error {}", status));
  }
  if (!parsed) return Fail(Error::New("the response is not XML"));
  return doc;
}

StatusOr<std::string> ReadShellId(const pugi::xml_document& doc) {
  std::vector<pugi::xml_node> selectors;
  FindAllLocal(doc, "Selector", selectors);
  for (auto s : selectors) {
    if (std::string_view(s.attribute("Name").value()) == "ShellId") return std::string(s.child_value());
  }
  if (auto id = FindLocal(doc, "ShellId")) return std::string(id.child_value());
  return Fail(Error::New("no shell id in the response"));
}

StatusOr<std::string> ReadCommandId(const pugi::xml_document& doc) {
  if (auto id = FindLocal(doc, "CommandId")) return std::string(id.child_value());
  return Fail(Error::New("no command id in the response"));
}

StatusOr<bool> ReadReceive(const pugi::xml_document& doc, Output& out) {
  std::vector<pugi::xml_node> streams;
  FindAllLocal(doc, "Stream", streams);
  for (auto s : streams) {
    std::string data = Unbase64(s.child_value());
    std::string_view name = s.attribute("Name").value();
    if (name == "stdout") out.stdout_text += data;
    if (name == "stderr") out.stderr_text += data;
  }
  if (out.stdout_text.size() + out.stderr_text.size() > kMaxOutput) {
    return Fail(Errorf("command output larger than {} bytes", kMaxOutput));
  }
  auto state = FindLocal(doc, "CommandState");
  if (state && std::string_view(state.attribute("State").value()) == kStateDone) {
    if (auto code = FindLocal(state, "ExitCode")) {
      long long n = 0;
      if (ParseInt64(TrimSpace(code.child_value()), n)) out.exit_code = static_cast<int>(n);
    }
    return true;
  }
  return false;
}

}  // namespace bc::plugins::winrm
