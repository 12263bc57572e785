// The WS-Management answers of the "winrm" check: an HTTP status (first
// part) and an envelope (second part), read for a shell id, a command id and
// a Receive's streams, and the collected output given to the reader of every
// command.
#include <charconv>
#include <string>

#include "common/fuzz_input.h"
#include "sensor/plugins/winrm/answers.h"
#include "sensor/plugins/winrm/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bc::plugins::winrm;
  auto parts = bc::fuzz::Parts(bc::fuzz::Text(data, size), 2);
  long status = 200;
  std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), status);
  auto doc = ReadEnvelope(status, parts[1]);
  if (!doc) return 0;
  (void)ReadShellId(**doc);
  (void)ReadCommandId(**doc);
  Output out;
  if (!ReadReceive(**doc, out)) return 0;
  for (const char* command : {"cpu", "memory", "disk", "uptime", "process", "service", "eventlog",
                              "custom_wql", "perfcounter", "custom_script"}) {
    (void)ParseCheckOutput(command, "label", "arg", out.stdout_text);
  }
  return 0;
}
