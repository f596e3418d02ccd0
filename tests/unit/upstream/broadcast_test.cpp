// The bytes of one copy handed to the clients that wait for them: late
// readers from byte 0, the copy's outcome at the end, and no reader told
// the file is whole unless every byte arrived.
#include <gtest/gtest.h>

#include <thread>

#include "upstream/broadcast.h"

namespace {

std::string drain(upstream::Broadcast& b, int reader, base::Error* err = nullptr) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = b.read(reader, buf, sizeof buf);
    if (!n) {
      if (err) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Broadcast, EveryReaderGetsEveryByteOnce) {
  upstream::Broadcast b(26);
  auto early = b.join(0);
  ASSERT_TRUE(early);
  std::thread writer([&] {
    b.append("abcdefghij", 10);
    b.append("klmnopqrstuvwxyz", 16);
    b.finish({});
  });
  const std::string first = drain(b, *early);
  writer.join();
  EXPECT_EQ(first, "abcdefghijklmnopqrstuvwxyz");
  // Joined after the end, and from the middle.
  auto late = b.join(0), mid = b.join(20);
  ASSERT_TRUE(late && mid);
  EXPECT_EQ(drain(b, *late), "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(drain(b, *mid), "uvwxyz");
}

TEST(Broadcast, AFailedCopyIsAnErrorToReadersShortOfTheEnd) {
  const base::Error cut = base::Errorf("sha256 mismatch");
  upstream::Broadcast b(10);
  auto r = b.join(0);
  b.append("abcd", 4);
  b.finish(cut);
  base::Error err;
  EXPECT_EQ(drain(b, *r, &err), "abcd");
  EXPECT_EQ(err, cut);
  // Every byte arrived (so each passed the checks): the store's later
  // failure does not undo a whole file.
  upstream::Broadcast whole(4);
  auto w = whole.join(0);
  whole.append("abcd", 4);
  whole.finish(base::Errorf("store refused the upload"));
  base::Error none;
  EXPECT_EQ(drain(whole, *w, &none), "abcd");
  EXPECT_FALSE(none);
  // Of unknown size, the outcome decides.
  upstream::Broadcast unsized;
  auto u = unsized.join(0);
  unsized.append("ab", 2);
  unsized.finish(cut);
  base::Error uerr;
  EXPECT_EQ(drain(unsized, *u, &uerr), "ab");
  EXPECT_EQ(uerr, cut);
}

}  // namespace
