// A small threaded HTTP/1.1 server on 127.0.0.1 for tests: each request is
// parsed (body read whole, chunked transfer encoding decoded, any content
// encoding such as aws-chunked left raw) and handed to a callback, whose
// scripted response is sent back. Responses can inject faults: close without
// answering, close after part of the body, delays. Large bodies can be
// streamed from a callback instead of held in memory, and the listener can be
// closed (connections refused) and reopened on the same port.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/headers.h"

namespace testsupport {

struct LoopbackRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string proto;   // "HTTP/1.1"
  base::Headers headers;
  std::string body;      // de-chunked when sent with Transfer-Encoding: chunked
  bool chunked = false;  // the body came with Transfer-Encoding: chunked
  int connection = 0;    // 1-based number of the connection it came on
  int indexOnConnection = 0;  // 1-based position on that connection

  // The target's path (before "?") and query (after it, "" when none).
  std::string path() const;
  std::string query() const;
};

struct LoopbackResponse {
  enum class Fault {
    None,
    CloseWithoutAnswer,  // close the connection instead of answering
    CloseMidBody,        // send the headers and closeAfterBytes of the body, then close
    StallMidBody,        // send the headers and closeAfterBytes of the body, then nothing until stop()
  };

  int status = 200;
  std::string reason;  // default: the usual phrase of the status
  base::Headers headers;
  std::string body;
  // Send the body with Transfer-Encoding: chunked in pieces of chunkSize.
  bool chunked = false;
  size_t chunkSize = 64 * 1024;
  // Content-Length is added from body.size() unless set in headers or chunked.

  Fault fault = Fault::None;
  size_t closeAfterBytes = 0;
  std::chrono::milliseconds delay{0};            // before the status line
  std::chrono::milliseconds delayBeforeBody{0};  // between headers and body
  // Close the connection after this response (also when the client asks).
  bool closeConnection = false;
  // When non-empty, these bytes are sent verbatim instead of a built response.
  std::string raw;
  // Without a Content-Length in headers, one is added from body.size();
  // false sends none (a HEAD answer that announces no length).
  bool autoContentLength = true;

  // Streams the body instead of `body` (not for HEAD): called on the
  // connection's thread with a sink that sends bytes and answers false once
  // the peer is gone. Returning false closes the connection after what was
  // sent (a short body). Content-Length comes from headers only; without one
  // the body ends with the connection. `chunked` and CloseMidBody do not
  // apply to a streamed body.
  using BodySink = std::function<bool(std::string_view)>;
  std::function<bool(const BodySink&)> stream;

  static LoopbackResponse Text(int status, std::string body);
};

class LoopbackServer {
 public:
  using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

  // Listens on 127.0.0.1 with a free port; the handler runs on the
  // connection's thread (several may run at once).
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  int requestCount() const { return requests_.load(); }
  int connectionCount() const { return connections_.load(); }
  // Send "100 Continue" on "Expect: 100-continue" (default true).
  void setSendContinue(bool on) { sendContinue_.store(on); }
  // Reads at most `bytes` of a request body with a Content-Length larger
  // than that, then stops reading from the connection until stop(): the
  // client's upload stalls once the socket buffers are full. The handler
  // is not called for such a request. Negative: read bodies whole.
  void setStopReadingBodiesAfter(long long bytes) { stopReadingAfter_.store(bytes); }
  // Requests whose body the server stopped reading.
  int heldBodies() const { return heldBodies_.load(); }

  // Closes the listening socket (new connections are refused) and the open
  // connections; resume() listens again on the same port and answers false
  // when that port cannot be bound any more.
  void suspend();
  bool resume();

  // Stops accepting, closes open connections and joins every thread.
  void stop();

 private:
  bool listen(int port);
  void stopAccepting();
  void acceptLoop();
  void serve(int fd, int connection);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accepting_{false};
  std::mutex listenMu_;  // serialises suspend, resume and stop
  std::atomic<bool> sendContinue_{true};
  std::atomic<long long> stopReadingAfter_{-1};
  std::atomic<int> heldBodies_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
};

// A listening socket on 127.0.0.1 that never accepts: connections complete
// in the kernel's backlog and what clients send fills its buffers, but no
// byte ever comes back. This is what a server whose process is stopped
// (SIGSTOP) looks like to its clients.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
