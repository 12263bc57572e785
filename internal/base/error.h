// Error values shared by every module of the tree.
//
// An Error is an immutable, cheaply copyable chain of messages. Each link has
// its own identity; a sentinel is simply an Error created once and compared
// by identity through any number of wrappings with Is(). Wrapping keeps the
// cause so that "DeviceGet: db: record not found" still tests as the sentinel
// ErrNotFound.
//
// Thread-safety: Error is immutable after construction; copies may be shared
// across threads freely.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace bc {

class [[nodiscard]] Error {
 public:
  // A new error with its own identity. Use for sentinels and for leaf
  // failures. A sentinel is made once and never destroyed
  // (`static const Error& e = *new Error(Error::New(...))`): threads that
  // outlive main, such as the deadline timer, may still copy it while the
  // process exits.
  static Error New(std::string message);

  // "op: cause" with the cause kept for Is(). The form of "DeviceGet: %w".
  static Error Wrap(std::string_view op, const Error& cause);

  // A new error whose full text is `message` and whose cause is `cause`: the
  // general form of a format with one "%w". The caller embeds
  // cause.Message() in the text where the format places it.
  static Error WrapText(std::string message, const Error& cause);

  // Attaches a machine-readable code (for example a PostgreSQL SQLSTATE) to a
  // new link whose text equals this error's text.
  Error WithCode(std::string code) const;

  const std::string& Message() const;

  // The wrapped cause, if any.
  std::optional<Error> Unwrap() const;

  // True when this error or any error in its chain is `target` (identity).
  bool Is(const Error& target) const;

  // The first non-empty code along the chain, or "".
  std::string_view Code() const;

  // Identity comparison of the outermost link.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::string code;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
inline bool Is(const std::optional<Error>& err, const Error& target) {
  return err && err->Is(target);
}

// New error from a fmt format (no cause).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// New error from a fmt format that keeps `cause` for Is(); the format text
// must print the cause's message itself where "%w" stood.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::WrapText(fmt::format(f, std::forward<Args>(args)...), cause);
}

// The outcome of an operation that gives a value: the value or an Error.
// A thin wrapper over std::expected whose only addition is [[nodiscard]]: a
// result must be looked at, or dropped with a cast to void and a comment
// that says why. Made from a value (`return value;`), from Fail(...), or
// from a std::expected of the same kind.
template <typename T>
class [[nodiscard]] StatusOr : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  StatusOr(const Base& b) : Base(b) {}
  StatusOr(Base&& b) : Base(std::move(b)) {}
};

// The outcome of an operation with no value: Ok() or an Error.
using Status = StatusOr<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace bc

template <>
struct fmt::formatter<bc::Error> : fmt::formatter<std::string_view> {
  auto format(const bc::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
