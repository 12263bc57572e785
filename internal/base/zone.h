// Named time zones from the system's zone database (TZif files under
// /usr/share/zoneinfo, or the directory in TZDIR).
//
// A zone answers the offset from UTC in effect at an instant: from the
// file's transitions, and beyond the last one from the POSIX rule at the
// file's end (so dates past 2037 follow the current daylight-saving rule).
//
// LoadZone refuses names that could leave the zone directory (absolute
// paths, "..", characters outside letters, digits, "/", "_", "+", "-").
// Loaded zones are cached for the life of the process; a failed load is not.
//
// Thread-safety: LoadZone may be called from any thread; a Zone is
// immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bc {

class Zone {
 public:
  // Offset east of UTC, in seconds, at the Unix time `unix_sec`.
  int32_t OffsetAt(int64_t unix_sec) const;
  const std::string& name() const { return name_; }

  // The zone described by a POSIX TZ rule alone ("CET-1CEST,M3.5.0,M10.5.0/3").
  static StatusOr<std::shared_ptr<const Zone>> FromPosixRule(std::string_view name,
                                                             std::string_view rule);
  // The zone of a TZif document.
  static StatusOr<std::shared_ptr<const Zone>> FromTZif(std::string_view name,
                                                        std::string_view data);

  struct Rule;  // a parsed POSIX TZ rule

 private:
  struct Type {
    int32_t offset;
    bool dst;
  };
  std::string name_;
  std::vector<int64_t> transitions_;  // ascending Unix times
  std::vector<uint8_t> trans_type_;   // index into types_ per transition
  std::vector<Type> types_;
  std::shared_ptr<const Rule> rule_;  // for times after the last transition
};

// "UTC" (also "" and "Etc/UTC" without a file) or a zone of the database.
// Errors: "unknown time zone %q" for a refused or missing name, "zone %q:
// %s" for a file that does not read as TZif.
StatusOr<std::shared_ptr<const Zone>> LoadZone(std::string_view name);

}  // namespace bc
