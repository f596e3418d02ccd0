/*
 * Gathers trusted certificates into one PEM pool and turns it into settings for an HTTPS listener
 * and for object-store clients. GetRootCAs feeds a PoolBuilder the system roots, the
 * service-account directory and the caller's path, in that order. GetTLSConfig and
 * PrepareSTSClientTransport both call it on GetCAsDir(), wrap a failure in
 * ErrCannotLoadCertificates and otherwise pass the pool on: in a TLSConfig for ApplyTLSConfig, or
 * as PEM text for the transport. The state shared by the process is the remembered home directory
 * and the certificate directory; until InitTLS records the latter, GetCertificatePaths answers
 * with the default.
 */
#include "transport/tls.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "env/env.h"

namespace transport {

namespace {

// Where Kubernetes mounts a pod's service-account files.
constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// An empty part adds no separator: join("", "certs") is "certs", so without a home directory the
// paths become relative instead of starting at the root. A trailing slash is not doubled: "/a/"
// and "b" give "/a/b".
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// The home directory: HOME, else the account database entry of the user.
// Looked up once and remembered.
const std::string& homeDir() {
  static const std::string home = [] {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // The strings of the entry live in buf and pw_dir points into it, so the directory is copied
    // before buf goes out of scope.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      return std::string(found->pw_dir);
    return std::string();
  }();
  return home;
}

std::once_flag tlsOnce;
std::string certsDir;  // written once by InitTLS, read-only afterwards
// GetCertificatePaths does not pass through tlsOnce, so it needs this flag to know whether
// certsDir may be read.
std::atomic<bool> tlsInitialised{false};

std::string errnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// A double-quoted string literal of s, escaped as the request log escapes
// text (quotes, backslashes, controls, invalid UTF-8).
std::string quote(std::string_view s) { return base::quote(s); }

// On failure err holds an errno value and out is left as it was. An empty file is a success with
// an empty out.
bool readWholeFile(const std::string& path, std::string& out, int& err) {
  // The stream gives no cause of its own, so errno is read after a failure. Clearing it first
  // keeps a stale value from being reported; EIO stands in when nothing was set.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = errno ? errno : EIO;
    return false;
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    err = errno ? errno : EIO;
    return false;
  }
  out = buf.str();
  return true;
}

// Collects certificates as PEM text, each certificate once.
class PoolBuilder {
 public:
  // Adds every CERTIFICATE block of pem; true when at least one parsed.
  bool appendPEM(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio) return false;
    bool any = false;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
      // Other block types, such as a key in the same bundle, are passed over, and so are blocks
      // with PEM header lines.
      bool isCert = std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0';
      if (isCert) {
        std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        // The digest covers the decoded bytes, so two copies of a certificate with different line
        // wrapping or surrounding text count as one.
        std::string digest = base::sha256(der);
        if (seen_.contains(digest)) {
          // A duplicate still counts as found. Otherwise a CA file whose only certificate is
          // already a system root would make GetRootCAs report that it contains none.
          any = true;  // parsed before
        } else {
          // d2i_X509 advances the pointer it is given, so it gets a copy; data must keep its start
          // for OPENSSL_free. The parsed object serves only as a check, and the pool receives the
          // original bytes.
          const unsigned char* p = data;
          X509* x = d2i_X509(nullptr, &p, len);
          if (x) {
            any = true;
            seen_.insert(digest);
            add(der);
            X509_free(x);
          }
        }
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    ERR_clear_error();  // the end of input reads as "no start line"
    return any;
  }

  // Adds the certificates of every file in dir; symbolic links to siblings
  // (links whose target has no "/") are skipped when skipSiblingLinks.
  void appendDir(const std::string& dir, bool skipSiblingLinks) {
    for (const auto& name : listDir(dir)) {
      std::string path = join(dir, name);
      if (skipSiblingLinks) {
        // readlink fails on anything but a symbolic link, so ordinary files go on to be read. A
        // link "1a2b.0" to "root.pem" is skipped because root.pem is listed itself, while a link
        // to "/etc/x.pem" is followed. In a Kubernetes mount "ca.crt" points to "..data/ca.crt",
        // which has a slash, and is therefore read.
        char target[4096];
        ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string_view(target, static_cast<size_t>(n)).find('/') == std::string_view::npos) continue;
      }
      std::string data;
      int err = 0;
      // Unreadable files and files without certificates are passed over, so one stray file does
      // not spoil the directory.
      if (readWholeFile(path, data, err)) appendPEM(data);
    }
  }

  // Moves the pool out but leaves seen_ filled, so the builder is finished after this call.
  RootPool take() { return std::move(pool_); }

  // A directory that cannot be opened gives an empty list. Names come in the order of readdir,
  // which is not sorted.
  static std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    return names;
  }

 private:
  // Appends one certificate, written as PEM from its DER bytes.
  void add(const std::string& der) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out || PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                              static_cast<long>(der.size())) <= 0)
      return;
    // p points into memory owned by the BIO, so the text is appended to the pool before out is
    // released. The count rises only here, in step with the text.
    char* p = nullptr;
    long n = BIO_get_mem_data(out.get(), &p);
    pool_.pem.append(p, static_cast<size_t>(n));
    ++pool_.count;
  }

  RootPool pool_;
  std::set<std::string> seen_;
};

// The trusted roots of the system: OpenSSL's default certificate file and
// directory (or SSL_CERT_FILE / SSL_CERT_DIR).
void appendSystemRoots(PoolBuilder& b) {
  // A variable set to an empty string counts as unset. The file and the directories are both read,
  // and seen_ removes the overlap between them.
  const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
  std::string file = fileEnv && *fileEnv ? fileEnv : X509_get_default_cert_file();
  std::string data;
  int err = 0;
  if (readWholeFile(file, data, err)) b.appendPEM(data);
  const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
  std::string dirs = dirEnv && *dirEnv ? dirEnv : X509_get_default_cert_dir();
  for (const auto& dir : base::split(dirs, ':'))
    if (!dir.empty()) b.appendDir(dir, /*skipSiblingLinks=*/true);
}

}  // namespace

const base::Error& ErrCannotLoadCertificates() {
  static const base::Error e = base::Error::New("cannot load certificates");
  return e;
}

std::string GetConfigDir() {
  const std::string& home = homeDir();
  return home.empty() ? std::string() : join(home, ".tessary");
}

std::string GetDefaultCertsDir() { return join(GetConfigDir(), "certs"); }

std::string GetCAsDir() { return join(GetDefaultCertsDir(), "CAs"); }

// The first call wins: a later one returns without effect, even with a different directory.
void InitTLS(const std::string& dir) {
  std::call_once(tlsOnce, [&] {
    certsDir = dir;
    // Stored after certsDir is written; with the acquire load in GetCertificatePaths, a thread
    // that sees true also sees the finished string.
    tlsInitialised.store(true, std::memory_order_release);
  });
}

std::pair<std::string, std::string> GetCertificatePaths() {
  // Before InitTLS, the default certificate directory.
  std::string dir = tlsInitialised.load(std::memory_order_acquire) ? certsDir : GetDefaultCertsDir();
  return {join(dir, "public.crt"), join(dir, "private.key")};
}

// Tests presence only, following links; neither file is opened or parsed.
bool CertificatesExist(const std::string& certPath, const std::string& keyPath) {
  struct stat st{};
  return ::stat(certPath.c_str(), &st) == 0 && ::stat(keyPath.c_str(), &st) == 0;
}

std::pair<RootPool, base::Error> GetRootCAs(const std::string& path) {
  PoolBuilder b;
  appendSystemRoots(b);
  b.appendDir(kServiceAccountDir, /*skipSiblingLinks=*/true);

  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno. An empty path gives ENOENT and so adds
    // nothing.
    int err = errno;
    if (err == ENOENT || err == EACCES || err == EPERM) return {b.take(), {}};
    return {b.take(), base::Errorf("stat " + path + ": " + errnoText(err))};
  }
  if (S_ISDIR(st.st_mode)) {
    // An unreadable directory adds nothing.
    b.appendDir(path, /*skipSiblingLinks=*/false);
    return {b.take(), {}};
  }
  std::string data;
  int err = 0;
  if (!readWholeFile(path, data, err)) {
    // The file may vanish or prove unreadable after stat succeeded, so the same three causes are
    // tolerated again.
    if (err == ENOENT || err == EACCES || err == EPERM) return {b.take(), {}};
    return {b.take(), base::Errorf("read " + path + ": " + errnoText(err))};
  }
  if (!b.appendPEM(data))
    return {b.take(), base::Errorf("cert: " + quote(path) + " does not contain a valid X.509 PEM-encoded certificate")};
  return {b.take(), {}};
}

base::Result<TLSConfig> GetTLSConfig() {
  auto [pool, err] = GetRootCAs(GetCAsDir());
  // The pool that comes along with an error is dropped here: a bad CA entry fails the call instead
  // of leaving a smaller trust list.
  if (err) return base::Fail(base::Wrap(ErrCannotLoadCertificates(), err));
  TLSConfig cfg;
  cfg.clientCAs = std::move(pool);
  return cfg;
}

// Stops at the first setting OpenSSL refuses. Settings made before that stay in ctx, so after an
// error the context is only partly configured.
base::Error ApplyTLSConfig(const TLSConfig& cfg, SSL_CTX* ctx) {
  auto sslError = [](const std::string& what) {
    // Takes the oldest queued error as the cause, then empties the queue so that leftovers are not
    // blamed on a later call.
    unsigned long code = ERR_get_error();
    char buf[256] = {};
    if (code) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return base::Errorf("tls: " + what + (code ? std::string(": ") + buf : std::string()));
  };
  if (!ctx) return base::Errorf("tls: no context");
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return sslError("protocol versions");
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // TLS 1.2 suites in order of preference; TLS 1.3 keeps its standard suites.
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305") != 1)
    return sslError("cipher suites");
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) return sslError("curves");

  // The client-CA list is the root pool; client certificates are not requested.
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (!names) return sslError("client CA list");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(cfg.clientCAs.pem.data(), static_cast<int>(cfg.clientCAs.pem.size())), &BIO_free);
  // Only subject names are kept. Each is duplicated because X509_free releases the original along
  // with its certificate. The loop ends at the first failed read, normally the end of the text.
  while (bio) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(x))) sk_X509_NAME_push(names, n);
    X509_free(x);
  }
  // Errors left in this thread's queue could confuse a later SSL_get_error.
  ERR_clear_error();
  // The context takes ownership of names, so it is not freed here.
  SSL_CTX_set_client_CA_list(ctx, names);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return {};
}

base::Result<int> StoreConnections() {
  // The upper bound of 4096 also keeps the narrowing to int below lossless.
  auto n = env::GetInt("TESSARY_STORE_CONNECTIONS", kDefaultStoreConnections, 1, 4096);
  if (!n) return base::Fail(n.error());
  return static_cast<int>(*n);
}

httpc::TransportOptions STSClientTransportOptions(const RootPool& roots, std::chrono::milliseconds timeout,
                                                  int connections) {
  using std::chrono::seconds;
  httpc::TransportOptions o;
  o.proxyFromEnvironment = true;
  o.dialTimeout = seconds(10);
  o.keepAlive = seconds(15);
  o.maxConns = connections;
  o.maxIdleConns = connections;
  o.maxIdleConnsPerHost = connections;
  o.idleConnTimeout = kStoreIdleTimeout;
  // Without a positive timeout there is no cooldown either.
  o.unansweredCooldown = timeout.count() > 0 ? kStoreUnansweredCooldown : std::chrono::milliseconds(0);
  o.tlsHandshakeTimeout = seconds(10);
  o.expectContinueTimeout = seconds(10);
  o.responseHeaderTimeout = timeout;
  // The same value bounds the wait for headers and a pause within the body, so a long transfer may
  // outlast it while data keeps moving.
  o.stallTimeout = timeout;
  o.overallTimeout = std::chrono::milliseconds(0);
  o.transparentCompression = false;
  o.tls12Minimum = true;
  o.followRedirects = false;
  o.attemptHTTP2 = false;
  o.caPem = roots.pem;
  return o;
}

base::Result<std::shared_ptr<httpc::Transport>> PrepareSTSClientTransport(bool secure,
                                                                         std::chrono::milliseconds timeout,
                                                                         int connections) {
  // The transport is the same for http and https stores.
  (void)secure;
  // Zero and negative values both fall back to the environment setting; a positive value is used
  // as given.
  if (connections <= 0) {
    auto n = StoreConnections();
    if (!n) return base::Fail(n.error());
    connections = *n;
  }
  // Certificates are read again for each transport, so a CA file added later reaches only
  // transports made after it.
  auto [pool, err] = GetRootCAs(GetCAsDir());
  if (err) return base::Fail(base::Wrap(ErrCannotLoadCertificates(), err));
  return std::make_shared<httpc::Transport>(STSClientTransportOptions(pool, timeout, connections));
}

}  // namespace transport
