// pkt-line framing: what the writer puts on the wire, what the reader takes
// from a source that hands over one byte at a time, and the lengths it must
// refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/pktline.h"

namespace {

// A source that returns at most `step` bytes per read.
class DribbleReader : public base::Reader {
 public:
  DribbleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> read(char* buf, size_t n) override {
    // The smallest of the three wins, so a read never runs past the data. Once pos_ reaches the
    // end it returns 0, which the reader sees as the end of input.
    const size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(GitPktLine, WriterFramesPacketsAndSideband) {
  std::string wire;
  git::PktWriter w([&wire](std::string_view b) {
    wire += b;
    return base::Error();
  });
  ASSERT_FALSE(w.data("# service=git-upload-pack\n"));
  ASSERT_FALSE(w.flush());
  ASSERT_FALSE(w.data(""));
  ASSERT_FALSE(w.delim());
  ASSERT_FALSE(w.responseEnd());
  // A length counts its own four digits: 26 bytes of text plus 4 is 30, or 001e. The numbers 0 to
  // 2 mark flush, delimiter and response end, so an empty data packet is 0004, not 0000.
  EXPECT_EQ(wire, "001e# service=git-upload-pack\n000000040001""0002");

  const std::string big(git::kPktMaxPayload, 'x');
  wire.clear();
  ASSERT_FALSE(w.data(big));
  // fff0 is 65520: a payload of 65516 bytes plus the four length digits. One byte more must be
  // refused, not split.
  EXPECT_EQ(wire.substr(0, 4), "fff0");
  auto over = w.data(big + "y");
  ASSERT_TRUE(over);
  EXPECT_EQ(over.code(), base::Code::kTooLarge);

  // 140000 bytes of pack data: two full side-band packets and the rest.
  wire.clear();
  const std::string pack(140000, 'p');
  ASSERT_FALSE(w.packData(pack));
  ASSERT_FALSE(w.progress("Counting objects\r"));
  ASSERT_FALSE(w.error("boom"));
  // Handing over 1000 bytes at a time makes the reader join each large packet from many reads.
  DribbleReader src(wire, 1000);
  git::PktReader r(src);
  std::string data;
  std::vector<size_t> sizes;
  while (true) {
    auto p = r.next();
    ASSERT_TRUE(p) << p.error().text();
    if (p->type == git::PktType::kEnd) break;
    ASSERT_EQ(p->type, git::PktType::kData);
    ASSERT_FALSE(p->payload.empty());
    sizes.push_back(p->payload.size());
    // The first payload byte is the channel: 1 for pack data, 2 for progress, 3 for an error.
    if (p->payload[0] == 1) data += p->payload.substr(1);
    else if (p->payload[0] == 2) EXPECT_EQ(p->payload.substr(1), "Counting objects\r");
    else EXPECT_EQ(p->payload, "\x03" "boom");
  }
  EXPECT_EQ(data, pack);
  // The channel byte takes one of the 65516, leaving 65515 for data. Two full packets carry 131030
  // bytes and the third the other 8970, plus its channel byte; the progress text is 17 + 1 and the
  // error 4 + 1.
  EXPECT_EQ(sizes, (std::vector<size_t>{65516, 65516, 140000 - 2 * 65515 + 1, 18, 5}));
  EXPECT_TRUE(w.sideband(4, "x"));
}

TEST(GitPktLine, SinkErrorIsSticky) {
  int calls = 0;
  git::PktWriter w([&calls](std::string_view) {
    ++calls;
    return base::Errorf("socket closed");
  });
  EXPECT_TRUE(w.data("a"));
  EXPECT_TRUE(w.flush());
  // The flush fails as well, but from the remembered error: the sink is not called a second time.
  EXPECT_EQ(calls, 1);
}

TEST(GitPktLine, ReaderTakesEveryPacketKindByteByByte) {
  // 0004 must come back as empty data, not as a flush, and the length 000A shows that upper-case
  // hex is accepted. At the end of input next() keeps answering kEnd.
  const std::string wire = "0006a\n" "0000" "0001" "0002" "0004" "000Ahello\n" "0009done\n";
  DribbleReader src(wire, 1);
  git::PktReader r(src);
  const std::vector<std::pair<git::PktType, std::string>> want = {
      {git::PktType::kData, "a\n"}, {git::PktType::kFlush, ""}, {git::PktType::kDelim, ""},
      {git::PktType::kResponseEnd, ""}, {git::PktType::kData, ""}, {git::PktType::kData, "hello\n"},
      {git::PktType::kData, "done\n"}, {git::PktType::kEnd, ""}, {git::PktType::kEnd, ""}};
  for (const auto& [type, payload] : want) {
    auto p = r.next();
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->type, type);
    EXPECT_EQ(p->payload, payload);
  }
}

TEST(GitPktLine, ReaderRefusesMalformedLengthsAndTruncation) {
  struct Case {
    const char* what;
    std::string wire;
  } cases[] = {
      {"length 3", "0003"},
      {"not hex", "00g5x"},
      {"a sign", "+005x"},
      {"spaces", " 005x"},
      {"over the bound", "fff1" + std::string(65520, 'x')},
      {"largest length", "ffff" + std::string(65531, 'x')},
      {"truncated length", "00"},
      {"truncated payload", "0010abc"},
      {"truncated after a good packet", "0005a000"},
  };
  for (const auto& c : cases) {
    DribbleReader src(c.wire, 7);
    git::PktReader r(src);
    base::Error err;
    // Up to four calls, since a good packet may come before the bad one, as in 0005a000.
    for (int i = 0; i < 4 && !err; ++i) {
      auto p = r.next();
      if (!p) err = p.error();
      else if (p->type == git::PktType::kEnd) break;
    }
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err.code(), base::Code::kInvalidArgument) << c.what;
    // The reader never read past the bad length's packet.
    EXPECT_LE(src.consumed(), std::min<size_t>(c.wire.size(), 65524)) << c.what;
    // An error is final: the reader does not look for a new packet boundary after it.
    auto again = r.next();
    EXPECT_FALSE(again) << c.what;
  }
  // An oversized length is refused before its payload is read.
  DribbleReader src("fff1" + std::string(65520, 'x'), 100000);
  git::PktReader r(src);
  EXPECT_FALSE(r.next());
  // The source would give up to 100000 bytes at once, so a count of 4 shows that the reader asked
  // for the length digits alone.
  EXPECT_EQ(src.consumed(), 4u);
}

}  // namespace
