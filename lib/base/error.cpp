#include "base/error.h"

namespace base {

const char* codeName(Code code) {
  switch (code) {
    case Code::kUnknown:
      return "Unknown";
    case Code::kNotFound:
      return "NotFound";
    case Code::kInvalidArgument:
      return "InvalidArgument";
    case Code::kAlreadyExists:
      return "AlreadyExists";
    case Code::kUnauthenticated:
      return "Unauthenticated";
    case Code::kPermissionDenied:
      return "PermissionDenied";
    case Code::kUnavailable:
      return "Unavailable";
    case Code::kInternal:
      return "Internal";
  }
  return "Unknown";
}

Error Error::New(std::string text, Code code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->code = code;
  return Error(std::move(node));
}

Error Error::Wrapping(std::string text, std::vector<Error> wrapped, Code code) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  node->code = code;
  for (auto& w : wrapped)
    if (w) node->wrapped.push_back(std::move(w));
  return Error(std::move(node));
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Code Error::code() const {
  if (!node_) return Code::kUnknown;
  if (node_->code != Code::kUnknown) return node_->code;
  for (const auto& w : node_->wrapped)
    if (Code c = w.code(); c != Code::kUnknown) return c;
  return Code::kUnknown;
}

Error WithCode(Code code, const Error& err) {
  if (!err) return err;
  return Error::Wrapping(err.text(), {err}, code);
}

bool Error::is(const Error& target) const {
  if (!node_) return !target.node_;
  if (node_ == target.node_) return true;
  for (const auto& w : node_->wrapped)
    if (w.is(target)) return true;
  return false;
}

Error Wrap(const Error& outer, const Error& inner) {
  return Error::Wrapping(outer.text() + ": " + Text(inner), {outer, inner});
}

Error WrapV(const Error& outer, const Error& inner) {
  return Error::Wrapping(outer.text() + ": " + Text(inner), {outer});
}

Error Wrap3(const Error& outer, const std::string& middle, const Error& inner) {
  return Error::Wrapping(outer.text() + " (" + middle + "): " + Text(inner), {outer, inner});
}

}  // namespace base
