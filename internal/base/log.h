// The one logger of the tree: plain text lines on standard error, each
// beginning with the local date and time ("2006/01/02 15:04:05 ").
//
// Thread-safety: lines from concurrent threads never interleave.
#pragma once

#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bc {

// Writes one line (a trailing line feed is added unless present).
void LogLine(std::string_view message);

namespace log_detail {
// While a LogBatch is open on this thread and the log is not redirected:
// the thread's gathered text with the date and time of a new line already
// appended, for the message to be written straight after; else null.
std::string* BeginGathered();
// Ends the line begun by BeginGathered, whose message starts at `from`.
void EndGathered(size_t from);
}  // namespace log_detail

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  // Inside a batch the line is formatted in place: no text of its own.
  if (std::string* out = log_detail::BeginGathered()) {
    const size_t from = out->size();
    fmt::format_to(std::back_inserter(*out), f, std::forward<Args>(args)...);
    log_detail::EndGathered(from);
    return;
  }
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// While one is open on a thread, the lines that thread logs are gathered
// and written with one write when the outermost one closes (or once 64 KiB
// are gathered): an event loop keeps one open over its rounds of work for
// a short while, so many lines (a line per result) cost one system call.
// Lines of other threads are not held back. A redirected log (SetLogSink)
// is not gathered.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // True when lines of this thread wait for a batch to close.
  static bool Gathering();
};

// Redirects log output (tests); nullptr restores standard error.
void SetLogSink(void (*sink)(std::string_view line));

// Masks the password of a URL ("nats://user:secret@host" gives
// "nats://user:xxxxx@host"), of every URL in a comma list, and of
// "password=..." items of a key-value connection text. Anything without a
// password is returned unchanged.
std::string MaskURL(std::string_view text);

}  // namespace bc
