// Certificate locations, the trust store, the HTTPS listener's TLS settings
// and the transport of object-store clients.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "httpc/client.h"

namespace transport {

// <home>/.tessary (empty when no home directory can be found).
std::string GetConfigDir();
// <config dir>/certs ("certs" when there is no home directory).
std::string GetDefaultCertsDir();
// <default certs dir>/CAs, whatever the certificate directory is.
std::string GetCAsDir();

// Once per process: records the certificate directory.
void InitTLS(const std::string& certsDir);
// public.crt and private.key inside the certificate directory.
std::pair<std::string, std::string> GetCertificatePaths();
bool CertificatesExist(const std::string& certPath, const std::string& keyPath);

// A set of trusted certificates, kept as PEM text.
struct RootPool {
  std::string pem;  // concatenated PEM certificates
  int count = 0;
};
// System roots, the Kubernetes service-account certificates and the CA file
// or directory at `path`. The pool is returned even together with an error.
// A missing or unreadable path adds nothing; in a directory, files without
// certificates are skipped; a file without one is an error. Built anew on
// every call.
std::pair<RootPool, base::Error> GetRootCAs(const std::string& path);

// "cannot load certificates", the outer error of GetTLSConfig and
// PrepareSTSClientTransport.
const base::Error& ErrCannotLoadCertificates();

// TLS settings of the HTTPS listener.
struct TLSConfig {
  RootPool clientCAs;
};
// "cannot load certificates: <cause>" on failure.
base::Result<TLSConfig> GetTLSConfig();
// Applies the listener settings (TLS 1.2 to 1.3, suites, curves, server
// preference) to an OpenSSL context.
base::Error ApplyTLSConfig(const TLSConfig& cfg, SSL_CTX* ctx);

// How long a store request may wait for its answer, or go without any data
// moving, by default (TESSARY_STORE_TIMEOUT). A store that accepts
// connections and never answers would otherwise hold a request forever.
inline constexpr std::chrono::milliseconds kDefaultStoreTimeout{30000};

// Store connections one transport keeps open at once by default
// (TESSARY_STORE_CONNECTIONS). Measured without a bound: 180 pooled
// connections and 553 open descriptors after a read burst, 414 after a
// store outage; the store's own front end serves 64 requests at a time.
inline constexpr int kDefaultStoreConnections = 64;
// How long an unused store connection stays open.
inline constexpr std::chrono::milliseconds kStoreIdleTimeout{60000};
// After the store answered nothing for the whole store timeout (a request
// unanswered while no other got an answer either, or a call whose every
// retry was refused), store calls fail at once for this long, and then one
// at a time goes out as a probe until the store answers: a request whose
// handler makes several store calls in a row then waits the timeout once,
// not once per call (measured with a frozen store and a 1.5 s timeout: 9 to
// 10.6 s per tree, resolve or repository request before). A store that
// leaves one write hanging while it answers the rest fails only that write.
inline constexpr std::chrono::milliseconds kStoreUnansweredCooldown{2000};

// TESSARY_STORE_CONNECTIONS (1 to 4096), kDefaultStoreConnections when unset.
base::Result<int> StoreConnections();

// Settings of an object-store client's transport trusting `roots`: 10 s to
// connect and 10 s for the TLS handshake, 15 s keep-alive, at most
// `connections` connections open (a request beyond them waits for one,
// within `timeout`), unused ones closed after 60 s, calls failing at once
// for 2 s after the store answered nothing (then one probe at a time), 10 s "100-continue"
// wait, `timeout` for the response headers (from the call) and for any
// stall of a body, TLS 1.2 or later, proxies from the environment, no
// redirects, no compression.
httpc::TransportOptions STSClientTransportOptions(const RootPool& roots,
                                                  std::chrono::milliseconds timeout = kDefaultStoreTimeout,
                                                  int connections = kDefaultStoreConnections);
// The HTTP transport of an object-store client; "cannot load certificates:
// <cause>". connections 0 takes StoreConnections() (an invalid setting is
// the error).
base::Result<std::shared_ptr<httpc::Transport>> PrepareSTSClientTransport(
    bool secure, std::chrono::milliseconds timeout = kDefaultStoreTimeout, int connections = 0);

}  // namespace transport
