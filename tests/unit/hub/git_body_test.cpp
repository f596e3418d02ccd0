// What git's routes read of a request before the protocol: gzip-compressed
// bodies inflated with a bound (git compresses negotiations over 1 KiB),
// and the protocol version asked in Git-Protocol.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/io.h"
#include "hub/git_http.h"
#include "web/testing.h"

namespace {

// Compresses in a single call, so the output buffer must be large enough from the start. The input
// length is cast to uInt, which limits data to what that type can hold.
std::string gzipOf(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END means that everything was written; another result would leave a cut stream.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // avail_out is the unused tail, which would otherwise follow the stream as zero bytes.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Making the reader reports no error; a bad or oversized stream shows while it is read. src is
// declared first so that it outlives the reader.
base::Result<std::string> gunzip(const std::string& body, uint64_t limit) {
  base::StringReader src(body);
  auto reader = hub::gunzipReader(src, limit);
  return base::readAll(*reader);
}

TEST(GitRequestBody, GzipInflatesWithinItsBound) {
  const std::string text = std::string(100000, 'h') + "have 0123\n";
  auto got = gunzip(gzipOf(text), 1 << 20);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, text);

  // A small body that inflates past the bound (a zip bomb) stops there.
  const std::string bomb = gzipOf(std::string(64 << 20, '\0'));
  // The compressed input is far below the 1 MiB limit, so the refusal must come from counting
  // inflated bytes.
  ASSERT_LT(bomb.size(), 100000u);
  auto big = gunzip(bomb, 1 << 20);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code(), base::Code::kTooLarge);

  std::string corrupt = gzipOf(text);
  // An xor with a nonzero value always changes the byte.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  for (const std::string& bad : {std::string("plain text, not gzip"), corrupt, gzipOf(text).substr(0, 40)}) {
    auto r = gunzip(bad, 1 << 20);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), base::Code::kInvalidArgument) << r.error().text();
  }
}

TEST(GitRequestBody, ProtocolVersionFromGitProtocol) {
  struct Case {
    std::vector<std::string> values;
    bool v2;
  };
  // A version=2 item counts among others split by colons or in a repeated header, but it must
  // match whole: version=20 does not.
  const Case cases[] = {{{}, false},
                        {{"version=2"}, true},
                        {{"version=1"}, false},
                        {{"object-format=sha1:version=2"}, true},
                        {{"version=0", "version=2"}, true},
                        {{"version=20"}, false}};
  for (const auto& c : cases) {
    web::Request r = web::newTestRequest("POST", "/o/n.git/git-upload-pack");
    for (const auto& v : c.values) r.headers.add("Git-Protocol", v);
    EXPECT_EQ(hub::wantsProtocolV2(r), c.v2) << (c.values.empty() ? "" : c.values.front());
  }
}

}  // namespace
