#include "transport/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "env/env.h"

namespace fs = std::filesystem;

namespace {

// ---- certificates made for the test ----

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// Must return void, because ASSERT_NE leaves the function with a plain return. That return ends
// only this helper, so the caller goes on without the extension while the test is marked as
// failed.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  // X509_add_ext stores a copy, so ext still has to be freed here; -1 appends it after the others.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by issuer (self-signed when null).
CertPtr newCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  CertPtr cert(X509_new(), &X509_free);
  // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // Shared by all calls, so no two certificates of one issuer get the same serial number. The
  // first TestPKI in a process gives its CA 1 and its leaf 2.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Starting an hour in the past keeps a small clock difference from making the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This pointer belongs to the certificate: the entry is added in place, and the name must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, so the subject has to be filled in
  // before this.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (ca) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1");
    addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would make it invalid.
  X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

// BIO_get_mem_data points into the BIO's own buffer, which has no terminating zero. The text is
// therefore copied by length, and before BIO_free releases it.
std::string certPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// With no cipher and no passphrase given, the key is written unencrypted.
std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  std::string out(p, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The order of the members matters: they are initialised from top to bottom, and the leaf needs
// the CA certificate and both keys to exist.
struct TestPKI {
  KeyPtr caKey = newKey();
  CertPtr ca = newCert("Tessary Test CA", caKey.get(), nullptr, nullptr, true);
  KeyPtr leafKey = newKey();
  CertPtr leaf = newCert("127.0.0.1", leafKey.get(), ca.get(), caKey.get(), false);
};

// ---- files ----

class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl holds
  // the real name afterwards. The path is left empty if no directory could be made.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessary-tls-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    // The overload with an error code does not throw, as a destructor must not.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // rel may name sub-directories, such as CAs/sub/leaf.pem, which are created as needed. The
  // unnamed stream closes at the end of its statement, so the content is written out before the
  // path is returned.
  std::string write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  std::string path_;
};

// Runs fn in a child process (the home directory and the certificate
// directory are remembered once per process) and returns what it returned.
std::string inChild(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child leaves through _exit, which runs no destructors, so its copies of the parent's
  // TempDir objects do not delete the directories the parent still uses. A failed EXPECT in fn
  // would stay in the child, so results travel back as text.
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = fn();
    size_t off = 0;
    // write may take only part of the data, so the loop goes on from where it stopped.
    while (off < out.size()) {
      ssize_t k = ::write(fds[1], out.data() + off, out.size() - off);
      if (k <= 0) break;
      off += static_cast<size_t>(k);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so read reports the end once the child is gone.
  // Reading comes before waitpid because a child with more output than the pipe holds would block,
  // and both would wait forever.
  std::string out;
  char buf[4096];
  ssize_t k;
  while ((k = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// A path that does not exist adds nothing, so this count is the baseline to which tests add their
// own certificates.
int systemRootCount() { return transport::GetRootCAs("/nonexistent/tessary").first.count; }

// ---- a TLS listener configured by ApplyTLSConfig ----

class TLSServer {
 public:
  // The port stays zero in addr, so the system picks a free one and getsockname reads it back. The
  // thread starts last, when the socket, context and port are set; a client may connect at once,
  // as the socket is already listening.
  TLSServer(const TestPKI& pki, const transport::TLSConfig& cfg) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    applyErr_ = transport::ApplyTLSConfig(cfg, ctx_);
    SSL_CTX_use_certificate(ctx_, pki.leaf.get());
    SSL_CTX_use_PrivateKey(ctx_, pki.leafKey.get());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The thread uses both the socket and the context, so it has to be joined before they are
  // released.
  ~TLSServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  // A constructor cannot return an error, so the test has to ask for it before it relies on the
  // server.
  const base::Error& applyError() const { return applyErr_; }
  int port() const { return port_; }
  int failedHandshakes() const { return failed_.load(); }

 private:
  // Serves one connection at a time, in the order of arrival. The poll wakes up every 50 ms, so
  // stop_ is noticed even when no client comes.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the request headers. A client that closes early
        // ends the loop as well.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        // The answer tells the client what was negotiated: the protocol version, a space and the
        // suite name.
        std::string body = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      } else {
        ++failed_;
      }
      // OpenSSL keeps its error queue per thread, so what one failed handshake leaves behind could
      // be taken for an error of the next connection.
      ERR_clear_error();
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  base::Error applyErr_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

// The strings stay empty when ok is false.
struct Handshake {
  bool ok = false;
  std::string version, cipher, group;
};

// A raw TLS client with the given limits.
Handshake rawHandshake(int port, int minVersion, int maxVersion, const char* ciphers, const char* groups) {
  // The certificate is not verified, as a client context does not ask for that by default, so no
  // CA is needed. ok is false for a failed connect as well as for a refused handshake.
  Handshake h;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);  // let the client offer old versions
  // Passing the same value as minimum and maximum pins the client to one version.
  SSL_CTX_set_min_proto_version(ctx, minVersion);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  if (ciphers) SSL_CTX_set_cipher_list(ctx, ciphers);
  if (groups) SSL_CTX_set1_groups_list(ctx, groups);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      h.ok = true;
      h.version = SSL_get_version(ssl);
      h.cipher = SSL_get_cipher_name(ssl);
      const char* g = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
      h.group = g ? g : "";
      // The 18 bytes are the 14 of the request line and two line ends; the blank line they form
      // lets the server stop reading and answer.
      SSL_write(ssl, "GET / HTTP/1.1\r\n\r\n", 18);
      char buf[512];
      while (SSL_read(ssl, buf, sizeof buf) > 0) {
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return h;
}

}  // namespace

TEST(TLSLocationsTest, HomeAndCertificateDirectory) {
  TempDir home;
  // The expected home when HOME is unset comes from the user database.
  std::string pwHome;
  if (passwd* pw = ::getpwuid(::getuid())) pwHome = pw->pw_dir;
  struct Case {
    std::string name;
    // No value means that the variable is unset, which is not the same as set to an empty string.
    std::optional<std::string> home;
    std::optional<std::string> certsPath;
    std::string wantCert, wantKey, wantCAs;
  };
  const std::string d = home.path();
  const std::vector<Case> cases = {
      {"home only", d, std::nullopt, d + "/.tessary/certs/public.crt", d + "/.tessary/certs/private.key",
       d + "/.tessary/certs/CAs"},
      {"certs path set", d, "/etc/x", "/etc/x/public.crt", "/etc/x/private.key", d + "/.tessary/certs/CAs"},
      {"no HOME", std::nullopt, std::nullopt, pwHome + "/.tessary/certs/public.crt",
       pwHome + "/.tessary/certs/private.key", pwHome + "/.tessary/certs/CAs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = inChild([&] {
      if (c.home) ::setenv("HOME", c.home->c_str(), 1);
      else ::unsetenv("HOME");
      if (c.certsPath) ::setenv("TESSARY_CERTS_PATH", c.certsPath->c_str(), 1);
      else ::unsetenv("TESSARY_CERTS_PATH");
      // HOME has to be set before this line, as the default directory is looked up here. Only the
      // certificate and key follow TESSARY_CERTS_PATH: with /etc/x they move there, while the CAs
      // stay under the home directory.
      transport::InitTLS(env::Get("TESSARY_CERTS_PATH", transport::GetDefaultCertsDir()));
      transport::InitTLS("/somewhere/else");  // later calls change nothing
      ::setenv("HOME", "/changed", 1);    // the home directory is looked up once
      auto [cert, key] = transport::GetCertificatePaths();
      return cert + "\n" + key + "\n" + transport::GetCAsDir();
    });
    EXPECT_EQ(got, c.wantCert + "\n" + c.wantKey + "\n" + c.wantCAs);
  }
}

// Only presence counts, and both files are needed; the one-letter contents are not PEM.
TEST(TLSLocationsTest, CertificatesExist) {
  TempDir dir;
  std::string cert = dir.write("public.crt", "c");
  std::string key = dir.write("private.key", "k");
  std::string missing = dir.path() + "/missing";
  EXPECT_TRUE(transport::CertificatesExist(cert, key));
  EXPECT_FALSE(transport::CertificatesExist(cert, missing));
  EXPECT_FALSE(transport::CertificatesExist(missing, key));
  EXPECT_FALSE(transport::CertificatesExist(missing, missing));
}

TEST(RootCAsTest, DirectoriesAndFiles) {
  TestPKI pki;
  const std::string caPem = certPem(pki.ca.get());
  const std::string leafPem = certPem(pki.leaf.get());
  const int base = systemRootCount();

  TempDir tmp;
  // A CA directory: one PEM, a text file, the same PEM again, a key, a
  // sub-directory; only the certificate counts, once.
  std::string caDir = tmp.path() + "/CAs";
  tmp.write("CAs/ca.pem", caPem);
  tmp.write("CAs/notes.txt", "just some text\n");
  tmp.write("CAs/copy.crt", "leading text\n" + caPem);
  tmp.write("CAs/key.pem", keyPem(pki.caKey.get()));
  tmp.write("CAs/sub/leaf.pem", leafPem);
  // A bundle counts each certificate in it, the leaf as well as the CA, hence 2. A leaf in a
  // sub-directory of CAs is not counted, as only the directory itself is scanned.
  std::string certFile = tmp.write("bundle.pem", caPem + leafPem);
  // The quotes in the name check that the error message escapes them.
  std::string textFile = tmp.write("say \"hi\".txt", "no certificates here\n");
  std::string emptyFile = tmp.write("empty.pem", "");

  struct Case {
    std::string path;
    int wantAdded;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {caDir, 1, ""},
      {tmp.path() + "/does-not-exist", 0, ""},
      {certFile, 2, ""},
      {textFile, 0,
       "cert: \"" + tmp.path() + "/say \\\"hi\\\".txt\" does not contain a valid X.509 PEM-encoded certificate"},
      {emptyFile, 0, "cert: \"" + emptyFile + "\" does not contain a valid X.509 PEM-encoded certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [pool, err] = transport::GetRootCAs(c.path);
    EXPECT_EQ(err.text(), c.wantErr);
    // The pool comes back even with an error.
    EXPECT_EQ(pool.count, base + c.wantAdded);
    // Each case that adds anything includes the CA, so its PEM must be in the pool exactly then.
    EXPECT_EQ(pool.pem.find(caPem) != std::string::npos, c.wantAdded >= 1);
  }
}

TEST(RootCAsTest, ListenerAndStoreTransportReportUnloadableCAs) {
  TestPKI pki;
  const int base = systemRootCount();
  TempDir home;
  // The CA location is a file without certificates.
  home.write(".tessary/certs/CAs", "not a certificate\n");
  std::string want = "cannot load certificates: cert: \"" + home.path() +
                     "/.tessary/certs/CAs\" does not contain a valid X.509 PEM-encoded certificate";
  std::string got = inChild([&] {
    ::setenv("HOME", home.path().c_str(), 1);
    auto cfg = transport::GetTLSConfig();
    auto tr = transport::PrepareSTSClientTransport(true);
    // The lines carry the listener's result, the store transport's result and whether the
    // listener's error is the expected kind.
    std::string out = cfg ? "ok" : cfg.error().text();
    out += "\n" + (tr ? std::string("ok") : tr.error().text());
    if (!cfg) out += cfg.error().is(transport::ErrCannotLoadCertificates()) ? "\nis" : "\nnot";
    return out;
  });
  EXPECT_EQ(got, want + "\n" + want + "\nis");

  // As a directory with one CA it loads.
  TempDir home2;
  home2.write(".tessary/certs/CAs/ca.pem", certPem(pki.ca.get()));
  got = inChild([&] {
    ::setenv("HOME", home2.path().c_str(), 1);
    auto cfg = transport::GetTLSConfig();
    auto tr = transport::PrepareSTSClientTransport(false);
    if (!cfg || !tr) return std::string("error");
    // Besides the count, both sides must hold the same PEM text, so the listener and the store
    // transport trust the same CAs.
    return std::to_string(cfg->clientCAs.count) + " " + ((*tr)->options().caPem == cfg->clientCAs.pem ? "same" : "diff");
  });
  EXPECT_EQ(got, std::to_string(base + 1) + " same");
}

TEST(TLSSettingsTest, ListenerAndStoreTransportTogether) {
  TestPKI pki;
  TempDir tmp;
  tmp.write("CAs/ca.pem", certPem(pki.ca.get()));
  auto [pool, err] = transport::GetRootCAs(tmp.path() + "/CAs");
  ASSERT_FALSE(err) << err.text();

  transport::TLSConfig cfg;
  cfg.clientCAs = pool;
  TLSServer server(pki, cfg);
  ASSERT_FALSE(server.applyError()) << server.applyError().text();
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";

  // The store transport trusts the pool's CA, and gives up on a store that
  // does not answer or stops sending.
  {
    auto opts = transport::STSClientTransportOptions(pool);
    EXPECT_EQ(opts.responseHeaderTimeout, transport::kDefaultStoreTimeout);
    EXPECT_EQ(opts.stallTimeout, transport::kDefaultStoreTimeout);
    EXPECT_EQ(transport::STSClientTransportOptions(pool, std::chrono::seconds(2)).stallTimeout, std::chrono::seconds(2));
    // A proxy set in the environment could otherwise take the request away from the local server.
    opts.proxyFromEnvironment = false;
    httpc::Transport t(opts);
    httpc::Request req;
    req.url = url;
    auto resp = t.roundTrip(std::move(req));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ((*resp)->status, 200);
    auto body = base::readAll((*resp)->body());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->substr(0, 7), "TLSv1.3");
  }
  // Without it, the server's certificate has an unknown authority.
  {
    httpc::TransportOptions opts;
    opts.proxyFromEnvironment = false;
    httpc::Transport t(opts);
    httpc::Request req;
    req.url = url;
    auto resp = t.roundTrip(std::move(req));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(httpc::isUnknownAuthorityError(resp.error())) << resp.error().text();
  }
  // TLS 1.2: the server's suite and curve order win over the client's.
  {
    // The client lists AES256-GCM and X25519 last, yet both must be chosen, which can only come
    // from the server's own order.
    Handshake h = rawHandshake(server.port(), TLS1_2_VERSION, TLS1_2_VERSION,
                               "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
                               "ECDHE-ECDSA-AES256-GCM-SHA384",
                               "P-384:P-256:X25519");
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.version, "TLSv1.2");
    EXPECT_EQ(h.cipher, "ECDHE-ECDSA-AES256-GCM-SHA384");
    EXPECT_EQ(h.group, "x25519");
  }
  // Suites outside the list are refused, and so is TLS 1.1.
  {
    // The transport that rejected the certificate may have raised this count already, so only the
    // difference is checked.
    int before = server.failedHandshakes();
    // This suite fits both TLS 1.2 and the server's ECDSA key, so a refusal comes from the suite
    // list.
    EXPECT_FALSE(rawHandshake(server.port(), TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", nullptr).ok);
    EXPECT_FALSE(rawHandshake(server.port(), TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", nullptr).ok);
    // The server counts on its own thread, maybe after the client has returned, so this waits up
    // to 100 times 10 ms, about a second.
    for (int i = 0; i < 100 && server.failedHandshakes() < before + 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.failedHandshakes(), before + 2);
  }
}
