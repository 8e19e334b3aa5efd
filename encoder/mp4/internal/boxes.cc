#include "encoder/mp4/internal/boxes.h"

#include <algorithm>

#include "encoder/mp4/internal/fragment_flags.h"

namespace tavrel::encoder::mp4::internal {

namespace {

constexpr uint64_t kMax32 = UINT32_MAX;
// The sample flags of a fragment's samples: a sync sample depends on no other; any other
// depends on others and is no sync sample.
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kOtherSampleFlags = 0x01010000;

void append16(std::string& out, uint64_t v) { AppendNumber(out, v, 2); }
void append32(std::string& out, uint64_t v) { AppendNumber(out, v, 4); }
void append64(std::string& out, uint64_t v) { AppendNumber(out, v, 8); }

// The unity transformation of the movie and track headers.
void appendMatrix(std::string& out) {
  for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) append32(out, v);
}

uint32_t periodsOf(const SampleTable& table, size_t sample) {
  return sample < table.periods.size() ? table.periods[sample] : 1;
}

// The media's duration: its samples'.
uint64_t duration(const TrackInfo& track, const SampleTable& table) {
  uint64_t periods = 0;
  for (size_t i = 0; i < table.sizes.size(); ++i) periods += periodsOf(table, i);
  return uint64_t{track.sampleDuration} * periods;
}

// Version 1 (64-bit times) where the duration does not fit in 32 bits.
int timeVersion(uint64_t duration) { return duration > kMax32 ? 1 : 0; }

// Creation and modification times: unknown.
void appendDates(std::string& out, int version) { out.append(version == 1 ? 16 : 8, '\0'); }
void appendDuration(std::string& out, int version, uint64_t duration) {
  AppendNumber(out, duration, version == 1 ? 8 : 4);
}

std::string movieHeader(const TrackInfo& track, uint64_t duration) {
  const int version = timeVersion(duration);
  std::string b;
  appendDates(b, version);
  append32(b, track.timescale);
  appendDuration(b, version, duration);
  append32(b, 0x00010000);  // rate 1.0
  append16(b, 0x0100);      // volume 1.0
  b.append(10, '\0');       // reserved
  appendMatrix(b);
  b.append(24, '\0');  // pre_defined
  append32(b, 2);      // next_track_ID
  return FullBox("mvhd", version, 0, b);
}

std::string trackHeader(const TrackInfo& track, uint64_t duration) {
  const int version = timeVersion(duration);
  std::string b;
  appendDates(b, version);
  append32(b, 1);  // track_ID
  append32(b, 0);  // reserved
  appendDuration(b, version, duration);
  b.append(8, '\0');  // reserved
  append16(b, 0);     // layer
  append16(b, 0);     // alternate_group
  append16(b, 0);     // volume: none for video
  append16(b, 0);     // reserved
  appendMatrix(b);
  append32(b, uint64_t{track.width} << 16);  // 16.16 fixed point
  append32(b, uint64_t{track.height} << 16);
  return FullBox("tkhd", version, 0x3, b);  // enabled, in the movie
}

std::string mediaHeader(const TrackInfo& track, uint64_t duration) {
  const int version = timeVersion(duration);
  std::string b;
  appendDates(b, version);
  append32(b, track.timescale);
  appendDuration(b, version, duration);
  append16(b, 0x55c4);  // language "und", packed
  append16(b, 0);       // pre_defined
  return FullBox("mdhd", version, 0, b);
}

std::string handler() {
  std::string b;
  append32(b, 0);  // pre_defined
  b.append("vide");
  b.append(12, '\0');  // reserved
  b.append("VideoHandler");
  b.push_back('\0');
  return FullBox("hdlr", 0, 0, b);
}

std::string dataInformation() {
  std::string refs;
  append32(refs, 1);
  refs.append(FullBox("url ", 0, 0x1, ""));  // the data is in this file
  return Box("dinf", FullBox("dref", 0, 0, refs));
}

std::string colour(const Colour& c) {
  std::string b = "nclx";
  append16(b, c.primaries);
  append16(b, c.transfer);
  append16(b, c.matrix);
  b.push_back(static_cast<char>(c.fullRange ? 0x80 : 0));
  return Box("colr", b);
}

std::string sampleDescription(const TrackInfo& track) {
  std::string e(6, '\0');  // reserved
  append16(e, 1);          // data_reference_index
  e.append(16, '\0');      // pre_defined, reserved
  append16(e, track.width);
  append16(e, track.height);
  append32(e, 0x00480000);  // 72 dpi
  append32(e, 0x00480000);
  append32(e, 0);       // reserved
  append16(e, 1);       // frame_count
  e.append(32, '\0');   // compressorname: none
  append16(e, 0x0018);  // depth: colour
  append16(e, 0xffff);  // pre_defined
  e.append(Box("avcC", track.avcConfig));
  e.append(colour(track.colour));
  std::string b;
  append32(b, 1);
  b.append(Box(track.inBandParameterSets ? "avc3" : "avc1", e));
  return FullBox("stsd", 0, 0, b);
}

// Runs of samples of the same duration.
std::string timeToSample(const TrackInfo& track, const SampleTable& table) {
  std::string runs;
  uint32_t count = 0;
  for (size_t i = 0, n = 0; i < table.sizes.size(); i += n) {
    const uint32_t periods = periodsOf(table, i);
    for (n = 1; i + n < table.sizes.size() && periodsOf(table, i + n) == periods;) ++n;
    append32(runs, n);
    append32(runs, uint64_t{periods} * track.sampleDuration);
    ++count;
  }
  std::string b;
  append32(b, count);
  return FullBox("stts", 0, 0, b + runs);
}

// The edit list of a track whose first sample comes start units after the movie's start: an
// empty edit, then the whole media from its start. None when it starts at once.
std::string edits(uint64_t start, uint64_t mediaDuration) {
  if (start == 0) return "";
  const int version = timeVersion(std::max(start, mediaDuration));
  std::string b;
  append32(b, 2);
  for (const auto& [length, mediaTime] :
       {std::pair<uint64_t, int64_t>{start, -1}, std::pair<uint64_t, int64_t>{mediaDuration, 0}}) {
    AppendNumber(b, length, version == 1 ? 8 : 4);
    AppendNumber(b, static_cast<uint64_t>(mediaTime), version == 1 ? 8 : 4);
    append32(b, 0x00010000);  // media_rate 1.0
  }
  return Box("edts", FullBox("elst", version, 0, b));
}

// The movie's user data: which frames of a longer video the file holds, when it holds a part,
// and one frame's length in the time scale (which sample times alone do not tell when images
// were skipped).
std::string userData(const TrackInfo& track) {
  if (!track.part) return "";
  std::string b;
  append64(b, static_cast<uint64_t>(track.part->first));
  append64(b, static_cast<uint64_t>(track.part->count));
  append32(b, track.sampleDuration);
  return Box("udta", Box("ovkp", b));
}

std::string syncSamples(const SampleTable& table) {
  std::string b;
  append32(b, table.syncSamples.size());
  for (uint32_t n : table.syncSamples) append32(b, n);
  return FullBox("stss", 0, 0, b);
}

// Runs of chunks with the same number of samples.
std::string sampleToChunk(const SampleTable& table) {
  std::string runs;
  uint32_t count = 0;
  for (size_t i = 0; i < table.chunks.size(); ++i) {
    if (i > 0 && table.chunks[i].samples == table.chunks[i - 1].samples) continue;
    append32(runs, i + 1);
    append32(runs, table.chunks[i].samples);
    append32(runs, 1);  // sample_description_index
    ++count;
  }
  std::string b;
  append32(b, count);
  return FullBox("stsc", 0, 0, b + runs);
}

std::string sampleSizes(const SampleTable& table) {
  std::string b;
  append32(b, 0);  // sizes differ
  append32(b, table.sizes.size());
  for (uint32_t size : table.sizes) append32(b, size);
  return FullBox("stsz", 0, 0, b);
}

std::string chunkOffsets(const SampleTable& table, uint64_t shift) {
  const bool wide = !table.chunks.empty() && table.chunks.back().offset + shift > kMax32;
  std::string b;
  append32(b, table.chunks.size());
  for (const Chunk& c : table.chunks) AppendNumber(b, c.offset + shift, wide ? 8 : 4);
  return FullBox(wide ? "co64" : "stco", 0, 0, b);
}

std::string mediaInformation(const std::string& sampleTable) {
  std::string video;
  append16(video, 0);  // graphicsmode: copy
  video.append(6, '\0');
  return Box("minf", FullBox("vmhd", 0, 0x1, video) + dataInformation() + Box("stbl", sampleTable));
}

// The movie box of a track whose media lasts duration from start units after the movie's start.
std::string movie(const TrackInfo& track, uint64_t start, uint64_t duration,
                  const std::string& sampleTable, const std::string& extension) {
  const std::string media =
      mediaHeader(track, duration) + handler() + mediaInformation(sampleTable);
  const std::string trak = Box(
      "trak", trackHeader(track, start + duration) + edits(start, duration) + Box("mdia", media));
  return Box("moov", movieHeader(track, start + duration) + trak + userData(track) + extension);
}

}  // namespace

void AppendNumber(std::string& out, uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(value >> shift));
  }
}

std::string Box(std::string_view type, std::string_view body) {
  std::string out;
  out.reserve(8 + body.size());
  append32(out, 8 + body.size());
  out.append(type);
  out.append(body);
  return out;
}

std::string FullBox(std::string_view type, int version, uint32_t flags, std::string_view body) {
  std::string b;
  append32(b, uint64_t(version) << 24 | flags);
  b.append(body);
  return Box(type, b);
}

std::string FileType(bool fragmented) {
  std::string b = "isom";
  append32(b, 0x200);  // minor version
  b.append("isomiso2avc1mp41");
  if (fragmented) b.append("iso6");
  return Box("ftyp", b);
}

std::string Movie(const TrackInfo& track, const SampleTable& table, uint64_t shift) {
  const std::string stbl = sampleDescription(track) + timeToSample(track, table) +
                           syncSamples(table) + sampleToChunk(table) + sampleSizes(table) +
                           chunkOffsets(table, shift);
  return movie(track, table.startPeriods * track.sampleDuration, duration(track, table), stbl, "");
}

std::string FragmentedMovie(const TrackInfo& track) {
  const SampleTable none;
  const std::string stbl = sampleDescription(track) + timeToSample(track, none) +
                           sampleToChunk(none) + sampleSizes(none) + chunkOffsets(none, 0);
  std::string defaults;
  append32(defaults, 1);  // track_ID
  append32(defaults, 1);  // default_sample_description_index
  append32(defaults, track.sampleDuration);
  append32(defaults, 0);  // default_sample_size
  append32(defaults, kOtherSampleFlags);
  return movie(track, 0, 0, stbl, Box("mvex", FullBox("trex", 0, 0, defaults)));
}

std::string MovieFragment(const TrackInfo& track, uint32_t sequence, uint64_t baseTime,
                          std::span<const FragmentSample> samples, size_t mediaDataHeader) {
  std::string header;
  append32(header, sequence);
  std::string defaults;
  append32(defaults, 1);  // track_ID
  append32(defaults, track.sampleDuration);
  append32(defaults, kOtherSampleFlags);
  std::string time;
  append64(time, baseTime);
  // Only the first sample's flags are given unless a later sample is a sync sample too.
  const bool everyFlag = std::any_of(samples.begin() + (samples.empty() ? 0 : 1), samples.end(),
                                     [](const FragmentSample& s) { return s.sync; });
  // Every sample's duration is given where one is not the default's.
  const bool everyDuration = std::any_of(samples.begin(), samples.end(),
                                         [](const FragmentSample& s) { return s.periods != 1; });
  std::string run;
  append32(run, samples.size());
  const size_t dataOffsetAt = run.size();
  append32(run, 0);  // data_offset, set below
  if (!everyFlag && !samples.empty()) {
    append32(run, samples[0].sync ? kSyncSampleFlags : kOtherSampleFlags);
  }
  for (const FragmentSample& s : samples) {
    if (everyDuration) append32(run, uint64_t{s.periods} * track.sampleDuration);
    append32(run, s.size);
    if (everyFlag) append32(run, s.sync ? kSyncSampleFlags : kOtherSampleFlags);
  }
  const uint32_t runFlags = kDataOffset | kSampleSize |
                            (everyFlag ? kSampleFlags : kFirstSampleFlags) |
                            (everyDuration ? kSampleDuration : 0);
  const std::string trun = FullBox("trun", 0, runFlags, run);
  const std::string traf =
      Box("traf", FullBox("tfhd", 0, kBaseIsMoof | kDefaultDuration | kDefaultFlags, defaults) +
                      FullBox("tfdt", 1, 0, time) + trun);
  std::string moof = Box("moof", FullBox("mfhd", 0, 0, header) + traf);
  // The samples start right after this box and the media data's header; the run's data_offset
  // sits 12 bytes into the run (box header, version and flags), and the run ends the box.
  std::string offset;
  append32(offset, moof.size() + mediaDataHeader);
  moof.replace(moof.size() - trun.size() + 12 + dataOffsetAt, 4, offset);
  return moof;
}

std::string MediaDataHeader(uint64_t payload) {
  std::string out;
  if (payload + 8 <= kMax32) {
    append32(out, payload + 8);
    out.append("mdat");
  } else {
    append32(out, 1);
    out.append("mdat");
    append64(out, payload + 16);
  }
  return out;
}

}  // namespace tavrel::encoder::mp4::internal
