/*
 * Builds error values as trees of shared, immutable nodes and answers questions about them by
 * walking those trees. An empty error has no node and means success. Wrapping puts a new node on
 * top and leaves the wrapped ones untouched, so copies held elsewhere don't change. Lookups start
 * at the top node and descend depth first, which lets an outer layer override the code or public
 * cause of an inner one.
 */
#include "base/error.h"

namespace base {

BASE_DEFINE_ERROR(errNotFound, "not found", Code::kNotFound)
BASE_DEFINE_ERROR(errInternal, "internal error", Code::kInternal)
BASE_DEFINE_ERROR(errUnauthorized, "unauthorized", Code::kUnauthenticated)
BASE_DEFINE_ERROR(errMethodNotAllowed, "method not allowed", Code::kMethodNotAllowed)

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
    case Code::kFailedPrecondition:
      return "FailedPrecondition";
    case Code::kTooLarge:
      return "TooLarge";
    case Code::kLengthRequired:
      return "LengthRequired";
    case Code::kMethodNotAllowed:
      return "MethodNotAllowed";
    case Code::kUnimplemented:
      return "Unimplemented";
    case Code::kBadGateway:
      return "BadGateway";
    case Code::kRangeNotSatisfiable:
      return "RangeNotSatisfiable";
    case Code::kDeadlineExceeded:
      return "DeadlineExceeded";
    case Code::kRequestTimeout:
      return "RequestTimeout";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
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
  // Empty errors are dropped here, so a node can end up wrapping nothing.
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
  Error e = Error::composedOf(err.text(), {err});
  // composedOf has just made this node and nobody else holds it, so writing through the const
  // pointer alters no shared error.
  std::const_pointer_cast<Error::Node>(e.node_)->code = code;
  return e;
}

// Compares nodes, not text: two errors made by separate New calls with equal text don't match. An
// empty target matches only an empty error.
bool Error::is(const Error& target) const {
  if (!node_) return !target.node_;
  if (node_ == target.node_) return true;
  for (const auto& w : node_->wrapped)
    if (w.is(target)) return true;
  return false;
}

Error withPublicCause(const Error& err, std::string cause) {
  if (!err) return err;
  return Error::Annotated(err, PublicCause{std::move(cause)});
}

std::string publicCauseOf(const Error& err) {
  const PublicCause* c = err.as<PublicCause>();
  return c ? c->text : std::string();
}

Error Error::composedOf(std::string text, std::vector<Error> wrapped) {
  Error e = Wrapping(std::move(text), std::move(wrapped));
  // headline() reads the first wrapped error of a composed node, so the flag is set only when
  // there is one.
  if (e.node_ && !e.node_->wrapped.empty()) std::const_pointer_cast<Node>(e.node_)->composed = true;
  return e;
}

std::string Error::headline() const {
  if (!node_) return {};
  // Wrap(Wrap(A, B), C) has the text "A: B: C"; following the first child twice gives "A".
  if (node_->composed) return node_->wrapped.front().headline();
  return node_->text;
}

Error Wrap(const Error& outer, const Error& inner) {
  return Error::composedOf(outer.text() + ": " + Text(inner), {outer, inner});
}

// The inner error survives only as text, so its code and payload are lost to code() and as().
Error WrapV(const Error& outer, const Error& inner) {
  return Error::composedOf(outer.text() + ": " + Text(inner), {outer});
}

Error Wrap3(const Error& outer, const std::string& middle, const Error& inner) {
  return Error::composedOf(outer.text() + " (" + middle + "): " + Text(inner), {outer, inner});
}

}  // namespace base
