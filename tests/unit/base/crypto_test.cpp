// Digests and HMACs against published vectors (FIPS 180, RFC 1321,
// RFC 4231), asked in an interleaved order from several threads at once:
// each thread reuses its contexts, so a key or state left over from the
// call before would show as a wrong value.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/crypto.h"
#include "base/strings.h"

namespace {

// Known-answer vectors for HMACs and plain digests sit in two constant tables that the tests
// share. One test checks each table in order and reports a mismatch by case, another compares a
// chosen run of HMAC-SHA256 calls with OpenSSL's one-shot function. The threaded test walks both
// tables as one ring through wrongValues, which counts mismatches instead of asserting, and the
// main thread judges the counts after joining. Expected values are lowercase hex, so raw results
// go through hexEncode first.
struct MacCase {
  const char* name;
  // Held as std::string because keys may be raw bytes. The 131-byte key exceeds the block of both
  // SHA-256 (64 bytes) and SHA-512 (128 bytes), so both take the path that hashes the key first.
  std::string key;
  std::string data;
  const char* sha256;
  const char* sha512;  // nullptr: not published for this case
};

const std::vector<MacCase>& macCases() {
  // A function-local static is initialised once even when several threads make the first call
  // together; afterwards it is only read, so no lock is needed.
  static const std::vector<MacCase> cases = {
      {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"RFC 4231 case 6 (key longer than a block)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"empty key, empty data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad", nullptr},
  };
  return cases;
}

struct DigestCase {
  std::string data;
  const char* sha256;
  const char* sha1;
  const char* md5;
};

const std::vector<DigestCase>& digestCases() {
  static const std::vector<DigestCase> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72"},
  };
  return cases;
}

// One pass over every vector; returns how many came out wrong.
int wrongValues(size_t start) {
  int wrong = 0;
  const auto& macs = macCases();
  const auto& digests = digestCases();
  for (size_t n = 0; n < macs.size() + digests.size(); ++n) {
    // The two tables form one ring of 4 + 2 = 6 entries. With start 5 the pass begins at i = 5,
    // the "abc" digest, then wraps to i = 0, the first HMAC case, so different starts give
    // different call orders while each entry is still visited once.
    const size_t i = (start + n) % (macs.size() + digests.size());
    if (i < macs.size()) {
      const auto& c = macs[i];
      if (base::hexEncode(base::hmacSha256(c.key, c.data)) != c.sha256) ++wrong;
      // The null test must come first: comparing a std::string with a null pointer is undefined.
      if (c.sha512 && base::hexEncode(base::hmacSha512(c.key, c.data)) != c.sha512) ++wrong;
    } else {
      const auto& c = digests[i - macs.size()];
      if (base::sha256Hex(c.data) != c.sha256) ++wrong;
      if (base::sha1Hex(c.data) != c.sha1) ++wrong;
      if (base::hexEncode(base::md5(c.data)) != c.md5) ++wrong;
    }
  }
  return wrong;
}

TEST(Crypto, PublishedVectors) {
  for (const auto& c : macCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::hexEncode(base::hmacSha256(c.key, c.data)), c.sha256);
    if (c.sha512) {
      EXPECT_EQ(base::hexEncode(base::hmacSha512(c.key, c.data)), c.sha512);
    }
  }
  for (const auto& c : digestCases()) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(base::sha256Hex(c.data), c.sha256);
    EXPECT_EQ(base::sha1Hex(c.data), c.sha1);
    EXPECT_EQ(base::hexEncode(base::md5(c.data)), c.md5);
    base::Sha256 incremental;
    // Feeding one byte at a time must equal hashing in one go. For empty data the loop makes no
    // update, so finish is checked on an untouched context.
    for (char ch : c.data) incremental.update(std::string_view(&ch, 1));
    EXPECT_EQ(base::hexEncode(incremental.finish()), c.sha256);
  }
}

// A key used again right after itself starts from the key's kept state;
// the answers must be those of a fresh context (OpenSSL's one-shot HMAC)
// whatever came before.
TEST(Crypto, AKeyUsedTwiceInARowGivesFreshAnswers) {
  auto reference = [](const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
    // The digest is binary and may hold zero bytes, so its length comes from len, 32 for SHA-256,
    // not from a terminator.
    return base::hexEncode(std::string_view(reinterpret_cast<char*>(out), len));
  };
  const std::string signing(32, '\x5a');
  // The order matters: the signing key repeats with long and empty data, then returns after
  // another key and after the empty key.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {signing, "first"}, {signing, "second, longer than one block of SHA-256: " + std::string(80, 'x')},
      {signing, ""},      {"other", "between"},
      {signing, "after another key"}, {signing, "after another key"},
      {"", ""},           {signing, "first"},
  };
  for (const auto& [key, data] : calls) EXPECT_EQ(base::hexEncode(base::hmacSha256(key, data)), reference(key, data));
}

TEST(Crypto, InterleavedOnManyThreads) {
  // One slot per thread, never resized while they run, so the unsynchronised increments touch
  // separate ints.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    // t is captured by value because the loop changes it; wrong is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 50; ++round) wrong[t] += wrongValues(t + round);
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
