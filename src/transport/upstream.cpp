/*
 * Gathers the connection limits and timeouts for calls to the upstream hub and builds a transport
 * from them.
 */
#include "transport/upstream.h"

namespace transport {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

httpc::TransportOptions UpstreamClientOptions() {
  httpc::TransportOptions o;
  o.overallTimeout = std::chrono::duration_cast<milliseconds>(hours(24));
  o.dialTimeout = seconds(10);
  o.keepAlive = seconds(30);
  o.tlsHandshakeTimeout = seconds(10);
  // After a burst of 64 connections at most 25 stay idle, so up to 39 are closed.
  o.maxIdleConns = 25;
  o.maxIdleConnsPerHost = 25;
  o.maxConns = kUpstreamConnections;
  o.idleConnTimeout = seconds(90);
  o.expectContinueTimeout = seconds(1);
  o.responseHeaderTimeout = milliseconds(0);
  o.attemptHTTP2 = true;
  o.followRedirects = true;
  o.tls12Minimum = true;   // the TLS library's client default
  o.caPem.clear();         // system roots
  o.proxyFromEnvironment = true;
  o.transparentCompression = false;
  return o;
}

// Each call makes a separate transport, so callers must share one for kUpstreamConnections to
// bound them together.
std::shared_ptr<httpc::Transport> NewUpstreamClient() {
  return std::make_shared<httpc::Transport>(UpstreamClientOptions());
}

}  // namespace transport
