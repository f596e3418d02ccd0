// The server over real loopback connections: keep-alive, streamed request
// bodies, buffered and streamed answers, HEAD, 100-continue, malformed
// requests and HTTPS.
// GCC 12 reports a false "maybe-uninitialized" inside Beast's parser when
// built with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/io.h"
#include "base/strings.h"
#include "web/server.h"

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using web::Request;
using web::ResponseWriter;

// A server on an ephemeral loopback port, serving on a thread of its own.
class RunningServer {
 public:
  explicit RunningServer(web::Handler h, std::optional<web::TLSOptions> tls = std::nullopt, web::Limits limits = {})
      : server_(std::move(h), limits) {
    listenErr_ = server_.listen("127.0.0.1", 0, std::move(tls));
    if (!listenErr_) thread_ = std::thread([this] { serveErr_ = server_.serve(); });
  }
  ~RunningServer() {
    server_.close();
    if (thread_.joinable()) thread_.join();
    // Connection threads are detached: let them finish (and free their TLS
    // state) before the test goes on or the process ends.
    for (int i = 0; i < 300 && server_.connections() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const base::Error& listenError() const { return listenErr_; }
  uint16_t port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  const base::Error& serveError() const { return serveErr_; }
  void close() {
    server_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  web::Server server_;
  std::thread thread_;
  base::Error listenErr_, serveErr_;
};

// A blocking HTTP/1.1 client connection.
template <class Stream>
struct ClientT {
  // Declared before the stream, which is built on it; members are initialised in this order and
  // destroyed in reverse.
  net::io_context ioc;
  Stream stream;
  // Keeps bytes that arrived beyond the answer just parsed, so the next read() finds the start of
  // a pipelined answer here.
  boost::beast::flat_buffer buf;

  template <class... Args>
  explicit ClientT(Args&&... args) : stream(ioc, std::forward<Args>(args)...) {}

  tcp::socket& socket() {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
      return stream;
    else
      return stream.next_layer();
  }
  void connect(uint16_t port) { socket().connect({net::ip::make_address("127.0.0.1"), port}); }
  // Connects from another loopback address (any of 127.0.0.0/8).
  void connectFrom(const char* source, uint16_t port) {
    socket().open(tcp::v4());
    socket().bind({net::ip::make_address(source), 0});
    connect(port);
  }
  void send(std::string_view raw) { net::write(stream, net::buffer(raw.data(), raw.size())); }
  http::response<http::string_body> read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    http::read(stream, buf, p);
    return p.release();
  }
  // Everything the server sends until it closes the connection, or what
  // came until `wait` passed ("<open>" is appended then).
  std::string readToClose(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::string out(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(socket().native_handle(), tmp, sizeof tmp, 0);
      if (n > 0) {
        out.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out += "<open>";
      return out;
    }
  }
  // True when the server closed the connection (end of stream).
  bool peerClosed() {
    boost::system::error_code ec;
    char c;
    if (buf.size() > 0) return false;
    stream.read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }
};
using Client = ClientT<tcp::socket>;

// Each field in extra must end with its own CRLF, since the blank line that ends the header is
// added right after it.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

TEST(ServerTest, KeepAliveServesRequestsOnOneConnection) {
  RunningServer srv([](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/plain");
    (void)w.write(r.method + " " + r.path + " q=" + r.query("q") + " from " + r.remoteAddr + " host " + r.host +
                  " " + r.version);
  });
  ASSERT_FALSE(srv.listenError()) << srv.listenError().text();
  Client c;
  c.connect(srv.port());
  auto local = c.socket().local_endpoint();
  // The server's view of the client's address must equal the client's own local end of the
  // connection.
  std::string from = "from 127.0.0.1:" + std::to_string(local.port());

  // The path and query are decoded differently: %20 becomes a space in the path, and the plus sign
  // becomes a space in the query value.
  c.send(get("/first%20one?q=a+b"));
  auto r1 = c.read();
  EXPECT_EQ(r1.result_int(), 200);
  EXPECT_EQ(r1.body(), "GET /first one q=a b " + from + " host test HTTP/1.1");
  EXPECT_EQ(r1[http::field::content_length], std::to_string(r1.body().size()));
  EXPECT_EQ(r1.count(http::field::transfer_encoding), 0u);
  EXPECT_FALSE(r1[http::field::date].empty());
  EXPECT_TRUE(r1.keep_alive());

  // Two pipelined requests on the same connection.
  c.send(get("/second") + get("/third", "Connection: close\r\n"));
  // Both answers may arrive in one network read; the client's buffer holds the second until the
  // next read().
  EXPECT_EQ(c.read().body(), "GET /second q= " + from + " host test HTTP/1.1");
  auto r3 = c.read();
  EXPECT_EQ(r3.body(), "GET /third q= " + from + " host test HTTP/1.1");
  EXPECT_FALSE(r3.keep_alive());
  // The close asked for in the third request must really happen, not just be announced in the
  // answer.
  EXPECT_TRUE(c.peerClosed());
}

TEST(ServerTest, HeadSendsHeadersOnly) {
  RunningServer srv([](ResponseWriter& w, Request&) { (void)w.write("hello"); });
  ASSERT_FALSE(srv.listenError());
  Client c;
  c.connect(srv.port());
  c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n");
  // The handler writes its body for HEAD as well, so it is the server that must hold it back.
  auto head = c.read(true);
  EXPECT_EQ(head.result_int(), 200);
  // The length a GET would have, that of "hello", although no body follows.
  EXPECT_EQ(head[http::field::content_length], "5");
  // The next answer on the connection starts right after the headers.
  c.send(get("/"));
  // Had the body been sent after the HEAD answer, the parser would meet "hello" where it expects a
  // status line and throw.
  EXPECT_EQ(c.read().body(), "hello");
}

TEST(ServerTest, StreamsLargeChunkedUploadIncrementally) {
  // 50 MiB in pieces of 64 KiB makes 800 chunks.
  constexpr size_t kTotal = 50u << 20, kChunk = 64u << 10;
  std::promise<void> firstRead;
  // Atomic because the handler runs on a connection thread while the test reads the value on its
  // own.
  std::atomic<size_t> largestRead{0};
  RunningServer srv([&](ResponseWriter& w, Request& r) {
    // A chunked request does not say its length in advance, and -1 stands for that.
    EXPECT_EQ(r.contentLength, -1);
    base::Sha256 sha;
    std::string buf(256 << 10, '\0');
    size_t total = 0;
    bool first = true;
    for (;;) {
      // A read gives an error, 0 at the end of the body, or the number of bytes put into the
      // buffer, which may be fewer than asked for.
      auto n = r.body->read(buf.data(), buf.size());
      if (!n) {
        w.writeHeader(400);
        (void)w.write(n.error().text());
        return;
      }
      if (*n == 0) break;
      // Set once only: a second set_value on the same promise throws.
      if (first) firstRead.set_value();
      first = false;
      largestRead = std::max<size_t>(largestRead, *n);
      sha.update(std::string_view(buf.data(), *n));
      total += *n;
    }
    (void)w.write(std::to_string(total) + " " + base::hexEncode(sha.finish()));
  });
  ASSERT_FALSE(srv.listenError());

  std::string chunk(kChunk, '\0');
  base::Sha256 want;
  // Writes the next chunk and adds it to the expected hash, so it must run once per chunk, in
  // sending order. Chunk 0 starts with bytes 0, 7, 14 and chunk 1 with 31, 38, 45, so swapping
  // these neighbours changes the hash.
  auto fill = [&](size_t index) {
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<char>((index * 31 + i * 7) & 0xFF);
    want.update(chunk);
  };
  auto chunkFrame = [&] {
    char size[16];
    // Chunk sizes are written in hexadecimal: 65536 gives "10000".
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    return size + chunk + "\r\n";
  };
  Client c;
  c.connect(srv.port());
  fill(0);
  c.send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkFrame());
  // The handler sees the first bytes while the rest is not even sent.
  ASSERT_EQ(firstRead.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Starts at 1 because chunk 0 went out with the header.
  for (size_t i = 1; i < kTotal / kChunk; ++i) {
    fill(i);
    c.send(chunkFrame());
  }
  // A chunk of size zero ends the body; without it the handler's last read would keep waiting.
  c.send("0\r\n\r\n");
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), std::to_string(kTotal) + " " + base::hexEncode(want.finish()));
  EXPECT_LE(largestRead.load(), 256u << 10);
}

TEST(ServerTest, LargeAnswersStream) {
  constexpr size_t kPiece = 3000, kPieces = 100;  // 300 kB, beyond the response buffer
  RunningServer srv([&](ResponseWriter& w, Request& r) {
    // Only /sized declares its length, 300000 bytes; the other path leaves the server to choose
    // the framing, which must then be chunked.
    if (r.path == "/sized") w.header().set("Content-Length", std::to_string(kPiece * kPieces));
    // Each piece repeats one letter, so a lost or misplaced piece shows up in the comparison.
    for (size_t i = 0; i < kPieces; ++i) (void)w.write(std::string(kPiece, static_cast<char>('a' + i % 26)));
  });
  ASSERT_FALSE(srv.listenError());
  std::string want;
  for (size_t i = 0; i < kPieces; ++i) want += std::string(kPiece, static_cast<char>('a' + i % 26));

  Client c;
  c.connect(srv.port());
  c.send(get("/chunked"));
  auto chunked = c.read();
  EXPECT_EQ(chunked[http::field::transfer_encoding], "chunked");
  EXPECT_EQ(chunked.count(http::field::content_length), 0u);
  EXPECT_EQ(chunked.body(), want);

  // Reuses the connection, which works only if the chunked answer before it was properly ended.
  c.send(get("/sized"));
  auto sized = c.read();
  EXPECT_EQ(sized[http::field::content_length], std::to_string(want.size()));
  EXPECT_EQ(sized.count(http::field::transfer_encoding), 0u);
  EXPECT_EQ(sized.body(), want);
  EXPECT_TRUE(sized.keep_alive());
}

TEST(ServerTest, UnreadBodiesAreDrainedOrCloseTheConnection) {
  RunningServer srv([](ResponseWriter& w, Request& r) {
    // The handler answers without touching the body, leaving its bytes to the server.
    w.writeHeader(401);
    (void)w.write(r.path);
  });
  ASSERT_FALSE(srv.listenError());

  Client small;
  small.connect(srv.port());
  small.send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'));
  auto r1 = small.read();
  EXPECT_EQ(r1.result_int(), 401);
  EXPECT_TRUE(r1.keep_alive());
  // The 1000 bytes must have been skipped by now, or the server would parse the x's as the start
  // of this request.
  small.send(get("/next"));
  EXPECT_EQ(small.read().body(), "/next");

  Client big;
  big.connect(srv.port());
  const size_t kBig = 8u << 20;
  big.send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBig) + "\r\n\r\n");
  // Writes from a second thread, because the server may stop reading before all 8 MiB are sent; a
  // blocked write on the test's thread would then keep it from reading the answer.
  std::thread writer([&] {
    // Takes the write error when the server closes. An exception that left this thread would end
    // the process.
    boost::system::error_code ec;
    std::string block(64 << 10, 'y');
    for (size_t sent = 0; sent < kBig && !ec; sent += block.size()) net::write(big.stream, net::buffer(block), ec);
  });
  auto r2 = big.read();
  EXPECT_EQ(r2.result_int(), 401);
  EXPECT_EQ(r2.body(), "/big");
  EXPECT_FALSE(r2.keep_alive());
  big.socket().shutdown(tcp::socket::shutdown_receive);
  // The writer uses big's stream, so it must finish before big is destroyed. It stops after 128
  // blocks of 64 KiB or at the first error.
  writer.join();
}

TEST(ServerTest, ContinueIsSentWhenTheHandlerReads) {
  RunningServer srv([](ResponseWriter& w, Request& r) {
    auto body = base::readAll(*r.body);
    (void)w.write(body ? *body : body.error().text());
  });
  ASSERT_FALSE(srv.listenError());
  Client c;
  c.connect(srv.port());
  // Sends the header alone. The body waits for the interim answer, so a server that never sent one
  // would leave both sides waiting.
  c.send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string interim;
  // n counts up to and including the blank line, but the string may hold more, since read_until
  // takes whatever the socket delivers.
  size_t n = net::read_until(c.stream, net::dynamic_buffer(interim), "\r\n\r\n");
  EXPECT_EQ(interim.substr(0, n), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  // Anything read past the interim answer belongs to the final one.
  c.buf.commit(net::buffer_copy(c.buf.prepare(interim.size() - n), net::buffer(interim.data() + n, interim.size() - n)));
  EXPECT_EQ(c.read().body(), "hello");
}

TEST(ServerTest, MalformedRequestsAreRefused) {
  std::atomic<int> calls{0};
  RunningServer srv([&](ResponseWriter&, Request&) { ++calls; });
  ASSERT_FALSE(srv.listenError());
  // In order: a broken percent escape, an HTTP/1.1 request without Host, an expectation other than
  // 100-continue, and a line that is no request at all.
  for (const char* raw : {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: t\r\nExpect: something\r\n\r\n", "NOT A REQUEST\r\n\r\n"}) {
    Client c;
    c.connect(srv.port());
    c.send(raw);
    auto res = c.read();
    EXPECT_GE(res.result_int(), 400) << raw;
    // After a request that could not be understood the server does not reuse the connection.
    EXPECT_FALSE(res.keep_alive()) << raw;
  }
  EXPECT_EQ(calls, 0);
}

TEST(ServerTest, ListenerFailuresAreErrors) {
  RunningServer first([](ResponseWriter&, Request&) {});
  ASSERT_FALSE(first.listenError());
  web::Server second([](ResponseWriter&, Request&) {});
  // The first server still holds this port, so binding it again must fail and be returned as an
  // error that names the step.
  base::Error err = second.listen("127.0.0.1", first.port());
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("bind"), std::string::npos) << err.text();

  web::Server tls([](ResponseWriter&, Request&) {});
  // Port 0 rules out a conflict over the port, so the error comes from the missing files, and it
  // comes at listen time, not at the first handshake.
  err = tls.listen("127.0.0.1", 0, web::TLSOptions{"/nonexistent/public.crt", "/nonexistent/private.key", nullptr});
  EXPECT_TRUE(err);

  first.close();
  // close() has joined the serving thread, so its result can be read. A deliberate close is
  // reported as errServerClosed, which callers can tell from a real failure.
  EXPECT_TRUE(first.serveError().is(web::errServerClosed()));
}

// A self-signed P-256 certificate and key for localhost, as PEM files.
struct KeyPair {
  std::filesystem::path dir, cert, key;
  KeyPair() {
    // Six random bytes, 12 hex digits, keep the directories of tests running at the same time
    // apart.
    dir = std::filesystem::temp_directory_path() / ("web-tls-" + base::hexEncode(base::randomBytes(6)));
    std::filesystem::create_directories(dir);
    cert = dir / "public.crt";
    key = dir / "private.key";
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means an X.509 v3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour before now until an hour after it; the offsets are in seconds.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(x, name);
    // The signature covers the fields set above, so signing has to come after all of them.
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    // With no cipher given the key is written unencrypted, so loading it needs no passphrase.
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  // Deletes the files. The tests declare the pair before the server, so the server is destroyed
  // first.
  ~KeyPair() { std::filesystem::remove_all(dir); }
};

// A kept-open connection idle for longer than a second gives back its
// buffer and the stack its last request used: the next requests (one
// arriving in pieces, two pipelined, over TCP and TLS) are served as
// before, also after a handler that used a deep stack.
TEST(ServerTest, ConnectionsIdleForAWhileServeTheirNextRequests) {
  auto handler = [](ResponseWriter& w, Request& r) {
    if (r.path == "/deep") {
      volatile char frame[200 * 1024];
      for (size_t i = 0; i < sizeof frame; i += 512) frame[i] = static_cast<char>(i >> 9);
      long sum = 0;
      for (size_t i = 0; i < sizeof frame; i += 512) sum += frame[i];
      (void)w.write("deep " + std::to_string(sum));
      return;
    }
    (void)w.write("at " + r.path);
  };
  const std::string deepSum = [] {
    long sum = 0;
    for (size_t i = 0; i < 200 * 1024; i += 512) sum += static_cast<char>(i >> 9);
    return "deep " + std::to_string(sum);
  }();
  auto exercise = [&](auto& c) {
    c.send(get("/deep"));
    EXPECT_EQ(c.read().body(), deepSum);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    c.send(get("/after-idle"));
    EXPECT_EQ(c.read().body(), "at /after-idle");
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const std::string pieces = get("/in-pieces");
    c.send(pieces.substr(0, 7));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(pieces.substr(7));
    EXPECT_EQ(c.read().body(), "at /in-pieces");
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    c.send(get("/one") + get("/deep") + get("/two"));
    EXPECT_EQ(c.read().body(), "at /one");
    EXPECT_EQ(c.read().body(), deepSum);
    EXPECT_EQ(c.read().body(), "at /two");
  };
  {
    RunningServer srv(handler);
    ASSERT_FALSE(srv.listenError()) << srv.listenError().text();
    Client c;
    c.connect(srv.port());
    exercise(c);
  }
  KeyPair pair;
  RunningServer srv(handler, web::TLSOptions{pair.cert.string(), pair.key.string(), nullptr});
  ASSERT_FALSE(srv.listenError()) << srv.listenError().text();
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.set_verify_mode(net::ssl::verify_none);
  ClientT<net::ssl::stream<tcp::socket>> c(ctx);
  c.connect(srv.port());
  boost::system::error_code ec;
  c.stream.handshake(net::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  exercise(c);

  // Two TLS records in one segment: the second waits in the TLS layer,
  // undecrypted, where the socket no longer shows it; it must still be
  // served (with a read, not a wait on the socket), first request or next.
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the connection's first requests" : "after an idle second");
    ClientT<net::ssl::stream<tcp::socket>> tls(ctx);
    tls.connect(srv.port());
    tls.stream.handshake(net::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (!first) {
      tls.send(get("/warm"));
      EXPECT_EQ(tls.read().body(), "at /warm");
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    }
    int on = 1;
    ::setsockopt(tls.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    tls.send(get("/record-one"));
    tls.send(get("/record-two"));
    on = 0;
    ::setsockopt(tls.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    // Read on a thread of its own, so that a server that never answers
    // fails the test instead of hanging it.
    auto answers = std::async(std::launch::async, [&] {
      std::string one = tls.read().body();
      return one + " | " + tls.read().body();
    });
    if (answers.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the second request was not answered";
      ::shutdown(tls.socket().native_handle(), SHUT_RDWR);
    }
    try {
      EXPECT_EQ(answers.get(), "at /record-one | at /record-two");
    } catch (const std::exception&) {
    }
  }
}

TEST(ServerTest, ServesHTTPSWithTLS12And13Only) {
  KeyPair pair;
  // Called with the server's own SSL_CTX; returning an empty error lets listen go on.
  web::TLSOptions opts{pair.cert.string(), pair.key.string(), [](SSL_CTX* ctx) {
                         SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
                         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
                         return base::Error();
                       }};
  RunningServer srv([](ResponseWriter& w, Request& r) { (void)w.write(std::string("tls=") + (r.tls ? "1" : "0")); },
                    opts);
  ASSERT_FALSE(srv.listenError()) << srv.listenError().text();

  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION, TLS1_1_VERSION}) {
    net::ssl::context ctx(net::ssl::context::tls_client);
    // The certificate is self-signed, so a client that checked the chain would refuse it before
    // the version mattered.
    ctx.set_verify_mode(net::ssl::verify_none);
    // Minimum and maximum are equal, so the client offers exactly one version per round.
    SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
    if (version == TLS1_1_VERSION) {
      // Let this client really offer the old version, so the refusal comes
      // from the server.
      SSL_CTX_set_security_level(ctx.native_handle(), 0);
      SSL_CTX_set_cipher_list(ctx.native_handle(), "DEFAULT:@SECLEVEL=0");
    }
    ClientT<net::ssl::stream<tcp::socket>> c(ctx);
    c.connect(srv.port());
    boost::system::error_code ec;
    c.stream.handshake(net::ssl::stream_base::client, ec);
    if (version == TLS1_1_VERSION) {
      ASSERT_TRUE(ec);
      // The text must name the protocol version, so that a handshake failing for some other reason
      // does not pass as a refusal of TLS 1.1.
      EXPECT_NE(ec.message().find("protocol version"), std::string::npos) << ec.message();
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(SSL_version(c.stream.native_handle()), version);
    c.send(get("/"));
    auto res = c.read();
    EXPECT_EQ(res.body(), "tls=1");
    // Keep-alive has to work over TLS as well, so a second request uses the same session.
    c.send(get("/again"));
    EXPECT_EQ(c.read().body(), "tls=1");
  }
}

// Requests refused before any handler runs, on a connection of their own;
// the server goes on serving afterwards.
TEST(ServerTest, OversizedAndUnsafeRequestsAreRefused) {
  std::atomic<int> calls{0};
  RunningServer srv([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.write("ok");
  });
  ASSERT_FALSE(srv.listenError());
  // Ends in the middle of the Content-Length field; the cases append the number and the blank
  // line.
  const std::string post = "POST /api/repos/create HTTP/1.1\r\nHost: t\r\nContent-Length: ";
  // The lengths sit at the edges of 64-bit integers: 2^63 is one more than a signed one can hold,
  // and 2^64-1 is the largest unsigned value.
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      // One field of 64 KiB used to end the process (std::length_error).
      {"64 KiB header field", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"1 MiB of header fields", "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
      {"1 MB target", "GET /" + std::string(1 << 20, 'r') + "%0A HTTP/1.1\r\nHost: t\r\n\r\n", 414},
      {"newline in the path", "GET /a/resolve/b%0A HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"NUL in the path", "GET /a%00b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      // These got no answer at all: the length wrapped around, or the
      // server waited for a body that never came.
      {"length 2^64-1", post + "18446744073709551615\r\n\r\n", 400},
      {"length 2^63", post + "9223372036854775808\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    Client client;
    client.connect(srv.port());
    // Collected but not checked: a write cut short by an early refusal is fine as long as the
    // answer arrives.
    boost::system::error_code ec;
    net::write(client.stream, net::buffer(c.raw), ec);  // the server may refuse before reading it all
    std::string answer = client.readToClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.name << ": " << answer.substr(0, 80);
    // The mark would mean the server answered but kept the connection open.
    EXPECT_EQ(answer.find("<open>"), std::string::npos) << c.name;
  }
  EXPECT_EQ(calls, 0);
  Client after;
  after.connect(srv.port());
  after.send(get("/"));
  EXPECT_EQ(after.read().body(), "ok");
}

// Framing that a proxy in front could read differently (request
// smuggling): refused, and the connection closed before the body's bytes
// could run as a request of their own.
TEST(ServerTest, AmbiguousFramingIsRefused) {
  // Guards the list, which handlers append to from connection threads.
  std::mutex mu;
  std::vector<std::string> seen;
  RunningServer srv([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      seen.push_back(r.path);
    }
    (void)w.write("ok");
  });
  ASSERT_FALSE(srv.listenError());
  // A complete request in itself. A server that took the body to end at the first blank line would
  // run it and record /smuggled.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  // Puts the hidden request where the body begins, right after the given framing fields.
  auto post = [&](const std::string& fields) {
    return "POST / HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + smuggled;
  };
  // In the case with both fields the length is exactly that of the hidden request, 35 bytes, so
  // going by the length and going by the encoding give different ends. "gzip, chunked" expects 501
  // instead of 400: the final chunked marks a clear end, but the gzip coding is not supported.
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {post("Transfer-Encoding: gzip\r\n"), 400},
      {post("Transfer-Encoding: identity\r\n"), 400},
      {post("Transfer-Encoding: xchunked\r\n"), 400},
      {post("Transfer-Encoding: chunked, gzip\r\n"), 400},
      {post("Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n"), 400},
      {post("Transfer-Encoding: chunked, chunked\r\n"), 400},
      {post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {post("Transfer-Encoding: gzip, chunked\r\n"), 501},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled, 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + smuggled, 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer a\r\nauthorization: Bearer b\r\n\r\n" + smuggled, 400},
  };
  for (const auto& c : cases) {
    Client client;
    client.connect(srv.port());
    client.send(c.raw);
    std::string answer = client.readToClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.raw << "\n" << answer;
    // The search starts at 8, just past the "HTTP/1.1" that opens the answer, so a hit is a second
    // status line.
    EXPECT_EQ(answer.find("HTTP/1.1", 8), std::string::npos) << "a second answer: " << answer;
  }
  std::lock_guard lk(mu);
  EXPECT_TRUE(seen.empty()) << seen.front();
}

// The threads of this process now.
long threadCount() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long n = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "Threads: %ld", &n) == 1) break;
  std::fclose(f);
  return n;
}

// Waits (up to five seconds) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Plain connections that wait more than a second for a request (their
// next or their first) hold no thread: a hundred of them cost no thread
// each, stay counted as open, and are each served again on the same
// connection, pipelined requests and requests sent in pieces included.
// Those whose peer closes are counted out; those whose wait passes its
// timeout are closed without a word.
TEST(ServerTest, IdleConnectionsWaitWithoutAThread) {
  web::Limits limits;
  limits.idleTimeout = std::chrono::milliseconds(4000);
  limits.headerTimeout = std::chrono::milliseconds(4000);
  RunningServer srv([](ResponseWriter& w, Request& r) { (void)w.write("at " + r.path); }, std::nullopt, limits);
  ASSERT_FALSE(srv.listenError());
  const long before = threadCount();
  constexpr int kIdle = 100;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kIdle; ++i) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->connect(srv.port());
    if (i % 2 == 0) {  // half of them before their first request
      clients.back()->send(get("/first"));
      EXPECT_EQ(clients.back()->read().body(), "at /first");
    }
  }
  EXPECT_TRUE(eventually([&] { return srv.connections() == kIdle; })) << srv.connections();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_TRUE(eventually([&] { return threadCount() < before + 10; })) << threadCount() << " threads, " << before
                                                                       << " before";
  EXPECT_EQ(srv.connections(), kIdle);
  for (int i = 0; i < kIdle; ++i) {
    auto& c = *clients[static_cast<size_t>(i)];
    try {
      if (i % 3 == 0) {
        c.send(get("/one") + get("/two"));
        EXPECT_EQ(c.read().body(), "at /one");
        EXPECT_EQ(c.read().body(), "at /two");
      } else {
        const std::string req = get("/pieces");
        c.send(req.substr(0, 5));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        c.send(req.substr(5));
        EXPECT_EQ(c.read().body(), "at /pieces");
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "connection " << i << ": " << e.what();
    }
  }
  // Idle again: the peers of half of them close; the other half pass their
  // idle timeout and are closed by the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  for (int i = 0; i < kIdle; i += 2) clients[static_cast<size_t>(i)].reset();
  EXPECT_TRUE(eventually([&] { return srv.connections() == kIdle / 2; })) << srv.connections();
  for (int i = 1; i < kIdle; i += 2) EXPECT_EQ(clients[static_cast<size_t>(i)]->readToClose(), "") << i;
  EXPECT_TRUE(eventually([&] { return srv.connections() == 0; })) << srv.connections();
  // A new connection that never sends a request is closed at its header
  // timeout, waiting or not.
  Client silent;
  silent.connect(srv.port());
  EXPECT_EQ(silent.readToClose(), "");
}

// The timeouts cut clients that stop, never one that keeps moving.
TEST(ServerTest, StalledClientsAreCutSlowOnesServed) {
  web::Limits limits;
  limits.headerTimeout = std::chrono::milliseconds(800);
  limits.idleTimeout = std::chrono::milliseconds(800);
  limits.bodyTimeout = std::chrono::milliseconds(800);
  RunningServer srv(
      [](ResponseWriter& w, Request& r) {
        // Reads the whole body, so a body timeout reaches the handler as an error, which it passes
        // on in the answer.
        auto body = base::readAll(*r.body);
        (void)w.write(body ? "got " + *body : "error: " + body.error().text());
      },
      std::nullopt, limits);
  ASSERT_FALSE(srv.listenError());
  using std::chrono::milliseconds;

  // A header that never ends, and a connection that never sends one.
  for (const char* start : {"GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ", ""}) {
    Client c;
    c.connect(srv.port());
    if (*start) c.send(start);
    // Both are cut without a single byte of answer. The default wait of 5 seconds is far above the
    // 800 ms limit, so a missing cut would show as "<open>".
    EXPECT_EQ(c.readToClose(), "") << start;
  }
  // A kept-open connection left idle.
  {
    Client c;
    c.connect(srv.port());
    c.send(get("/"));
    // Nothing follows "got " because a GET without a body reads as empty, not as an error.
    EXPECT_EQ(c.read().body(), "got ");
    EXPECT_EQ(c.readToClose(), "");
  }
  // A body that stops half-way: the handler's read fails.
  {
    Client c;
    c.connect(srv.port());
    // Promises 10 bytes and sends 3.
    c.send("PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
    auto res = c.read();
    EXPECT_NE(res.body().find("timed out"), std::string::npos) << res.body();
  }
  // A body that trickles for three times the timeout, a byte at a time.
  {
    Client c;
    c.connect(srv.port());
    c.send("PUT / HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n");
    // Eight bytes 300 ms apart take 2.4 s in all, yet each gap is well under 800 ms, so the limit
    // has to count from the last progress and not from the start of the body.
    for (char ch : std::string("trickles")) {
      std::this_thread::sleep_for(milliseconds(300));
      c.send(std::string(1, ch));
    }
    EXPECT_EQ(c.read().body(), "got trickles");
  }
}

// Beyond the connection limit new clients are refused with 503 (logged
// once), and slow clients holding the slots are cut by the header timeout,
// after which the server serves again.
TEST(ServerTest, ConnectionLimitRefusesThenRecovers) {
  web::Limits limits;
  limits.maxConnections = 3;
  limits.headerTimeout = std::chrono::milliseconds(1500);
  RunningServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, std::nullopt, limits);
  ASSERT_FALSE(srv.listenError());

  // Capturing starts before the first refusal, since the log lines are checked at the end.
  testing::internal::CaptureStdout();
  // Held by pointer because a client owns an io_context, which can be neither copied nor moved.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>());
    slow.back()->connect(srv.port());
    slow.back()->send("GET / HTTP/1.1\r\nHost: t\r\n");  // never finished
  }
  // Gives the server time to accept all three before the extra clients come, while staying well
  // inside the 1500 ms after which they are cut.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 4; ++i) {
    Client extra;
    extra.connect(srv.port());
    extra.send(get("/"));
    std::string answer = extra.readToClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  }
  // The slow ones are cut; the slots are free again.
  for (auto& c : slow) EXPECT_EQ(c->readToClose(), "");
  std::string answer;
  // A slot may come free slightly after its client sees the close, so this tries up to 20 times,
  // 100 ms apart.
  for (int attempt = 0; attempt < 20 && !answer.ends_with("ok"); ++attempt) {
    Client c;
    c.connect(srv.port());
    // Asks for a close so that readToClose returns right after the answer instead of waiting for
    // the idle timeout.
    c.send(get("/", "Connection: close\r\n"));
    answer = c.readToClose();
    if (!answer.ends_with("ok")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answer.ends_with("ok")) << answer;
  std::string log = testing::internal::GetCapturedStdout();
  size_t first = log.find("refusing new ones with 503");
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from one past the first hit finds a repeat: four refusals must give a single line.
  EXPECT_EQ(log.find("refusing new ones with 503", first + 1), std::string::npos) << log;
  // The count covers the four extra clients, and the limit is the maxConnections set above.
  EXPECT_NE(log.find("4 refused at the limit of 3"), std::string::npos) << log;
}

// One address cannot take every connection: beyond its own limit its new
// connections are refused with 503 and Retry-After (logged once), while
// another address is still served; once its connections close it is
// served again.
TEST(ServerTest, PerAddressLimitLeavesRoomForOtherClients) {
  web::Limits limits;
  limits.maxConnections = 16;
  limits.maxConnectionsPerAddress = 3;
  RunningServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); }, std::nullopt, limits);
  ASSERT_FALSE(srv.listenError());

  testing::internal::CaptureStdout();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Client>());
    idle.back()->connect(srv.port());
  }
  for (int i = 0; i < 2; ++i) {
    Client extra;
    extra.connect(srv.port());
    extra.send(get("/"));
    std::string answer = extra.readToClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
  }
  Client other;
  other.connectFrom("127.0.0.2", srv.port());
  other.send(get("/", "Connection: close\r\n"));
  EXPECT_TRUE(other.readToClose().ends_with("ok"));

  idle.clear();
  // Counted out before the next connection comes, so that it is admitted
  // at once (else its refusal is counted too).
  EXPECT_TRUE(eventually([&] { return srv.connections() == 0; })) << srv.connections();
  std::string answer;
  for (int attempt = 0; attempt < 20 && !answer.ends_with("ok"); ++attempt) {
    Client c;
    c.connect(srv.port());
    c.send(get("/", "Connection: close\r\n"));
    answer = c.readToClose();
    if (!answer.ends_with("ok")) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(answer.ends_with("ok")) << answer;
  std::string log = testing::internal::GetCapturedStdout();
  size_t first = log.find("connections open from 127.0.0.1");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("connections open from 127.0.0.1", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("from 127.0.0.1 again (2 refused at its limit of 3)"), std::string::npos) << log;
}

// The request's context is cancelled when the client goes away while the
// handler runs, so the handler's store calls can stop.
TEST(ServerTest, RequestContextEndsWhenTheClientLeaves) {
  // Both promises are declared before the server, so they outlive the handler that sets them.
  std::promise<base::Error> ended;
  std::promise<void> started;
  RunningServer srv([&](ResponseWriter& w, Request& r) {
    started.set_value();
    // Returns early once the context is cancelled. If it were not, the full 20 seconds would run
    // past the 5 the test allows.
    r.ctx.sleepFor(std::chrono::seconds(20));
    ended.set_value(r.ctx.err());
    (void)w.write("late");
  });
  ASSERT_FALSE(srv.listenError());
  {
    Client c;
    c.connect(srv.port());
    c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi");
    // Waits until the handler is running, so that the close below happens during its work and not
    // before it.
    ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }  // the client closes its connection
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(result.get().is(base::errCanceled()));
}

// An exception from the handler, or from Beast's field container with the
// header limit raised past 64 KiB, ends that connection only.
TEST(ServerTest, ExceptionsEndOnlyTheirConnection) {
  web::Limits limits;
  // 1 MiB lets the 70000-byte field past the server's own limit, so that it reaches Beast's
  // container.
  limits.maxHeaderBytes = 1 << 20;
  RunningServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/throw") throw std::runtime_error("boom");
        (void)w.write("ok");
      },
      std::nullopt, limits);
  ASSERT_FALSE(srv.listenError());
  for (const std::string& raw : {get("/throw"), "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"}) {
    Client c;
    c.connect(srv.port());
    c.send(raw);
    std::string answer = c.readToClose();
    // Either outcome is accepted: a close without an answer, or a 431 if the field is refused in
    // the ordinary way.
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 60);
  }
  // A new connection gets its answer, which shows the process and its listener outlived both
  // failures.
  Client after;
  after.connect(srv.port());
  after.send(get("/"));
  EXPECT_EQ(after.read().body(), "ok");
}

// A TLS client that connects and never finishes its handshake is cut by
// the header timeout, and no error is logged for it.
TEST(ServerTest, StalledTLSHandshakeIsCut) {
  KeyPair pair;
  web::Limits limits;
  limits.headerTimeout = std::chrono::milliseconds(800);
  RunningServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); },
                    web::TLSOptions{pair.cert.string(), pair.key.string(), nullptr}, limits);
  ASSERT_FALSE(srv.listenError()) << srv.listenError().text();
  testing::internal::CaptureStdout();
  // A plain TCP client on the TLS port, so nothing on this side carries the handshake any further.
  Client c;
  c.connect(srv.port());
  // A TLS record header takes 5 bytes, so with 3 the server can only wait for more.
  c.send(std::string("\x16\x03\x01", 3));  // the start of a ClientHello, and no more
  EXPECT_EQ(c.readToClose(), "");
  std::string log = testing::internal::GetCapturedStdout();
  // Connections that never finish are ordinary on an open port, so the cut must leave no handshake
  // line in the log.
  EXPECT_EQ(log.find("handshake"), std::string::npos) << log;
}

}  // namespace
