#include "identity/validate.h"

#include <cstdint>
#include <string>

#include "base/utf8.h"

namespace bc::identity {

namespace {

Error Refuse(std::string message) {
  return Error::WrapText(std::move(message), ErrInvalidAccountInput());
}

// True when `s` is valid UTF-8 without C0 or C1 control characters or DEL.
bool PrintableUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0 || cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return false;
    i += n;
  }
  return true;
}

bool LocalChar(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8, checked as a whole
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+/=?^_`{|}~.-").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool DomainChar(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

const Error& ErrInvalidAccountInput() {
  static const Error& e = *new Error(Error::New("invalid account input"));
  return e;
}

Status CheckUsername(std::string_view username) {
  if (username.empty()) return Fail(Refuse("username is required"));
  if (username.size() > kMaxUsernameBytes) {
    return Fail(Refuse("username must be at most 255 bytes"));
  }
  if (!PrintableUTF8(username)) {
    return Fail(Refuse("username must be UTF-8 text without control characters"));
  }
  return Ok();
}

Status CheckEmail(std::string_view email) {
  const Error bad = Refuse("invalid email address");
  if (email.size() > kMaxEmailBytes || !PrintableUTF8(email)) return Fail(bad);
  size_t at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) {
    return Fail(bad);
  }
  std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.empty()) return Fail(bad);
  for (unsigned char c : local) {
    if (!LocalChar(c)) return Fail(bad);
  }
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return Fail(bad);
  }
  size_t start = 0;
  for (;;) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return Fail(bad);
    }
    for (unsigned char c : label) {
      if (!DomainChar(c)) return Fail(bad);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Ok();
}

bool IsValidRole(std::string_view role) {
  return role == kRoleViewer || role == kRoleOperator || role == kRoleAdmin;
}

}  // namespace bc::identity
