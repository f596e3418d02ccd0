// Error values: cheap to copy, empty means success. An error carries a text
// and the errors it wraps, so that wrapped sentinels stay recognisable with
// Is() and typed payloads (such as the store client's ErrorResponse) stay
// reachable with As().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;

  // A new distinct error value. Sentinels are created once and compared by
  // identity.
  static Error New(std::string text);

  // An error whose node carries a typed payload; the text is given.
  template <class T>
  static Error WithPayload(std::string text, T payload) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->payload = std::make_shared<T>(std::move(payload));
    node->payloadType = &typeid(T);
    return Error(std::move(node));
  }

  bool ok() const { return node_ == nullptr; }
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
  static Error Wrapping(std::string text, std::vector<Error> wrapped);

 private:
  struct Node {
    std::string text;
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
inline Error Errorf(std::string text) { return Error::New(std::move(text)); }
// "%v" of an error for message building.
inline std::string Text(const Error& e) { return e ? e.text() : std::string("<nil>"); }

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base
