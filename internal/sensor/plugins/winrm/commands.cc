#include "sensor/plugins/winrm/commands.h"

#include <openssl/evp.h>

#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "sensor/plugins/common/numbers.h"
#include "sensor/plugins/common/params.h"
#include "sensor/plugins/winrm/winrm.h"

namespace bc::plugins::winrm {

namespace {

// Decodes one UTF-8 code point at `i`, advancing it; U+FFFD for bad bytes.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  i += len;
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Doubles (single-quoted) or backtick-escapes (double-quoted) the listed
// code points.
std::string EscapeCodePoints(std::string_view s, const std::set<char32_t>& special, bool double_it) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = NextCodePoint(s, i);
    std::string_view raw = s.substr(start, i - start);
    if (special.count(cp)) {
      if (double_it) {
        out.append(raw);
      } else {
        out += '`';
      }
    }
    out.append(raw);
  }
  return out;
}

// A WQL string literal's text: backslash and single quote get a backslash.
std::string WqlQuoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

sensor::Result Bad(std::string message) { return Unknown(std::move(message)); }

sensor::Result Ok(double value, std::string unit, std::string message) {
  sensor::Result r;
  r.status = "ok";
  r.value = value;
  r.unit = std::move(unit);
  r.message = std::move(message);
  return r;
}

std::optional<double> Number(std::string_view s) { return ParseFloat(TrimSpace(s)); }

sensor::Result ParseFloatResult(const std::string& out, const std::string& channel,
                                const std::string& unit, const std::string& label) {
  if (out.empty()) return Bad(fmt::format("winrm {}: empty output", label));
  auto v = Number(out);
  if (!v) return Bad(fmt::format("winrm {}: could not parse {} as float", label, Quote(out)));
  auto r = Ok(*v, unit, fmt::format("winrm {} = {}{}", label, Fixed(*v, 2), unit));
  r.channels[channel] = *v;
  return r;
}

sensor::Result ParseDiskOutput(const std::string& out, const std::string& label) {
  if (out.empty()) return Bad(fmt::format("winrm disk {}: empty output", label));
  auto lines = Split(out, '\n');
  std::string first(TrimSpace(lines[0]));
  auto pct = Number(first);
  if (!pct) {
    return Bad(fmt::format("winrm disk {}: could not parse percent from {}", label, Quote(first)));
  }
  auto r = Ok(*pct, "%", fmt::format("winrm disk {} = {}%", label, Fixed(*pct, 2)));
  r.channels["disk_percent"] = *pct;
  if (lines.size() > 1) {
    if (auto free = Number(lines[1])) r.channels["disk_free_gb"] = *free;
  }
  return r;
}

sensor::Result ParseUptimeOutput(const std::string& out, const std::string& label) {
  if (out.empty()) return Bad(fmt::format("winrm uptime {}: empty output", label));
  auto v = Number(out);
  if (!v) return Bad(fmt::format("winrm uptime {}: could not parse seconds from {}", label, Quote(out)));
  auto r = Ok(*v, "s", fmt::format("winrm uptime {}: {}s ({}h)", label, Fixed(*v, 0), Fixed(*v / 3600, 1)));
  r.channels["uptime_seconds"] = *v;
  r.channels["uptime_hours"] = *v / 3600;
  return r;
}

sensor::Result ParseProcessOutput(const std::string& out, const std::string& label) {
  if (out.empty()) return Bad(fmt::format("winrm process {}: empty output", label));
  auto v = Number(out);
  if (!v) return Bad(fmt::format("winrm process {}: could not parse count from {}", label, Quote(out)));
  auto r = Ok(*v, "count", fmt::format("winrm process {}: {} instance(s)", label, Fixed(*v, 0)));
  if (*v <= 0) r.status = "crit";
  r.channels["process_count"] = *v;
  r.channels["running"] = *v > 0 ? 1 : 0;
  return r;
}

sensor::Result ParseServiceOutput(const std::string& out, const std::string& label) {
  double running = EqualFold(out, "Running") ? 1 : 0;
  auto r = Ok(running, "state", fmt::format("winrm service {}: {}", label, out));
  if (running == 0) r.status = "crit";
  r.channels["running"] = running;
  return r;
}

sensor::Result ParseEventLogOutput(const std::string& out, const std::string& label) {
  if (out.empty()) return Bad(fmt::format("winrm eventlog {}: empty output", label));
  auto v = Number(out);
  if (!v) return Bad(fmt::format("winrm eventlog {}: could not parse count from {}", label, Quote(out)));
  auto r = Ok(*v, "count",
              fmt::format("winrm eventlog {}: {} recent error/critical event(s)", label, Fixed(*v, 0)));
  r.channels["event_count"] = *v;
  return r;
}

sensor::Result ParseCustomWQLOutput(const std::string& out, const std::string& label) {
  if (out.empty()) return Bad(fmt::format("winrm custom_wql {}: empty output", label));
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    return Bad(fmt::format("winrm custom_wql {}: JSON parse error: {}", label, e.what()));
  }
  if (!doc.is_object()) {
    return Bad(fmt::format("winrm custom_wql {}: JSON parse error: not a JSON object", label));
  }
  // The first numeric property (in the document's order) gives the value.
  auto r = Ok(0, "value", "");
  bool first = true;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_number()) continue;
    double v = it.value().get<double>();
    r.channels[it.key()] = v;
    if (first) r.value = v;
    first = false;
  }
  r.message = fmt::format("winrm custom_wql {}: {} channel(s)", label, r.channels.size());
  return r;
}

sensor::Result ParseCustomScriptOutput(const std::string& out, const std::string& label) {
  if (out.empty()) return Bad(fmt::format("winrm custom_script {}: empty output", label));
  auto bad = [&](const std::string& why) {
    return Bad(fmt::format("winrm custom_script {}: JSON parse error: {} (raw: {})", label, why,
                            Quote(out)));
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(out);
  } catch (const nlohmann::json::exception& e) {
    return bad(e.what());
  }
  if (!doc.is_object()) return bad("not a JSON object");
  if (auto v = FieldFold(doc, "value"); v && !v->is_null()) {
    if (!v->is_number()) return bad("\"value\" is not a number");
    double value = v->get<double>();
    auto r = Ok(value, "value", fmt::format("winrm custom_script {} = {}", label, Fixed(value, 3)));
    r.channels["value"] = value;
    return r;
  }
  auto listed = ReadChannelList(doc);
  if (!listed) return bad(listed.error().Message());
  std::vector<std::pair<std::string, double>> channels = std::move(*listed);
  if (channels.empty()) {
    return Bad(fmt::format("winrm custom_script {}: JSON must contain 'value' or 'channels'", label));
  }
  auto r = Ok(channels.front().second, "value", "");
  for (auto& [name, v] : channels) r.channels[name] = v;
  r.message = fmt::format("winrm custom_script {}: {} channel(s)", label, r.channels.size());
  return r;
}

}  // namespace

std::string PSSingleQuoted(std::string_view s) {
  return EscapeCodePoints(s, {U'\'', U'\u2018', U'\u2019', U'\u201A', U'\u201B'}, true);
}

std::string PSDoubleQuoted(std::string_view s) {
  return EscapeCodePoints(s, {U'`', U'$', U'"', U'\u201C', U'\u201D', U'\u201E'}, false);
}

std::string BuildPSCommand(const std::string& command, const std::string& arg) {
  if (command == "cpu") {
    return "(Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average)."
           "Average";
  }
  if (command == "memory") {
    return "$os = Get-CimInstance Win32_OperatingSystem; [math]::Round(($os.TotalVisibleMemorySize "
           "- $os.FreePhysicalMemory) / $os.TotalVisibleMemorySize * 100, 2)";
  }
  if (command == "disk") {
    std::string drive = arg.empty() ? "C:" : arg;
    return "$d = Get-CimInstance Win32_LogicalDisk -Filter \"DeviceID='" +
           PSDoubleQuoted(WqlQuoted(drive)) +
           "'\"; [math]::Round(($d.Size - $d.FreeSpace) / $d.Size * 100, 2); "
           "[math]::Round($d.FreeSpace / 1GB, 2)";
  }
  if (command == "uptime") {
    return "$os = Get-CimInstance Win32_OperatingSystem; [math]::Round(((Get-Date) - "
           "$os.LastBootUpTime).TotalSeconds)";
  }
  if (command == "process") {
    if (arg.empty()) return "Write-Output 0";
    return "@(Get-Process -Name '" + PSSingleQuoted(arg) + "' -ErrorAction SilentlyContinue).Count";
  }
  if (command == "service") {
    if (arg.empty()) return "Write-Output \"Unknown\"";
    return "(Get-Service -Name '" + PSSingleQuoted(arg) + "').Status";
  }
  if (command == "eventlog") {
    std::string log = arg.empty() ? "System" : arg;
    return "@(Get-WinEvent -FilterHashtable @{LogName='" + PSSingleQuoted(log) +
           "'; Level=1,2; StartTime=(Get-Date).AddHours(-24)} -ErrorAction SilentlyContinue).Count";
  }
  if (command == "custom_wql") {
    if (arg.empty()) return "Write-Output \"{}\"";
    return "Get-CimInstance -Query \"" + PSDoubleQuoted(arg) +
           "\" | Select-Object -First 1 | ConvertTo-Json -Compress";
  }
  if (command == "perfcounter") {
    if (arg.empty()) return "Write-Output 0";
    return "(Get-Counter -Counter '" + PSSingleQuoted(arg) +
           "' -SampleInterval 1 -MaxSamples 1).CounterSamples[0].CookedValue";
  }
  if (command == "custom_script") {
    // The sensor's own script, run as written.
    return arg.empty() ? "Write-Output '{\"value\":0}'" : arg;
  }
  return "Write-Output 0";
}

std::string Utf16le(std::string_view utf8) {
  std::string out;
  size_t i = 0;
  auto put = [&](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  while (i < utf8.size()) {
    char32_t cp = NextCodePoint(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string FromUtf16le(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(s[i]) | (static_cast<unsigned char>(s[i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      char32_t lo = static_cast<unsigned char>(s[i + 2]) | (static_cast<unsigned char>(s[i + 3]) << 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unbase64(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty()) return "";
  if (t.size() % 4 != 0) return "";
  std::string out(3 * t.size() / 4 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return "";
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as data.
  if (t.ends_with("==")) {
    len -= 2;
  } else if (t.ends_with("=")) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

std::string EncodedCommandLine(const std::string& ps) {
  return "powershell.exe -EncodedCommand " +
         Base64(Utf16le("$ProgressPreference = 'SilentlyContinue';" + ps));
}

bool IsAuthError(std::string_view text) {
  std::string t = ToLower(text);
  for (const char* word : {"401", "unauthorized", "authentication", "ntlm"}) {
    if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

sensor::Result ParseCheckOutput(const std::string& command, const std::string& label,
                                const std::string&, const std::string& out) {
  if (command == "cpu") return ParseFloatResult(out, "cpu_percent", "%", label);
  if (command == "memory") return ParseFloatResult(out, "memory_percent", "%", label);
  if (command == "disk") return ParseDiskOutput(out, label);
  if (command == "uptime") return ParseUptimeOutput(out, label);
  if (command == "process") return ParseProcessOutput(out, label);
  if (command == "service") return ParseServiceOutput(out, label);
  if (command == "eventlog") return ParseEventLogOutput(out, label);
  if (command == "custom_wql") return ParseCustomWQLOutput(out, label);
  if (command == "perfcounter") return ParseFloatResult(out, "counter_value", "value", label);
  if (command == "custom_script") return ParseCustomScriptOutput(out, label);
  return ParseFloatResult(out, "value", "value", label);
}

sensor::Result ParseOutput(const std::string& command, const std::string& label,
                           const std::string& argument, const std::string& output) {
  return ParseCheckOutput(command, label, argument, output);
}

}  // namespace bc::plugins::winrm
