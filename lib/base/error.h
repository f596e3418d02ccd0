// Error values: cheap to copy, empty means success. An error carries a text
// and the errors it wraps, so that wrapped sentinels stay recognisable with
// Is() and typed payloads (such as the store client's ErrorResponse) stay
// reachable with As(). An error may also carry a small code saying what kind
// of failure it is; the code survives wrapping, so the layer that answers a
// client can pick a status without knowing every sentinel below it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

// The kind of a failure, in the spirit of a status code. kUnknown means no
// layer said; it is answered like kInternal.
enum class Code {
  kUnknown = 0,
  kNotFound,          // the thing asked for does not exist
  kInvalidArgument,   // the caller's input is malformed
  kAlreadyExists,     // the thing to create is there already
  kUnauthenticated,   // credentials missing, wrong or expired
  kPermissionDenied,  // credentials fine, access refused
  kUnavailable,       // a peer (store, upstream) could not be reached or is overloaded
  kInternal,          // a fault of this system
};

// "NotFound", "InvalidArgument", ...
const char* codeName(Code code);

class Error {
 public:
  Error() = default;

  // A new distinct error value. Sentinels are created once and compared by
  // identity.
  static Error New(std::string text, Code code = Code::kUnknown);

  // An error whose node carries a typed payload; the text is given.
  template <class T>
  static Error WithPayload(std::string text, T payload, Code code = Code::kUnknown) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->code = code;
    node->payload = std::make_shared<T>(std::move(payload));
    node->payloadType = &typeid(T);
    return Error(std::move(node));
  }

  // An error with a typed payload that also wraps other errors.
  template <class T>
  static Error WrappingWithPayload(std::string text, std::vector<Error> wrapped, T payload,
                                   Code code = Code::kUnknown) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->code = code;
    for (auto& w : wrapped)
      if (w) node->wrapped.push_back(std::move(w));
    node->payload = std::make_shared<T>(std::move(payload));
    node->payloadType = &typeid(T);
    return Error(std::move(node));
  }

  bool ok() const { return node_ == nullptr; }
  // The code of this error, else of the first wrapped error (depth first)
  // that has one; kUnknown when none has.
  Code code() const;
  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;

  // True when this error, or any error it wraps (depth first), is target.
  bool is(const Error& target) const;

  // The payload of type T of this error or of the first wrapped error that
  // carries one; nullptr when none.
  template <class T>
  const T* as() const {
    if (!node_) return nullptr;
    if (node_->payloadType && *node_->payloadType == typeid(T))
      return static_cast<const T*>(node_->payload.get());
    for (const auto& w : node_->wrapped)
      if (const T* p = w.as<T>()) return p;
    return nullptr;
  }

  // The payload of type T of this very error only (not of wrapped ones).
  template <class T>
  const T* self() const {
    if (node_ && node_->payloadType && *node_->payloadType == typeid(T))
      return static_cast<const T*>(node_->payload.get());
    return nullptr;
  }

  bool operator==(const Error& other) const { return node_ == other.node_; }

  // Builds an error with the given text that wraps the given errors.
  static Error Wrapping(std::string text, std::vector<Error> wrapped, Code code = Code::kUnknown);

 private:
  struct Node {
    std::string text;
    Code code = Code::kUnknown;
    std::vector<Error> wrapped;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// "%w: %w": "outer: inner", both reachable.
Error Wrap(const Error& outer, const Error& inner);
// "%w: %v": "outer: inner", only the outer reachable.
Error WrapV(const Error& outer, const Error& inner);
// "%w (%s): %w": "outer (middle): inner", both reachable.
Error Wrap3(const Error& outer, const std::string& middle, const Error& inner);
// A new error with the given text (no identity worth comparing).
inline Error Errorf(std::string text, Code code = Code::kUnknown) { return Error::New(std::move(text), code); }
// The same text and wrapped errors as `err`, with `code` as its own code
// (`err` stays reachable with is()).
Error WithCode(Code code, const Error& err);
// "%v" of an error for message building.
inline std::string Text(const Error& e) { return e ? e.text() : std::string("<nil>"); }

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base
