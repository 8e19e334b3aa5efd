/*
 * Builds WebM files in memory with the project's own writer, sometimes patches their bytes, saves
 * them to a temporary file and checks what ReadWebMFile hands back or refuses. The write helper
 * turns a header and a list of frames into bytes, and the fixture's ReadBytes and ReadPath run the
 * reader and collect its callbacks into a Read. Round trips compare that with the frames that went
 * in, while one test takes ffprobe's view of a file made by ffmpeg as its reference, so both tools
 * must be installed. An Error converts to true when it holds a failure, so ASSERT_FALSE on one
 * means success.
 */
#include "encoder/webm/file_frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "encoder/media/internal/memory_output.h"
#include "platform/os/file.h"
#include "platform/text/format.h"
#include "tests/support/media.h"
#include "tests/support/temp_dir_test.h"

namespace tavrel::encoder::webm {
namespace {

using platform::Error;

// An owning copy of a WebMFrame, whose views end with the visitor's call. The defaulted comparison
// lets whole vectors be compared at once.
struct Frame {
  int64_t timeMs = 0;
  bool key = false;
  std::string payload;
  std::vector<std::pair<uint64_t, std::string>> additions;

  bool operator==(const Frame&) const = default;
};

// What one reading handed over. The header stays unset if the reading fails before giving one, and
// frames keeps those accepted before a stop.
struct Read {
  std::optional<WebMHeader> header;
  std::vector<Frame> frames;
};

WebMHeader header() {
  WebMHeader h;
  h.muxingApp = "m";
  h.writingApp = "w";
  // A number other than 1 shows that blocks are matched against the track entry's own number.
  h.trackNumber = 3;
  h.trackUid = 77;
  h.codecId = "V_VP9";
  // The explicit length keeps the final zero byte, which a plain C string would lose.
  h.codecPrivate = std::string("\x01\x01\x00", 3);
  h.width = 32;
  h.height = 24;
  h.alpha = true;
  h.colour.emplace().range = 2;
  h.defaultDurationNs = 40'000'000;
  return h;
}

// Frames with a key frame every fourth, payloads of their index and alpha additions.
std::vector<Frame> frames(int n) {
  std::vector<Frame> out;
  for (int i = 0; i < n; ++i) {
    // Neighbouring frames differ in every field but the key flag, so a swap or a stale buffer
    // shows. Frame 5, for example, is at 200 ms, not key, with 55 bytes of 'f' and the addition
    // "alpha5" under id 1.
    out.push_back({i * 40,
                   i % 4 == 0,
                   std::string(50 + i, static_cast<char>('a' + i % 26)),
                   {{1, "alpha" + std::to_string(i)}}});
  }
  return out;
}

// Encodes the frames as one finished file, with a duration of 40 ms per frame. With seekable false
// the output cannot be rewritten, so clusters keep an unknown size, which the byte-patching tests
// rely on.
std::string write(const std::vector<Frame>& in, bool seekable, const WebMHeader& h = header()) {
  media::internal::MemoryOutput output(seekable);
  platform::Result<WebMWriter> writer = WebMWriter::Start(output, h);
  EXPECT_TRUE(writer.ok());
  for (const Frame& f : in) {
    std::vector<WebMBlockAddition> additions;
    for (const auto& [id, data] : f.additions) additions.push_back({id, data});
    EXPECT_FALSE(writer->Write({f.timeMs, f.key, f.payload, additions}));
  }
  EXPECT_FALSE(writer->Finish(in.size() * 40.0));
  return output.bytes();
}

class ReadWebMFileTest : public testsupport::TempDirTest {
 protected:
  // Reads the file at path; stops with stopAt's error at that frame.
  Error ReadPath(const std::string& path, Payloads payloads, Read& out, size_t stopAt = SIZE_MAX) {
    platform::Result<platform::os::File> file = platform::os::OpenFile(path, O_RDONLY);
    EXPECT_TRUE(file.ok());
    const WebMFileVisitor visitor{.header =
                                      [&](const WebMHeader& h) {
                                        EXPECT_FALSE(out.header) << "a second header";
                                        out.header = h;
                                        return Error();
                                      },
                                  .frame =
                                      [&](const WebMFrame& f) {
                                        // Compared before the frame is stored, so stopAt 5 keeps
                                        // frames 0 to 4 and fails on the sixth. The default is
                                        // never reached.
                                        if (out.frames.size() == stopAt)
                                          return Error::New("stop here");
                                        Frame frame{f.timeMs, f.key, std::string(f.payload), {}};
                                        for (const WebMBlockAddition& a : f.additions) {
                                          frame.additions.emplace_back(a.id, std::string(a.data));
                                        }
                                        out.frames.push_back(std::move(frame));
                                        return Error();
                                      }};
    return ReadWebMFile(file->fd(), payloads, visitor);
  }
  // Goes through a real file because ReadWebMFile refuses descriptors that are not regular files.
  Error ReadBytes(const std::string& bytes, Payloads payloads, Read& out) {
    testsupport::WriteFile(Path("in.webm"), bytes);
    return ReadPath(Path("in.webm"), payloads, out);
  }
};

TEST_F(ReadWebMFileTest, ReadsTheHeaderAndEveryFrameAsWritten) {
  const std::vector<Frame> want = frames(300);
  // "pipe" describes only how the file was written; both variants are read back from a regular
  // file.
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "file" : "pipe");
    Read read;
    ASSERT_FALSE(ReadBytes(write(want, seekable), Payloads::kRead, read));
    EXPECT_EQ(read.header, header());
    EXPECT_EQ(read.frames, want);
  }
}

// The part a file says it holds comes back with its header, on a file and on a pipe.
TEST_F(ReadWebMFileTest, ReadsThePartAsWritten) {
  WebMHeader part = header();
  // The count of 7 differs from the 5 frames written: the reader passes the range on as tagged and
  // does not check it against the frames.
  part.part = media::FrameRange{.first = 300, .count = 7};
  const std::vector<Frame> want = frames(5);
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "file" : "pipe");
    Read read;
    ASSERT_FALSE(ReadBytes(write(want, seekable, part), Payloads::kSkip, read));
    EXPECT_EQ(read.header, part);
  }
}

TEST_F(ReadWebMFileTest, SkippingPayloadsKeepsTimesKeysAndAdditions) {
  std::vector<Frame> want = frames(300);
  Read read;
  ASSERT_FALSE(ReadBytes(write(want, true), Payloads::kSkip, read));
  // Only the payloads are dropped from the expectation, since block additions are still parsed
  // when payloads are skipped.
  for (Frame& f : want) f.payload.clear();
  EXPECT_EQ(read.frames, want);
}

// ffmpeg writes simple blocks; their times, key flags and sizes are what ffprobe sees.
TEST_F(ReadWebMFileTest, ReadsFfmpegsSimpleBlocks) {
  const std::string path = Path("ffmpeg.webm");
  // The trailing echo runs only if ffmpeg succeeds, which turns its exit status into text to
  // compare.
  ASSERT_EQ(testsupport::CommandOutput(
                "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 12 "
                "-c:v libvpx-vp9 -g 5 -deadline realtime -cpu-used 8 '" +
                path + "' && echo ok"),
            "ok\n");
  std::istringstream packets(testsupport::CommandOutput(
      "ffprobe -v error -show_packets -show_entries packet=pts,size,flags -of csv=p=0 '" + path +
      "'"));
  std::vector<std::string> want;
  for (std::string line; std::getline(packets, line);) want.push_back(line);
  Read read;
  ASSERT_FALSE(ReadPath(path, Payloads::kRead, read));
  ASSERT_TRUE(read.header);
  EXPECT_EQ(read.header->codecId, "V_VP9");
  std::vector<std::string> got;
  for (const Frame& f : read.frames) {
    // Same layout as ffprobe's lines: time, size, flags. Times are comparable because the file's
    // time unit is 1 ms, and the sizes need Payloads::kRead, as a skipped payload is empty.
    got.push_back(platform::Sprintf("%d,%d,%s", f.timeMs, f.payload.size(), f.key ? "K_" : "__"));
  }
  EXPECT_EQ(got, want);
}

// file, written for a pipe (clusters of unknown size), with its first cluster at timeMs.
std::string withFirstClusterAt(std::string file, uint64_t timeMs) {
  const size_t cluster = file.find("\x1f\x43\xb6\x75\x01\xff\xff\xff\xff\xff\xff\xff");
  EXPECT_NE(cluster, std::string::npos);
  // EXPECT_NE does not leave the function, and adding 12 to npos would wrap round to a wrong
  // offset.
  if (cluster == std::string::npos) return file;
  const size_t timecode = cluster + 12;
  // The time code's id, then 0x88, a one-byte size field meaning 8 bytes. The loop adds the value
  // with its highest byte first.
  std::string element("\xe7\x88", 2);
  for (int shift = 56; shift >= 0; shift -= 8) element += static_cast<char>(timeMs >> shift);
  // Replaces the id, the one-byte size and the value it counts: an old e7 81 00 is 2 + 1 = 3 bytes
  // and becomes 10. The file may grow because the cluster declares no size to correct.
  return file.replace(timecode, 2 + (static_cast<uint8_t>(file[timecode + 1]) & 0x7f), element);
}

// bytes with the first from replaced by to.
std::string replaced(std::string bytes, std::string_view from, std::string_view to) {
  // A from or to given as a plain literal ends at its first zero byte, so callers pass a
  // std::string with a length when the pattern holds one.
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << "nothing to replace";
  return at == std::string::npos ? bytes : bytes.replace(at, from.size(), to);
}

TEST_F(ReadWebMFileTest, RefusesFilesThatAreNotOneWholeSegment) {
  // Written seekable so that the segment declares its real size; otherwise neither the cut nor the
  // appended bytes would be recognised as such.
  const std::string whole = write(frames(20), true);
  // Each want is the exact error text, with numbers taken from the bytes. The segment starts at
  // byte 36 with a 12-byte id and size, so it declares the whole length less 48. In "RIFF", 'R'
  // starts a two-byte id, and the following "FF" is the size field 0x4646, which without its
  // marker bit is 0x0646, or 1606.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"cut inside a frame", whole.substr(0, whole.size() / 2),
       platform::Sprintf("the file ends inside an element: the one at byte 36 declares %d bytes, "
                         "more than follow",
                         whole.size() - 48)},
      // 26 bytes whose document type declares 2^56 bytes: refused before anything is allocated.
      {"a huge element",
       std::string("\x1a\x45\xdf\xa3\x01\xff\xff\xff\xff\xff\xff\xff\x42\x82"
                   "\x01\x04\x00\x00\x00\x00\x00\x00webm",
                   26),
       "the file ends inside an element: the one at byte 12 declares 1125899906842624 bytes, "
       "more than follow"},
      {"bytes after the segment", whole + std::string("\x1A\x45\xDF\xA3\x80", 5),
       "data after the end of the segment"},
      {"a second segment", whole + whole, "data after the end of the segment"},
      // A cluster at 2^63 - 1 ms, whose second frame's time overflowed (the fuzzer's check of
      // undefined behaviour, on an input made for it).
      {"a cluster at the end of time", withFirstClusterAt(write(frames(3), false), INT64_MAX),
       "a cluster at 9223372036854775807 ms, later than any frame can be"},
      {"a width of 0", replaced(whole, "\xb0\x81\x20", std::string("\xb0\x81\x00", 3)),
       "size 0x24, not from 1 to 65536"},
      {"empty", "", "no video track"},
      {"not WebM", "RIFF0000WAVEfmt ",
       "the file ends inside an element: the one at byte 0 declares 1606 bytes, more than follow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks must not depend on payloads being read, so both modes have to give the same text.
    for (Payloads payloads : {Payloads::kRead, Payloads::kSkip}) {
      Read read;
      EXPECT_EQ(ReadBytes(c.bytes, payloads, read).Text(), c.want);
    }
  }
}

// A block group without a block holds no frame: the frames around it are read as they are.
TEST_F(ReadWebMFileTest, ABlockGroupWithoutABlockIsPassedOver) {
  const std::string whole = write(frames(8), false);
  // The first cluster, of unknown size, and its time code element right after it.
  const size_t cluster = whole.find("\x1f\x43\xb6\x75\x01\xff\xff\xff\xff\xff\xff\xff");
  ASSERT_NE(cluster, std::string::npos);
  const size_t timecode = cluster + 12;
  // The offsets below hold only if the time code directly follows the cluster's 12-byte header.
  ASSERT_EQ(whole[timecode], '\xe7');
  const size_t afterTimecode = timecode + 2 + (static_cast<uint8_t>(whole[timecode + 1]) & 0x7f);
  std::string bytes = whole;
  // 0xa0 is a block group's id and 0x80 a size of zero. It lands before the first frame, inside a
  // cluster of unknown size, so no cluster size needs adjusting.
  bytes.insert(afterTimecode, "\xa0\x80", 2);
  for (Payloads payloads : {Payloads::kRead, Payloads::kSkip}) {
    Read read;
    ASSERT_FALSE(ReadBytes(bytes, payloads, read));
    // A group wrongly counted as a frame would make nine and push the frame at 40 ms out of index
    // 1. The assertion also guards that index.
    ASSERT_EQ(read.frames.size(), 8u);
    EXPECT_EQ(read.frames[1].timeMs, 40);
  }
}

TEST_F(ReadWebMFileTest, APipeIsNotARegularFile) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  Read read;
  // The visitor's functions are empty and would throw if called, and reading the pipe would block
  // while its write end is open. The test therefore relies on the file type being refused before
  // anything is read.
  EXPECT_EQ(ReadWebMFile(ends[0], Payloads::kRead, {}).Text(), "not a regular file");
  close(ends[0]);
  close(ends[1]);
}

TEST_F(ReadWebMFileTest, AVisitorsErrorStopsTheReading) {
  testsupport::WriteFile(Path("in.webm"), write(frames(20), true));
  Read read;
  EXPECT_EQ(ReadPath(Path("in.webm"), Payloads::kRead, read, 5).Text(), "stop here");
  EXPECT_EQ(read.frames.size(), 5u);
}

}  // namespace
}  // namespace tavrel::encoder::webm
