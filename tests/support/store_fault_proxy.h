// An HTTP proxy on loopback in front of the store: every request goes on to
// the store as it came (method, target, headers with Host and signature,
// body), and the store's answer comes back, unless a rule picks the request
// and answers a fault of its own instead. Point a server's VELMO_HOST at
// host() to fail exactly one kind of store call (a listing under one prefix,
// say) while everything else works.
//
// Header-only: it needs the HTTP client, which the support library does not
// link (targets that include this one do). Bodies are held whole: for tests
// with small objects.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/io.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "support/loopback_server.h"

namespace testsupport {

class StoreFaultProxy {
 public:
  // Answers a fault for a request, or nullopt to forward it.
  using Rule = std::function<std::optional<LoopbackResponse>(const LoopbackRequest&)>;

  // storeHost: "127.0.0.1:7480".
  explicit StoreFaultProxy(std::string storeHost)
      : storeHost_(std::move(storeHost)),
        transport_(std::make_shared<httpc::Transport>(httpc::TransportOptions{})),
        server_([this](const LoopbackRequest& r) { return serve(r); }) {}

  // "127.0.0.1:PORT", for VELMO_HOST.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // Replaces the rule (none: forward everything).
  void setRule(Rule rule) {
    std::lock_guard lock(mu_);
    rule_ = std::move(rule);
  }
  // Runs before a request the rule let through goes on, outside the rule's
  // lock: it may block to hold that one request back while others pass.
  using Hold = std::function<void(const LoopbackRequest&)>;
  void setHold(Hold hold) {
    std::lock_guard lock(mu_);
    hold_ = std::move(hold);
  }
  // How many requests a rule answered.
  int faults() const { return faults_.load(); }

  // A store error document, as the store sends it.
  static LoopbackResponse storeError(int status, const std::string& code, const std::string& message) {
    LoopbackResponse resp = LoopbackResponse::Text(
        status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
                    "</Message></Error>");
    resp.headers.set("Content-Type", "application/xml");
    return resp;
  }

 private:
  LoopbackResponse serve(const LoopbackRequest& in) {
    {
      std::lock_guard lock(mu_);
      if (rule_)
        if (auto fault = rule_(in)) {
          ++faults_;
          return *fault;
        }
    }
    Hold hold;
    {
      std::lock_guard lock(mu_);
      hold = hold_;
    }
    if (hold) hold(in);
    httpc::Request out;
    out.method = in.method;
    out.url = "http://" + storeHost_ + in.target;
    out.followRedirects = false;
    for (const auto& [k, v] : in.headers.entries())
      if (!base::equalsIgnoreCase(k, "Connection") && !base::equalsIgnoreCase(k, "Expect")) out.headers.add(k, v);
    base::StringReader body(in.body);
    if (!in.body.empty() || in.method == "PUT" || in.method == "POST") {
      out.body = &body;
      out.contentLength = static_cast<long long>(in.body.size());
    }
    auto resp = transport_->roundTrip(std::move(out));
    if (!resp) {
      LoopbackResponse failed;
      failed.fault = LoopbackResponse::Fault::CloseWithoutAnswer;
      return failed;
    }
    LoopbackResponse back;
    back.status = (*resp)->status;
    back.reason = (*resp)->statusText;
    for (const auto& [k, v] : (*resp)->headers.entries())
      if (!base::equalsIgnoreCase(k, "Transfer-Encoding") && !base::equalsIgnoreCase(k, "Connection"))
        back.headers.add(k, v);
    back.body = base::readAll((*resp)->body()).value_or("");
    // A HEAD answer keeps the store's Content-Length (the object's size).
    if (!back.headers.has("Content-Length")) back.headers.set("Content-Length", std::to_string(back.body.size()));
    return back;
  }

  std::string storeHost_;
  std::shared_ptr<httpc::Transport> transport_;
  std::mutex mu_;
  Rule rule_;
  Hold hold_;
  std::atomic<int> faults_{0};
  LoopbackServer server_;  // last: stopped before the members it uses go
};

}  // namespace testsupport
