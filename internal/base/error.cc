#include "base/error.h"

namespace bc {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, {}}));
}

Error Error::Wrap(std::string_view op, const Error& cause) {
  std::string msg;
  msg.reserve(op.size() + 2 + cause.Message().size());
  msg.append(op).append(": ").append(cause.Message());
  return Error(std::make_shared<const Node>(Node{std::move(msg), cause.node_, {}}));
}

Error Error::WrapText(std::string message, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), cause.node_, {}}));
}

Error Error::WithCode(std::string code) const {
  return Error(std::make_shared<const Node>(Node{node_->message, node_, std::move(code)}));
}

const std::string& Error::Message() const { return node_->message; }

std::optional<Error> Error::Unwrap() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::string_view Error::Code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!n->code.empty()) return n->code;
  }
  return {};
}

}  // namespace bc
