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
  kFailedPrecondition,  // the state the caller assumed has changed (a moved branch, an existing key)
  kTooLarge,          // the input exceeds a bound of this system
  kLengthRequired,    // a body of unknown length where the length must be known
  kMethodNotAllowed,  // the operation does not take this method
  kUnimplemented,     // the operation is known but not offered
  kBadGateway,        // a peer answered, but not in a way that can be used
  kDeadlineExceeded,  // a peer did not answer in time
  kRangeNotSatisfiable,  // a byte range that starts past the end of what it asks of
  kRequestTimeout,    // the client stopped sending its request before its end
};

// "NotFound", "InvalidArgument", ...
const char* codeName(Code code);

class [[nodiscard]] Error {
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

  // `err` (same text, code and headline; still reachable with is()) with a
  // typed payload attached, e.g. the Hub's error code of an answer.
  template <class T>
  static Error Annotated(const Error& err, T payload) {
    if (!err) return err;
    auto node = std::make_shared<Node>();
    node->text = err.text();
    node->wrapped.push_back(err);
    node->composed = true;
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

  // The text of the outermost error of a chain built by Wrap, WrapV and
  // Wrap3 ("failed listing refs" of "failed listing refs: GET http://...");
  // the whole text for other errors. What an answer may show a client when
  // the inner causes name internals.
  std::string headline() const;

 private:
  struct Node {
    std::string text;
    Code code = Code::kUnknown;
    std::vector<Error> wrapped;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
    // Made by Wrap, WrapV or Wrap3: wrapped[0] is the outer error.
    bool composed = false;
  };
  friend Error Wrap(const Error&, const Error&);
  friend Error WrapV(const Error&, const Error&);
  friend Error Wrap3(const Error&, const std::string&, const Error&);
  friend Error WithCode(Code, const Error&);
  static Error composedOf(std::string text, std::vector<Error> wrapped);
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
// Errorf for bad input: code kInvalidArgument.
inline Error Invalid(std::string text) { return Errorf(std::move(text), Code::kInvalidArgument); }
// The same text and wrapped errors as `err`, with `code` as its own code
// (`err` stays reachable with is()).
Error WithCode(Code code, const Error& err);
// "%v" of an error for message building.
inline std::string Text(const Error& e) { return e ? e.text() : std::string("<nil>"); }

// A value or an error. [[nodiscard]] like Error: a caller looks at what a
// call answered (a deliberate drop says so with a (void) cast).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// The one way to define a sentinel error: in a .cpp file,
//   BASE_DEFINE_ERROR(errNotFound, "not found", base::Code::kNotFound)
// defines `const base::Error& errNotFound()`, which returns one value made
// on first use (so sentinels are safe to use during static initialisation),
// compared by identity with is(). Declare it in the header of the module
// that owns it. Each text belongs to one sentinel only.
#define BASE_DEFINE_ERROR(name, text, code)                          \
  const ::base::Error& name() {                                     \
    static const ::base::Error kError = ::base::Error::New(text, code); \
    return kError;                                                  \
  }

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// What a client may be told of a failure on this side whose causes name
// internals (addresses, buckets, keys): "store unreachable", "store
// answered 503 SlowDown". Attached by the layer that knows (the store
// room), read by the one answer writer.
struct PublicCause {
  std::string text;
};
// `err` carrying a public cause (same text, code and identity).
Error withPublicCause(const Error& err, std::string cause);
// The public cause of an error or of one it wraps; "" when none.
std::string publicCauseOf(const Error& err);

// Sentinels every module shares (one identity per text).
const Error& errNotFound();          // "not found" (kNotFound)
const Error& errInternal();          // "internal error" (kInternal)
const Error& errUnauthorized();      // "unauthorized" (kUnauthenticated)
const Error& errMethodNotAllowed();  // "method not allowed" (kMethodNotAllowed)

}  // namespace base
