/*
 * Builds boxes in memory and reads single fields back at their byte offsets, so the tests check
 * the layout itself and not just that something was written. One helper finds a full box by its
 * type and cuts out its body, and another decodes big-endian numbers from it. The cases sit on the
 * edges where the layout changes: 32-bit to 64-bit fields, merged runs, and flags given once or
 * for every sample.
 */
#include "encoder/mp4/internal/boxes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::encoder::mp4::internal {
namespace {

// Shifts in one byte at a time, most significant first: 01 02 gives 0x102. The cast keeps a byte
// of 0x80 or more from being sign-extended over the bytes already read. The range from at to at +
// width must lie inside bytes.
uint64_t number(std::string_view bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// The body of the first box of type inside bytes (found by its type), after its version and flags.
std::string_view fullBoxBody(std::string_view bytes, std::string_view type) {
  // The size stands in the 4 bytes before the type and counts the whole box. The body starts 8
  // bytes after the type's first byte, past type, version and flags, and is the size less 12. A
  // type that is not found gives an empty view.
  const size_t at = bytes.find(type);
  if (at == bytes.npos || at < 4) return {};
  return bytes.substr(at + 8, number(bytes, at - 4, 4) - 12);
}

// By default a sample lasts 512 of 15360 units, a thirtieth of a second.
TrackInfo track(uint32_t sampleDuration = 512) {
  TrackInfo t;
  t.width = 96;
  t.height = 64;
  t.timescale = 15360;
  t.sampleDuration = sampleDuration;
  t.avcConfig = "record";
  return t;
}

// The widest 32-bit case lands exactly on UINT32_MAX, and one more byte of shift turns the box
// into co64. The last chunk's offset decides the width for the whole table, so the first chunk's
// small offset is then 8 bytes wide too.
TEST(Movie, ChunkOffsetsMoveByTheShiftAndTake64BitsOnlyWhenNeeded) {
  struct Case {
    uint64_t lastOffset;
    uint64_t shift;
    bool wide;
  } cases[] = {
      {1000, 0, false},
      {UINT32_MAX - 500, 500, false},
      {UINT32_MAX - 500, 501, true},
      {uint64_t{5} << 32, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastOffset + c.shift);
    SampleTable table;
    table.sizes = {10, 20, 30};
    table.syncSamples = {1, 3};
    table.chunks = {{48, 2}, {c.lastOffset, 1}};
    const std::string movie = Movie(track(), table, c.shift);
    const std::string_view offsets = fullBoxBody(movie, c.wide ? "co64" : "stco");
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(movie.find(c.wide ? "stco" : "co64"), std::string::npos);
    const int width = c.wide ? 8 : 4;
    ASSERT_EQ(number(offsets, 0, 4), 2u);
    EXPECT_EQ(number(offsets, 4, width), 48 + c.shift);
    EXPECT_EQ(number(offsets, 4 + width, width), c.lastOffset + c.shift);
  }
}

TEST(Movie, RunsOfLikeChunksShareOneSampleToChunkEntry) {
  SampleTable table;
  table.sizes.assign(10, 1);
  table.chunks = {{0, 3}, {3, 3}, {6, 2}, {8, 1}, {9, 1}};
  const std::string_view runs = fullBoxBody(Movie(track(), table, 0), "stsc");
  ASSERT_EQ(number(runs, 0, 4), 3u);
  // Chunks of 3, 3, 2, 1 and 1 samples make three runs, starting at chunks 1, 3 and 4, as chunks
  // are numbered from 1.
  const std::vector<std::pair<uint64_t, uint64_t>> want = {{1, 3}, {3, 2}, {4, 1}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(number(runs, 4 + 12 * i, 4), want[i].first);
    EXPECT_EQ(number(runs, 8 + 12 * i, 4), want[i].second);
    EXPECT_EQ(number(runs, 12 + 12 * i, 4), 1u);
  }
}

TEST(Movie, TimesTake64BitsWhenTheDurationDoes) {
  constexpr uint32_t kLong = 1 << 20;
  // At 2^20 units a sample, 4095 samples still fit in 32 bits, while 4096 make exactly 2^32 and do
  // not.
  for (size_t samples : {size_t{4095}, size_t{4096}}) {
    SampleTable table;
    table.sizes.assign(samples, 1);
    const uint64_t duration = uint64_t{kLong} * samples;
    const std::string movie = Movie(track(kLong), table, 0);
    for (std::string_view type : {"mvhd", "tkhd", "mdhd"}) {
      SCOPED_TRACE(std::string(type) + " of " + std::to_string(samples));
      const size_t at = movie.find(type);
      ASSERT_NE(at, std::string::npos);
      const bool wide = duration > UINT32_MAX;
      EXPECT_EQ(movie[at + 4], wide ? 1 : 0);
      // After the dates, the time scale (or the track's number and a reserved word).
      const size_t durationAt = at + 8 + (wide ? 16 : 8) + (type == "tkhd" ? 8 : 4);
      EXPECT_EQ(number(movie, durationAt, wide ? 8 : 4), duration);
    }
  }
}

TEST(MovieFragment, GivesTheSamplesOffsetSizesAndFlags) {
  struct Case {
    std::string name;
    std::vector<FragmentSample> samples;
    size_t mediaDataHeader;
    bool everyFlag;
  } cases[] = {
      {"a key frame first", {{100, true}, {20, false}, {30, false}}, 8, false},
      {"no key frame", {{100, false}, {20, false}}, 8, false},
      {"a later key frame", {{100, true}, {20, false}, {30, true}}, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string moof = MovieFragment(track(), 7, 12345, c.samples, c.mediaDataHeader);
    EXPECT_EQ(number(moof, 0, 4), moof.size());
    EXPECT_EQ(number(fullBoxBody(moof, "mfhd"), 0, 4), 7u);
    EXPECT_EQ(number(fullBoxBody(moof, "tfdt"), 0, 8), 12345u);
    const size_t runAt = moof.find("trun");
    const uint64_t flags = number(moof, runAt + 4, 4);
    EXPECT_EQ((flags & 0x400) != 0, c.everyFlag);
    const std::string_view run = fullBoxBody(moof, "trun");
    EXPECT_EQ(number(run, 0, 4), c.samples.size());
    // The offset counts from the start of the moof box, so it spans that box and the media data
    // header to reach the first sample's byte.
    EXPECT_EQ(number(run, 4, 4), moof.size() + c.mediaDataHeader);
    // Skips the sample count and the data offset; the first sample's flags follow only when flags
    // are not given for every sample.
    size_t at = 8;
    if (!c.everyFlag) {
      EXPECT_EQ(number(run, at, 4), c.samples[0].sync ? 0x02000000u : 0x01010000u);
      at += 4;
    }
    for (const FragmentSample& s : c.samples) {
      EXPECT_EQ(number(run, at, 4), s.size);
      at += 4;
      if (c.everyFlag) {
        EXPECT_EQ(number(run, at, 4), s.sync ? 0x02000000u : 0x01010000u);
        at += 4;
      }
    }
    // Nothing may be left over: every sample here lasts one period, so the run must carry no
    // durations.
    EXPECT_EQ(at, run.size());
  }
}

TEST(MediaDataHeader, TakesSixteenBytesOnlyForPayloadsTooLargeForEight) {
  // The length is passed because the text begins with zero bytes; 100 + 8 is 0x6c.
  EXPECT_EQ(MediaDataHeader(100), std::string("\0\0\0\x6c"
                                              "mdat",
                                              8));
  // This payload plus 8 is exactly UINT32_MAX, the last size that fits; one byte more needs the
  // long header.
  EXPECT_EQ(MediaDataHeader(UINT32_MAX - 8).size(), 8u);
  const std::string large = MediaDataHeader(UINT32_MAX - 7);
  ASSERT_EQ(large.size(), 16u);
  EXPECT_EQ(number(large, 0, 4), 1u);
  EXPECT_EQ(large.substr(4, 4), "mdat");
  // Widened before adding, since the sum would wrap to 8 in 32 bits. The long size counts its own
  // 16-byte header.
  EXPECT_EQ(number(large, 8, 8), uint64_t{UINT32_MAX} - 7 + 16);
}

}  // namespace
}  // namespace tavrel::encoder::mp4::internal
