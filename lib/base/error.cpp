#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrapping(std::string text, std::vector<Error> wrapped) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  for (auto& w : wrapped)
    if (w) node->wrapped.push_back(std::move(w));
  return Error(std::move(node));
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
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
