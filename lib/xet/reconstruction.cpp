/*
 * Works out which chunks and serialized bytes of which xorbs are needed to rebuild a file or a
 * byte range of it. The planner walks the terms in file order, checks each one it needs against
 * its xorb's layout and trims it to the chunks that overlap the range. The trimmed terms keep file
 * order, while their byte ranges are gathered per xorb and merged at the end, so chunks used by
 * several terms are listed once.
 */
#include "xet/reconstruction.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace xet {

namespace {

base::Error contradiction(size_t index, const FileTerm& term, const std::string& what) {
  return base::Errorf("term " + std::to_string(index) + " (xorb " + term.xorb.hex() + ", chunks [" +
                          std::to_string(term.chunkStart) + ", " + std::to_string(term.chunkEnd) + ")): " + what,
                      base::Code::kInternal);
}

// Sorts the ranges and joins those that overlap or touch.
std::vector<FetchRange> coalesce(std::vector<FetchRange> ranges) {
  // Sorting by start lets one pass compare each range with the last merged one only: [3,5) and
  // [0,3) become [0,5).
  std::sort(ranges.begin(), ranges.end(),
            [](const FetchRange& a, const FetchRange& b) { return a.chunkStart < b.chunkStart; });
  std::vector<FetchRange> out;
  for (const FetchRange& r : ranges) {
    if (!out.empty() && r.chunkStart <= out.back().chunkEnd) {
      out.back().chunkEnd = std::max(out.back().chunkEnd, r.chunkEnd);
      out.back().byteEnd = std::max(out.back().byteEnd, r.byteEnd);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace

const base::Error& errRangeNotSatisfiable() {
  static const base::Error e =
      base::Error::New("the range starts at or after the end of the file", base::Code::kRangeNotSatisfiable);
  return e;
}

base::Result<ReconstructionPlan> planReconstruction(std::span<const FileTerm> terms, std::optional<ByteRange> range,
                                                    const XorbLayoutLookup& layout) {
  uint64_t total = 0;
  for (const FileTerm& t : terms) total += t.size;
  uint64_t begin = 0;
  uint64_t end = total;
  if (range) {
    if (range->first > range->last)
      return base::Fail(base::Errorf("the range ends before it starts", base::Code::kInvalidArgument));
    if (range->first >= total) return base::Fail(errRangeNotSatisfiable());
    begin = range->first;
    // Turns the inclusive last into an exclusive end, capped at the file size. Comparing first
    // avoids overflow in last + 1 when last is the largest 64-bit value; total is at least 1 here.
    end = range->last >= total - 1 ? total : range->last + 1;
  }

  ReconstructionPlan plan;
  plan.length = end - begin;
  std::unordered_map<Hash, std::vector<XorbChunk>, HashHasher> layouts;
  std::unordered_map<Hash, std::vector<FetchRange>, HashHasher> ranges;
  uint64_t termStart = 0;
  // Stops at the first term past the range, so later terms are neither looked up nor checked.
  for (size_t i = 0; i < terms.size() && termStart < end; ++i) {
    const FileTerm& term = terms[i];
    const uint64_t termEnd = termStart + term.size;
    if (termEnd <= begin) {
      termStart = termEnd;
      continue;
    }
    // Each xorb's layout is requested once per plan, however many terms use it.
    auto cached = layouts.find(term.xorb);
    if (cached == layouts.end()) {
      auto chunks = layout(term.xorb);
      if (!chunks) return base::Fail(chunks.error());
      cached = layouts.emplace(term.xorb, std::move(*chunks)).first;
    }
    const std::vector<XorbChunk>& chunks = cached->second;
    if (term.chunkStart >= term.chunkEnd || term.chunkEnd > chunks.size())
      return base::Fail(contradiction(i, term, "outside the xorb's " + std::to_string(chunks.size()) + " chunks"));
    uint64_t size = 0;
    for (uint32_t c = term.chunkStart; c < term.chunkEnd; ++c) size += chunks[c].size;
    // The trimming below relies on this equality: it guarantees that both loops stop inside the
    // term.
    if (size != term.size)
      return base::Fail(contradiction(i, term, "the chunks hold " + std::to_string(size) + " bytes, the term " +
                                                   std::to_string(term.size)));

    // Keep the chunks that hold bytes of [begin, end).
    uint32_t first = term.chunkStart;
    // Chunks of 10, 20 and 30 bytes at file offset 100, with the range [115, 125): the first is
    // dropped as it ends at 110, the last as it starts at 130. The 20-byte chunk stays, and
    // offsetIntoFirstRange is 115 - 110 = 5.
    uint64_t firstStart = termStart;
    while (firstStart + chunks[first].size <= begin) firstStart += chunks[first++].size;
    uint32_t last = term.chunkEnd;  // exclusive
    uint64_t lastEnd = termEnd;
    while (lastEnd - chunks[last - 1].size >= end) lastEnd -= chunks[--last].size;

    if (plan.terms.empty()) plan.offsetIntoFirstRange = begin - firstStart;
    plan.terms.push_back(FileTerm{term.xorb, static_cast<uint32_t>(lastEnd - firstStart), first, last, term.flags});
    auto [slot, fresh] = ranges.try_emplace(term.xorb);
    // Fetches are listed in the order in which the terms first use their xorbs.
    if (fresh) plan.fetches.push_back(XorbFetch{term.xorb, {}});
    slot->second.push_back(FetchRange{first, last, chunks[first].offset,
                                      uint64_t{chunks[last - 1].offset} + chunks[last - 1].serializedSize});
    termStart = termEnd;
  }
  for (XorbFetch& f : plan.fetches) f.ranges = coalesce(std::move(ranges[f.xorb]));
  return plan;
}

}  // namespace xet
