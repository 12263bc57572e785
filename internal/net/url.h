// URLs read and rewritten with libcurl's parser, the one the HTTP exchange
// reads them with, so that a URL checked here is read the same way when it
// is sent.
//
// Thread-safety: a Url belongs to one thread at a time; different Urls may
// be used on many threads at once.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace bc::net {

class Url {
 public:
  Url();
  ~Url();
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Reads a whole URL (a scheme is required). Error: the parser's own text,
  // e.g. "Malformed input to a URL function".
  Status Parse(const std::string& url);

  // The parts as the parser holds them; empty when absent. Port gives the
  // scheme's default port when the URL names none.
  std::string Scheme() const;
  std::string Host() const;
  std::string Port() const;
  std::string Path() const;
  // The URL as a whole; empty when it cannot be formed.
  std::string Full() const;

  // Replace a part; false when the parser refuses the value. An empty
  // optional removes the query.
  bool SetPath(const std::string& path);
  bool SetQuery(const std::optional<std::string>& query);
  bool ClearFragment();

 private:
  void* u_;  // CURLU
};

}  // namespace bc::net
