/*
 * Turns an MP4 file into one MP4Track by walking its top-level boxes and loading just the movie
 * and fragment boxes into memory. FileReader drives the walk and keeps the state that spans boxes:
 * the track being built, the fragment defaults, the running decode time and the total of sample
 * bytes. Bodies are split into Box views by childrenOf and decoded field by field with Cursor,
 * whose reads must follow the order of the fields in the file. The movie box has to come before a
 * fragment, since it supplies the track ID, the defaults and the samples that fragments append to.
 * The first error ends the reading and no partial track is returned.
 */
#include "encoder/mp4/reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "encoder/h264/avc_config.h"
#include "encoder/mp4/internal/fragment_flags.h"
#include "platform/syserror.h"
#include "platform/text/format.h"

namespace tavrel::encoder::mp4 {

using internal::kBaseDataOffset;
using internal::kCompositionOffset;
using internal::kDataOffset;
using internal::kDefaultDuration;
using internal::kDefaultFlags;
using internal::kDefaultSize;
using internal::kDescriptionIndex;
using internal::kFirstSampleFlags;
using internal::kNonSync;
using internal::kSampleDuration;
using internal::kSampleFlags;
using internal::kSampleSize;
using platform::Error;
using platform::Result;
using platform::Sprintf;

namespace {

// A visual sample entry's fields before its width, and between its height and its boxes.
constexpr size_t kBeforeSize = 24;
// With the 2 + 2 bytes of width and height between the two gaps, the entry's inner boxes start at
// byte 24 + 4 + 50 = 78 of its body.
constexpr size_t kAfterSize = 50;

// Big-endian fields of a box's body. A read past the end gives 0 and leaves the cursor short,
// which the box's reader checks once it has read its fields.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended into the value. The
  // bytes 00 00 01 02 give 1 * 256 + 2 = 258.
  uint64_t Number(int bytes) {
    if (!Has(bytes)) return cutShort();
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(bytes_[at_++]);
    return value;
  }
  uint32_t U8() { return static_cast<uint32_t>(Number(1)); }
  uint32_t U16() { return static_cast<uint32_t>(Number(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Number(4)); }
  uint64_t U64() { return Number(8); }
  std::string_view Bytes(size_t n) {
    if (!Has(n)) {
      cutShort();
      return {};
    }
    // at_ moves only after Has has agreed, so at_ <= bytes_.size() holds throughout and the
    // subtraction in Has cannot wrap.
    at_ += n;
    return bytes_.substr(at_ - n, n);
  }
  void Skip(size_t n) { (void)Bytes(n); }
  // Whether n more bytes are there: a count's entries are checked against it before they are
  // read, so that a count never drives an allocation or a loop beyond the box.
  bool Has(uint64_t n) const { return n <= bytes_.size() - at_; }
  std::string_view Rest() const { return bytes_.substr(at_); }
  bool Short() const { return short_; }

 private:
  // Moving to the end makes later reads of one byte or more fail too, so a field after the gap is
  // never taken from the wrong place. That is why one check of Short() after a group of reads is
  // enough.
  uint64_t cutShort() {
    short_ = true;
    at_ = bytes_.size();
    return 0;
  }

  std::string_view bytes_;
  size_t at_ = 0;
  bool short_ = false;
};

// A parsed header; headerOf returns one only if headerSize <= size <= room, so callers can
// subtract headerSize and step by size without a check of their own.
struct BoxHeader {
  std::string type;
  uint64_t size = 0;  // header included
  uint32_t headerSize = 0;
};

// The header at the start of bytes, of a box that has room bytes up to the end of its parent
// (or of the file).
Result<BoxHeader> headerOf(std::string_view bytes, uint64_t room) {
  Cursor c(bytes);
  BoxHeader h;
  h.size = c.U32();
  h.type = std::string(c.Bytes(4));
  h.headerSize = 8;
  // A size of 1 means that the real size follows the type as 64 bits, which makes the header 16
  // bytes long instead of 8.
  if (h.size == 1) {
    h.size = c.U64();
    h.headerSize = 16;
  } else if (h.size == 0) {  // to the end
    h.size = room;
  }
  // Checked before the sizes are judged: a missing size field reads as 0 and has by now been
  // replaced by room, which would otherwise pass for a box that runs to the end.
  if (c.Short()) return Error::New("a box header cut short");
  if (h.size < h.headerSize) return Error::New(Sprintf("box %q: size %d", h.type, h.size));
  if (h.size > room) return Error::New(Sprintf("box %q: cut short", h.type));
  return h;
}

// The body is a view into the bytes that were split, so a Box must not outlive the string that
// FileReader loaded; what the track keeps is copied out of it.
struct Box {
  std::string type;
  std::string_view body;
};

// The boxes that body consists of.
Result<std::vector<Box>> childrenOf(std::string_view body) {
  std::vector<Box> boxes;
  // Each round removes at least the 8 bytes of a header, so the loop ends. An empty body gives an
  // empty list, while 1 to 7 stray bytes at the end fail as a header cut short.
  while (!body.empty()) {
    Result<BoxHeader> h = headerOf(body, body.size());
    if (!h.ok()) return h.error();
    boxes.push_back({h->type, body.substr(h->headerSize, h->size - h->headerSize)});
    body.remove_prefix(h->size);
  }
  return boxes;
}

// Returns the first box of the type and ignores later ones; the pointer is into boxes and is valid
// only as long as that vector is.
const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& box : boxes) {
    if (box.type == type) return &box;
  }
  return nullptr;
}

// For boxes the reader cannot do without; optional ones go through find, where a null result means
// that a default stays in force.
Result<const Box*> need(const std::vector<Box>& boxes, std::string_view type) {
  if (const Box* box = find(boxes, type)) return box;
  return Error::New(Sprintf("no %q box", type));
}

// The children of the box of the given type among boxes.
Result<std::vector<Box>> childrenOfNeeded(const std::vector<Box>& boxes, std::string_view type) {
  Result<const Box*> box = need(boxes, type);
  if (!box.ok()) return box.error();
  Result<std::vector<Box>> children = childrenOf((*box)->body);
  if (!children.ok()) return children.error().Wrap(Sprintf("box %q", type));
  return children;
}

Error shortBox(std::string_view type) { return Error::New(Sprintf("box %q: cut short", type)); }

// A sample's bytes must lie in the file, and all samples' bytes together (sampleBytes, which
// counts the sample in) must fit in it: samples do not share bytes, so that the index of a small
// file never lists millions of samples, each a few bytes of it.
Error checkInFile(const MP4Sample& s, uint64_t fileSize, uint64_t& sampleBytes) {
  if (s.size == 0) return Error::New("an empty sample");
  if (s.size > kMaxSampleBytes) {
    return Error::New(Sprintf("a sample of %d bytes, more than %d", s.size, kMaxSampleBytes));
  }
  // Subtracting instead of adding offset and size avoids overflow. In a file of 100 bytes, a
  // sample of 20 bytes at offset 90 fails because 20 > 100 - 90.
  if (s.offset > fileSize || s.size > fileSize - s.offset) {
    return Error::New("a sample past the end of the file");
  }
  if (s.size > fileSize - sampleBytes) {
    return Error::New("the samples hold more bytes than the file");
  }
  sampleBytes += s.size;
  return Error();
}

// Fills the track's size, decoder configuration and colour from the single sample entry, which is
// a box itself: fixed fields first, then inner boxes.
Error readDescription(std::string_view body, MP4Track& track) {
  Cursor c(body);
  c.Skip(4);  // version and flags
  const uint32_t entries = c.U32();
  if (c.Short()) return shortBox("stsd");
  if (entries != 1) return Error::New(Sprintf("%d sample descriptions, not 1", entries));
  Result<std::vector<Box>> boxes = childrenOf(c.Rest());
  if (!boxes.ok()) return boxes.error().Wrap("box \"stsd\"");
  if (boxes->empty()) return Error::New("box \"stsd\": no sample description");
  const Box& entry = boxes->front();
  if (entry.type != "avc1" && entry.type != "avc3") {
    return Error::New(Sprintf("not H.264 video (%q)", entry.type));
  }
  track.inBandParameterSets = entry.type == "avc3";
  Cursor e(entry.body);
  e.Skip(kBeforeSize);
  track.width = e.U16();
  track.height = e.U16();
  e.Skip(kAfterSize);
  if (e.Short()) return shortBox(entry.type);
  if (track.width == 0 || track.height == 0) {
    return Error::New(Sprintf("box %q: size %dx%d", entry.type, track.width, track.height));
  }
  Result<std::vector<Box>> inner = childrenOf(e.Rest());
  if (!inner.ok()) return inner.error().Wrap(Sprintf("box %q", entry.type));
  Result<const Box*> avcC = need(*inner, "avcC");
  if (!avcC.ok()) return avcC.error();
  // The parse only validates here; its result is dropped and the raw record is stored for the
  // caller to parse again.
  if (Result<h264::AVCConfig> config = h264::ParseAVCConfig((*avcC)->body); !config.ok()) {
    return config.error().Wrap("box \"avcC\"");
  }
  track.avcConfig = std::string((*avcC)->body);
  if (const Box* colr = find(*inner, "colr"); colr && colr->body.starts_with("nclx")) {
    Cursor k(colr->body.substr(4));
    // Members in a braced list are initialised from left to right, so the three reads take their
    // fields in file order. The full-range flag is the top bit of the byte after them.
    internal::Colour colour{.primaries = static_cast<uint16_t>(k.U16()),
                            .transfer = static_cast<uint16_t>(k.U16()),
                            .matrix = static_cast<uint16_t>(k.U16())};
    colour.fullRange = (k.U8() & 0x80) != 0;
    if (k.Short()) return shortBox("colr");
    track.colour = colour;
  }
  return Error();
}

// A table's entry count and a cursor on its entries, checked to hold count entries of
// entryBytes each; the version in version, when asked.
Result<uint32_t> tableOf(const Box& box, Cursor& c, uint64_t entryBytes, int* version = nullptr) {
  const uint32_t v = c.U8();
  c.Skip(3);  // flags
  const uint32_t count = c.U32();
  if (c.Short() || !c.Has(count * entryBytes)) return shortBox(box.type);
  if (version) *version = static_cast<int>(v);
  return count;
}

// The samples' sizes and offsets from 'stsz', 'stsc' and 'stco' or 'co64'; sampleBytes counts
// their bytes in.
Error readChunks(const std::vector<Box>& stbl, uint64_t fileSize, std::vector<MP4Sample>& out,
                 uint64_t& sampleBytes) {
  Result<const Box*> stsz = need(stbl, "stsz");
  if (!stsz.ok()) return stsz.error();
  Cursor sizes((*stsz)->body);
  sizes.Skip(4);
  const uint32_t fixedSize = sizes.U32();
  const uint32_t count = sizes.U32();
  if (count > kMaxSamples) return Error::New(Sprintf("%d samples: too many", count));
  // A nonzero fixedSize applies to all samples and no size list follows. The count is then not
  // bounded by the box, only by kMaxSamples and by the bytes of the file.
  if (sizes.Short() || (fixedSize == 0 && !sizes.Has(uint64_t{count} * 4))) return shortBox("stsz");

  Result<const Box*> stsc = need(stbl, "stsc");
  if (!stsc.ok()) return stsc.error();
  Cursor runs((*stsc)->body);
  Result<uint32_t> runCount = tableOf(**stsc, runs, 12);
  if (!runCount.ok()) return runCount.error();

  const Box* offsetsBox = find(stbl, "stco");
  // 'stco' holds 32-bit offsets and 'co64' 64-bit ones; 'stco' is used when it is present.
  const bool wide = offsetsBox == nullptr;
  if (wide) offsetsBox = find(stbl, "co64");
  if (!offsetsBox) return Error::New("no \"stco\" or \"co64\" box");
  Cursor offsets(offsetsBox->body);
  Result<uint32_t> chunks = tableOf(*offsetsBox, offsets, wide ? 8 : 4);
  if (!chunks.ok()) return chunks.error();

  // The samples are added as the chunks give them, each checked to lie in the file, so that a
  // count alone allocates nothing.
  out.clear();
  uint32_t sample = 0;
  uint32_t run = 0;  // runs read
  uint32_t perChunk = 0;
  for (uint32_t chunk = 1; chunk <= *chunks; ++chunk) {
    // The runs that start at this chunk (the last of them counts); runs out of order are left
    // unread.
    while (run < *runCount && Cursor(runs.Rest()).U32() == chunk) {
      runs.Skip(4);
      perChunk = runs.U32();
      runs.Skip(4);  // sample_description_index
      ++run;
    }
    // This can only happen at chunk 1. With no chunks the loop is not entered, so the empty tables
    // usual in a fragmented file's movie box pass.
    if (run == 0) return Error::New("box \"stsc\": no run for the first chunk");
    uint64_t at = offsets.Number(wide ? 8 : 4);
    for (uint32_t i = 0; i < perChunk; ++i, ++sample) {
      if (sample >= count) return Error::New("the chunks hold more samples than \"stsz\" lists");
      MP4Sample& s = out.emplace_back();
      s.offset = at;
      s.size = fixedSize != 0 ? fixedSize : sizes.U32();
      if (Error err = checkInFile(s, fileSize, sampleBytes)) return err;
      at += s.size;
    }
  }
  // A run whose first chunk is not above the ones before it, or lies past the last chunk, never
  // matches and blocks those after it, so it shows up here as a run left over.
  if (run < *runCount) return Error::New("box \"stsc\": runs out of order or past the last chunk");
  if (sample != count) return Error::New("the chunks hold fewer samples than \"stsz\" lists");
  return Error();
}

// The samples' times from 'stts' and 'ctts', and their key flags from 'stss'.
Error readTimes(const std::vector<Box>& stbl, std::vector<MP4Sample>& samples) {
  Result<const Box*> stts = need(stbl, "stts");
  if (!stts.ok()) return stts.error();
  Cursor deltas((*stts)->body);
  Result<uint32_t> deltaRuns = tableOf(**stts, deltas, 8);
  if (!deltaRuns.ok()) return deltaRuns.error();
  size_t n = 0;
  uint64_t time = 0;
  for (uint32_t r = 0; r < *deltaRuns; ++r) {
    const uint32_t runLength = deltas.U32();
    const uint32_t delta = deltas.U32();
    // n never exceeds samples.size(), so the subtraction holds, and the check before the inner
    // loop keeps its index in range.
    if (runLength > samples.size() - n) return Error::New("box \"stts\": more samples than listed");
    for (uint32_t i = 0; i < runLength; ++i, ++n) {
      // Decode times are running sums from 0. The runs (2, 1000) and (1, 1500) give the times 0,
      // 1000 and 2000, the last sample lasting 1500.
      samples[n].decodeTime = time;
      samples[n].duration = delta;
      time += delta;
    }
  }
  if (n != samples.size()) return Error::New("box \"stts\": fewer samples than listed");

  if (const Box* ctts = find(stbl, "ctts")) {
    Cursor c(ctts->body);
    int version = 0;
    Result<uint32_t> offsetRuns = tableOf(*ctts, c, 8, &version);
    if (!offsetRuns.ok()) return offsetRuns.error();
    n = 0;
    for (uint32_t r = 0; r < *offsetRuns; ++r) {
      const uint32_t runLength = c.U32();
      const uint32_t offset = c.U32();
      // Version 0 offsets are unsigned, so one above INT32_MAX would turn negative in the cast
      // below. In other versions the same 32 bits are read as signed: 0xFFFFFC18 is -1000.
      if (version == 0 && offset > INT32_MAX) return Error::New("box \"ctts\": offset too large");
      if (runLength > samples.size() - n)
        return Error::New("box \"ctts\": more samples than listed");
      for (uint32_t i = 0; i < runLength; ++i) {
        samples[n++].compositionOffset = static_cast<int32_t>(offset);
      }
    }
    if (n != samples.size()) return Error::New("box \"ctts\": fewer samples than listed");
  }

  const Box* stss = find(stbl, "stss");
  if (!stss) {  // every sample is a sync sample
    for (MP4Sample& s : samples) s.key = true;
    return Error();
  }
  Cursor c(stss->body);
  Result<uint32_t> syncs = tableOf(*stss, c, 4);
  if (!syncs.ok()) return syncs.error();
  uint32_t previous = 0;
  for (uint32_t i = 0; i < *syncs; ++i) {
    const uint32_t number = c.U32();
    // Sample numbers count from 1 and must rise strictly. As previous starts at 0, the same test
    // rejects number 0 and duplicates, and number - 1 is a valid index. A table with no entries
    // leaves every sample without the key flag.
    if (number <= previous || number > samples.size()) {
      return Error::New("box \"stss\": a sample number out of order or range");
    }
    samples[number - 1].key = true;
    previous = number;
  }
  return Error();
}

// The order matters: readChunks creates the samples that readTimes completes.
Error readSampleTable(const std::vector<Box>& stbl, uint64_t fileSize, MP4Track& track,
                      uint64_t& sampleBytes) {
  Result<const Box*> stsd = need(stbl, "stsd");
  if (!stsd.ok()) return stsd.error();
  if (Error err = readDescription((*stsd)->body, track)) return err;
  if (Error err = readChunks(stbl, fileSize, track.samples, sampleBytes)) return err;
  return readTimes(stbl, track.samples);
}

// What a fragment's samples take when their own fields leave them out.
struct Defaults {
  uint32_t duration = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
};

// The reading of a whole file: its movie box, then its fragments, if any.
class FileReader {
 public:
  explicit FileReader(Source& source) : source_(source) {}

  // Moves the track out at the end, so a FileReader serves a single call.
  Result<MP4Track> Read() {
    for (uint64_t at = 0; at < source_.Size();) {
      // 16 bytes cover the longest header. Near the end fewer are taken, so that a last box of
      // only 8 bytes still reads.
      std::string head(std::min<uint64_t>(16, source_.Size() - at), '\0');
      if (Error err = source_.ReadAt(at, head)) return err;
      Result<BoxHeader> h = headerOf(head, source_.Size() - at);
      if (!h.ok()) return h.error();
      if (h->type == "moov" || h->type == "moof") {
        Result<std::string> body = load(*h, at);
        if (!body.ok()) return body.error();
        Error err = h->type == "moov" ? readMovie(*body) : readFragment(*body, at);
        if (err) return err;
      }
      // Other boxes, the media data among them, are stepped over by size. The size is at least 8
      // and at most what is left, so at advances and never passes the end.
      at += h->size;
    }
    if (!movieRead_) return Error::New("no movie box");
    // Waits until all boxes are read, because it needs both the edit list's start time and the
    // samples of the fragments.
    if (Error err = checkPresentationTimes()) return err;
    return std::move(track_);
  }

 private:
  // No sample is presented before the track starts: a negative composition offset is at most
  // the time before the sample's decoding.
  Error checkPresentationTimes() const {
    for (const MP4Sample& s : track_.samples) {
      if (s.compositionOffset < 0 &&
          static_cast<uint64_t>(-int64_t{s.compositionOffset}) > track_.startTime + s.decodeTime) {
        return Error::New(Sprintf("a sample presented %d units before the track starts",
                                  -int64_t{s.compositionOffset} -
                                      static_cast<int64_t>(track_.startTime + s.decodeTime)));
      }
    }
    return Error();
  }

  Result<std::string> load(const BoxHeader& h, uint64_t at) {
    // Compared before the string is made, so that a size claimed by the header cannot cause a
    // large allocation.
    if (h.size - h.headerSize > kMaxIndexBoxBytes) {
      return Error::New(Sprintf("box %q: %d bytes, too large", h.type, h.size));
    }
    std::string body(h.size - h.headerSize, '\0');
    if (Error err = source_.ReadAt(at + h.headerSize, body)) return err;
    return body;
  }

  Error readMovie(std::string_view body) {
    if (movieRead_) return Error::New("a second movie box");
    movieRead_ = true;
    Result<std::vector<Box>> moov = childrenOf(body);
    if (!moov.ok()) return moov.error().Wrap("box \"moov\"");
    int tracks = 0;
    for (const Box& box : *moov) tracks += box.type == "trak" ? 1 : 0;
    if (tracks != 1) return Error::New(Sprintf("%d tracks, not 1", tracks));
    Result<std::vector<Box>> trak = childrenOfNeeded(*moov, "trak");
    if (!trak.ok()) return trak.error();
    // Comes first because it sets the time scale that readStart converts into and the track ID
    // that readExtension compares with.
    if (Error err = readTrack(*trak)) return err;
    if (Error err = readStart(*moov, *trak)) return err;
    if (Error err = readPart(*moov)) return err;
    if (find(*moov, "mvex")) return readExtension(*moov);
    return Error();
  }

  Error readTrack(const std::vector<Box>& trak) {
    Result<const Box*> tkhd = need(trak, "tkhd");
    if (!tkhd.ok()) return tkhd.error();
    Cursor header((*tkhd)->body);
    const uint32_t version = header.U8();
    // Version 1 stores the two times as 8 bytes each, other versions as 4 each: 16 or 8 bytes to
    // pass over after the 3 bytes of flags. The media and movie headers follow the same pattern.
    header.Skip(3 + (version == 1 ? 16 : 8));  // flags, creation and modification times
    trackId_ = header.U32();
    if (header.Short()) return shortBox("tkhd");

    Result<std::vector<Box>> mdia = childrenOfNeeded(trak, "mdia");
    if (!mdia.ok()) return mdia.error();
    Result<const Box*> mdhd = need(*mdia, "mdhd");
    if (!mdhd.ok()) return mdhd.error();
    Cursor media((*mdhd)->body);
    const uint32_t mediaVersion = media.U8();
    media.Skip(3 + (mediaVersion == 1 ? 16 : 8));
    track_.timescale = media.U32();
    if (media.Short()) return shortBox("mdhd");
    if (track_.timescale == 0) return Error::New("box \"mdhd\": time scale 0");
    Result<const Box*> hdlr = need(*mdia, "hdlr");
    if (!hdlr.ok()) return hdlr.error();
    Cursor handler((*hdlr)->body);
    handler.Skip(8);  // version, flags, pre_defined
    // A box cut short gives an empty view here, which differs from "vide" too, so no separate
    // check is needed.
    if (handler.Bytes(4) != "vide") return Error::New("not a video track");

    Result<std::vector<Box>> minf = childrenOfNeeded(*mdia, "minf");
    if (!minf.ok()) return minf.error();
    Result<std::vector<Box>> stbl = childrenOfNeeded(*minf, "stbl");
    if (!stbl.ok()) return stbl.error();
    if (Error err = readSampleTable(*stbl, source_.Size(), track_, sampleBytes_)) {
      return err.Wrap("sample table");
    }
    // Lets a fragment without a 'tfdt' carry on in time where the movie box's own samples end.
    if (!track_.samples.empty()) {
      const MP4Sample& last = track_.samples.back();
      nextDecodeTime_ = last.decodeTime + last.duration;
    }
    return Error();
  }

  // The length of an empty edit at the start of the track's edit list, from the movie's time
  // scale into the track's.
  Error readStart(const std::vector<Box>& moov, const std::vector<Box>& trak) {
    const Box* edts = find(trak, "edts");
    if (edts == nullptr) return Error();
    Result<std::vector<Box>> edits = childrenOf(edts->body);
    if (!edits.ok()) return edits.error().Wrap("box \"edts\"");
    const Box* elst = find(*edits, "elst");
    if (elst == nullptr) return Error();
    Cursor c(elst->body);
    const int width = c.U8() == 1 ? 8 : 4;
    c.Skip(3);
    const uint32_t entries = c.U32();
    // Only the first entry is read. With no entries these reads may run past the end, which is why
    // shortness counts as an error only when entries is above 0.
    const uint64_t length = c.Number(width);
    const uint64_t mediaTime = c.Number(width);
    if (c.Short() && entries > 0) return shortBox("elst");
    // An edit whose media time is -1, all bits set at the field's width, shows nothing for its
    // length; any other first edit leaves startTime at 0.
    const uint64_t empty = width == 8 ? UINT64_MAX : UINT32_MAX;  // media_time -1
    if (entries == 0 || mediaTime != empty) return Error();
    Result<const Box*> mvhd = need(moov, "mvhd");
    if (!mvhd.ok()) return mvhd.error();
    Cursor movie((*mvhd)->body);
    const uint32_t version = movie.U8();
    movie.Skip(3 + (version == 1 ? 16 : 8));
    const uint32_t movieTimescale = movie.U32();
    if (movie.Short()) return shortBox("mvhd");
    if (movieTimescale == 0) return Error::New("box \"mvhd\": time scale 0");
    // A 64-bit length times a 32-bit scale needs up to 96 bits, hence the wider type. A length of
    // 500 at 1000 units a second becomes 500 * 90000 / 1000 = 45000 in a track with 90000; a
    // remainder is dropped.
    const unsigned __int128 start =
        static_cast<unsigned __int128>(length) * track_.timescale / movieTimescale;
    if (start > UINT64_MAX / 2) return Error::New("box \"elst\": an empty edit too long");
    track_.startTime = static_cast<uint64_t>(start);
    return Error();
  }

  // The part of a longer video that the movie's user data names.
  Error readPart(const std::vector<Box>& moov) {
    const Box* udta = find(moov, "udta");
    if (udta == nullptr) return Error();
    Result<std::vector<Box>> data = childrenOf(udta->body);
    if (!data.ok()) return data.error().Wrap("box \"udta\"");
    const Box* ovkp = find(*data, "ovkp");
    if (ovkp == nullptr) return Error();
    Cursor c(ovkp->body);
    const uint64_t first = c.U64();
    const uint64_t count = c.U64();
    if (c.Short()) return shortBox("ovkp");
    const auto max = static_cast<uint64_t>(media::kMaxFrameNumber);
    // The first frame may be 0 but the count may not. Both limits are tested while the values are
    // unsigned, before the casts to int64_t.
    if (first > max || count == 0 || count > max) {
      return Error::New(Sprintf("box \"ovkp\": frames %d:%d out of range", first, count));
    }
    track_.part = media::FrameRange{static_cast<int64_t>(first), static_cast<int64_t>(count)};
    // Comes after the check of Short(), so a missing period leaves framePeriod at 0 instead of
    // failing the file.
    if (c.Has(4)) track_.framePeriod = c.U32();  // a part written before it was recorded lacks it
    return Error();
  }

  Error readExtension(const std::vector<Box>& moov) {
    Result<std::vector<Box>> mvex = childrenOfNeeded(moov, "mvex");
    if (!mvex.ok()) return mvex.error();
    Result<const Box*> trex = need(*mvex, "trex");
    if (!trex.ok()) return trex.error();
    Cursor c((*trex)->body);
    c.Skip(4);
    const uint32_t trackId = c.U32();
    c.Skip(4);  // default_sample_description_index
    // The braced list is evaluated from left to right, which matches the order of the fields in
    // the box.
    defaults_ = {.duration = c.U32(), .size = c.U32(), .flags = c.U32()};
    if (c.Short()) return shortBox("trex");
    if (trackId != trackId_) return Error::New("box \"trex\": another track's");
    // Set only here; readFragment refuses a fragment while it is false, since the defaults would
    // be missing.
    track_.fragmented = true;
    return Error();
  }

  Error readFragment(std::string_view body, uint64_t moofAt) {
    if (!movieRead_) return Error::New("a fragment before the movie box");
    if (!track_.fragmented) return Error::New("a fragment in a file without \"mvex\"");
    Result<std::vector<Box>> moof = childrenOf(body);
    if (!moof.ok()) return moof.error().Wrap("box \"moof\"");
    // Track fragments are read in file order, as each one can continue the decode time of the one
    // before.
    for (const Box& box : *moof) {
      if (box.type != "traf") continue;
      Result<std::vector<Box>> traf = childrenOf(box.body);
      if (!traf.ok()) return traf.error().Wrap("box \"traf\"");
      if (Error err = readTrackFragment(*traf, moofAt)) return err.Wrap("box \"traf\"");
    }
    return Error();
  }

  Error readTrackFragment(const std::vector<Box>& traf, uint64_t moofAt) {
    Result<const Box*> tfhd = need(traf, "tfhd");
    if (!tfhd.ok()) return tfhd.error();
    Cursor c((*tfhd)->body);
    c.Skip(1);
    const auto flags = static_cast<uint32_t>(c.Number(3));
    if (c.U32() != trackId_) return Error::New("box \"tfhd\": another track's");
    // Data offsets count from the fragment's own box unless the header gives another base.
    const uint64_t base = flags & kBaseDataOffset ? c.U64() : moofAt;
    if (flags & kDescriptionIndex && c.U32() != 1) {
      return Error::New("box \"tfhd\": another sample description");
    }
    // A copy, so that one fragment's overrides do not reach the next.
    Defaults defaults = defaults_;
    if (flags & kDefaultDuration) defaults.duration = c.U32();
    if (flags & kDefaultSize) defaults.size = c.U32();
    if (flags & kDefaultFlags) defaults.flags = c.U32();
    if (c.Short()) return shortBox("tfhd");

    // With a 'tfdt' the fragment's decode time is set outright, gaps included; without one it goes
    // on from the last sample read.
    if (const Box* tfdt = find(traf, "tfdt")) {
      Cursor t(tfdt->body);
      const uint32_t version = t.U8();
      t.Skip(3);
      nextDecodeTime_ = t.Number(version == 1 ? 8 : 4);
      if (t.Short()) return shortBox("tfdt");
    }
    uint64_t at = base;  // where the next run's data starts when it gives no offset
    for (const Box& box : traf) {
      if (box.type != "trun") continue;
      if (Error err = readRun(box, defaults, base, at)) return err;
    }
    return Error();
  }

  // Appends the samples of a run, whose data offset counts from base; a run without one starts
  // at, where the previous run's data ends. at moves past the run's data.
  Error readRun(const Box& trun, const Defaults& defaults, uint64_t base, uint64_t& at) {
    Cursor c(trun.body);
    const uint32_t version = c.U8();
    const auto flags = static_cast<uint32_t>(c.Number(3));
    const uint32_t count = c.U32();
    // The data offset is signed and may point before base; the cast to int32_t keeps its sign when
    // it is widened.
    const int64_t dataOffset = flags & kDataOffset ? static_cast<int32_t>(c.U32()) : 0;
    const bool firstFlagsGiven = (flags & kFirstSampleFlags) != 0;
    const uint32_t firstFlags = firstFlagsGiven ? c.U32() : 0;
    // Each of the four flags that is set adds one 4-byte field to each sample. Size and
    // composition offset together make 8 bytes, so a run of 30 samples needs 240.
    const uint64_t fieldBytes = 4 * std::popcount(flags & (kSampleDuration | kSampleSize |
                                                           kSampleFlags | kCompositionOffset));
    if (c.Short() || !c.Has(count * fieldBytes)) return shortBox("trun");
    // Needed besides the check of the box: with no per-sample fields a sample takes no bytes
    // there, and the box then sets no bound on count.
    if (count > kMaxSamples - track_.samples.size()) {
      return Error::New(Sprintf("more than %d samples", kMaxSamples));
    }
    if (flags & kDataOffset) {
      if (dataOffset < 0 && static_cast<uint64_t>(-dataOffset) > base) {
        return Error::New("box \"trun\": data before the file");
      }
      // For a fragment box at 1000 that is 200 bytes long, followed by an 8-byte media header, an
      // offset of 208 gives 1208, the first byte of the samples.
      at = base + dataOffset;
    }
    for (uint32_t i = 0; i < count; ++i) {
      MP4Sample s;
      s.duration = flags & kSampleDuration ? c.U32() : defaults.duration;
      s.size = flags & kSampleSize ? c.U32() : defaults.size;
      uint32_t sampleFlags = flags & kSampleFlags ? c.U32() : defaults.flags;
      // The run's first-sample flags win over both the default and the sample's own field, which
      // has still been read to keep the cursor in step.
      if (i == 0 && firstFlagsGiven) sampleFlags = firstFlags;
      if (flags & kCompositionOffset) {
        const uint32_t offset = c.U32();
        if (version == 0 && offset > INT32_MAX) return Error::New("box \"trun\": offset too large");
        s.compositionOffset = static_cast<int32_t>(offset);
      }
      // The flag marks samples that are not sync samples, so flags of 0 mean a key sample.
      s.key = (sampleFlags & kNonSync) == 0;
      s.offset = at;
      s.decodeTime = nextDecodeTime_;
      // Also rejects a sample whose size is given nowhere, as the default of 0 counts as empty.
      // The position and time move on only for accepted samples.
      if (Error err = checkInFile(s, source_.Size(), sampleBytes_)) return err;
      at += s.size;
      nextDecodeTime_ += s.duration;
      track_.samples.push_back(s);
    }
    return Error();
  }

  // Held by reference, so the source must outlive the reader.
  Source& source_;
  MP4Track track_;
  bool movieRead_ = false;
  uint32_t trackId_ = 0;
  Defaults defaults_;
  // The decode time that the next fragment sample gets, unless a 'tfdt' replaces it first.
  uint64_t nextDecodeTime_ = 0;
  uint64_t sampleBytes_ = 0;  // of the samples read so far
};

}  // namespace

// Offset is tested first so that the subtraction cannot wrap; a read that does not fit whole fails
// without touching buffer.
Error BytesSource::ReadAt(uint64_t offset, std::span<char> buffer) {
  if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset) {
    return Error::New("a read past the end of the file");
  }
  std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return Error();
}

// The caller keeps fd open for as long as the source is used and closes it afterwards. Only a
// regular file is accepted, as the reader relies on a known size and on reads at arbitrary
// offsets.
Result<FdSource> FdSource::Open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return platform::ErrnoError("stat", errno);
  if (!S_ISREG(st.st_mode)) return Error::New("not a regular file");
  return FdSource(fd, static_cast<uint64_t>(st.st_size));
}

Error FdSource::ReadAt(uint64_t offset, std::span<char> buffer) {
  if (offset > size_ || buffer.size() > size_ - offset) {
    return Error::New("a read past the end of the file");
  }
  // pread may return fewer bytes than asked for, so the loop asks for the rest: if 10 of 16 bytes
  // arrive, the next call wants 6 at offset + 10. It leaves the descriptor's file position alone.
  for (size_t done = 0; done < buffer.size();) {
    const ssize_t n =
        ::pread(fd_, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::ErrnoError("read", errno);
    // The range was checked against the size taken at Open, so reaching the end here means that
    // the file has shrunk since.
    if (n == 0) return Error::New("the file ended early");
    done += static_cast<size_t>(n);
  }
  return Error();
}

Result<MP4Track> ReadMP4(Source& source) { return FileReader(source).Read(); }

// The size of a sample from ReadMP4 is at most kMaxSampleBytes, which bounds the resize. If the
// read fails, payload keeps the new size but its contents are not the sample. One string can be
// passed for many samples to reuse its storage.
Error ReadSample(Source& source, const MP4Sample& sample, std::string& payload) {
  payload.resize(sample.size);
  return source.ReadAt(sample.offset, payload);
}

}  // namespace tavrel::encoder::mp4
