#include "encoder/frames/png_frames.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/text/format.h"

namespace tavrel::encoder::frames {
namespace {

using ::testing::ElementsAreArray;

// A std::string copy of the view, so that it can be joined to other strings with +.
const std::string kSig(kPNGSignature);

// The start of a PNG file: signature, IHDR chunk with the given size, then body.
std::string png(uint32_t width, uint32_t height, const std::string& body = "body") {
  // The explicit length 8 keeps the zero bytes of the literal. The header promises 13 data bytes,
  // but just the 8 size bytes follow, so the splitter takes body's first bytes for the rest of the
  // data and the CRC. That check fails, and the frame runs to the next signature. With the default
  // body the result is 28 bytes long.
  std::string s = kSig + std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {width, height}) {
    // Most significant byte first, as PNG stores its integers: 640 becomes 00 00 02 80.
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift & 0xff);
  }
  return s + body;
}

// A descriptor pair whose reader sees exactly one piece per read: the pieces travel as the
// messages of a sequenced-packet socket.
struct PieceSocket {
  // A read returns one message and discards what does not fit the reader's buffer, so a piece
  // above the splitter's read size of 65,536 bytes would lose its tail.
  PieceSocket() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0); }
  ~PieceSocket() {
    CloseWriter();
    close(fd[0]);
  }
  void CloseWriter() {
    // The -1 makes a second call harmless. Tests close the writer to end the input and the
    // destructor calls this again; closing the old number twice could hit a descriptor opened
    // since.
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  int fd[2] = {-1, -1};
};

// Splits the stream that arrives as pieces (each at most 65,536 bytes, none empty, since an
// empty message reads as the end), one read per piece.
std::vector<std::string> splitPieces(const std::vector<std::string>& pieces) {
  // Declared first so that it is destroyed last: the splitter is joined, then the writer, and then
  // the descriptors are closed.
  PieceSocket sock;
  // Writing needs its own thread. The splitter stops reading when its queue of 5 is full, so a
  // long stream written before the first Receive could fill the socket and block for good.
  std::jthread writer([&] {
    for (const std::string& piece : pieces) {
      EXPECT_EQ(write(sock.fd[1], piece.data(), piece.size()), ssize_t(piece.size()));
    }
    // Gives the splitter its end of input; without it the receive loop below would wait forever.
    sock.CloseWriter();
  });
  PNGFrameSplitter splitter = splitPNGFrames(sock.fd[0]);
  std::vector<std::string> frames;
  while (std::optional<std::string> frame = splitter.frames().Receive()) {
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// The splitting rules, applied literally: append each read to the pending bytes, drop what
// precedes the first signature, cut before every later one, and flush a begun frame at the end.
std::vector<std::string> referenceSplit(const std::vector<std::string>& pieces) {
  // Knows nothing of chunks, so it agrees with the splitter just on streams whose chunk structure
  // is broken. An intact frame holding a signature in its data would be cut here but not by the
  // splitter.
  std::string pending;
  std::vector<std::string> frames;
  for (const std::string& piece : pieces) {
    pending += piece;
    for (;;) {
      if (!pending.starts_with(kSig)) {
        size_t i = pending.find(kSig);
        if (i == std::string::npos) {
          // Up to 7 trailing bytes may be the start of a signature that the next read completes; 8
          // would already have been found. After "garbage\x89PN" the 7 bytes kept are
          // "bage\x89PN".
          if (pending.size() > 7) pending.erase(0, pending.size() - 7);
          break;
        }
        pending.erase(0, i);
      }
      // Starts at 1 to pass over the frame's own signature at 0. Without a later signature the
      // frame stays pending, since the next read may still extend it.
      size_t j = pending.find(kSig, 1);
      if (j == std::string::npos) break;
      frames.push_back(pending.substr(0, j));
      pending.erase(0, j);
    }
  }
  // What is pending here either begins with a signature, and is the last frame however short, or
  // is at most 7 stray bytes, which are dropped.
  if (pending.starts_with(kSig)) frames.push_back(pending);
  return frames;
}

struct SplitCase {
  std::string name;
  std::vector<std::string> pieces;
  std::vector<std::string> want;
};

// s cut into pieces of n bytes (the last one shorter).
std::vector<std::string> chop(const std::string& s, size_t n) {
  std::vector<std::string> pieces;
  // n must not be 0, or the loop would not advance. An empty s gives no pieces at all, so no empty
  // message is sent that would read as the end.
  for (size_t i = 0; i < s.size(); i += n) pieces.push_back(s.substr(i, n));
  return pieces;
}

std::vector<SplitCase> splitCases() {
  const std::string a = png(640, 480, "first image"), b = png(2, 3, "second"), c = png(1, 1);
  // Each body byte is a possible first byte of a signature, so the search meets a false start at
  // every position. The frame is 300,024 bytes long, and in reads of 65,536 it ends inside the
  // fifth.
  const std::string big = png(4000, 3000, std::string(300000, '\x89'));
  std::vector<SplitCase> cases = {
      {"empty input", {}, {}},
      {"leading garbage dropped", {"garbage\x89PN" + a, b}, {a, b}},
      {"no signature at all", {"no png here", std::string(65000, '\x89'), "\x89PNG\r\n\x1a"}, {}},
      {"seven stray bytes dropped", {"\x89PNG\r\n\x1a"}, {}},
      {"stray bytes after garbage dropped", {std::string(100, 'x') + "\x89PNG"}, {}},
      {"one image", {a}, {a}},
      {"two images in one read", {a + b}, {a, b}},
      {"three images in one read", {a + b + c}, {a, b, c}},
      {"second image held until the end", {a + b, "more of b"}, {a, b + "more of b"}},
      {"images read byte by byte", chop(a + b, 1), {a, b}},
      {"signature inside an image", {a + kSig + "tail"}, {a, kSig + "tail"}},
      {"truncated last image", {a + kSig}, {a, kSig}},
      {"frame spanning many full reads", chop(big + b, 65536), {big, b}},
      {"frame spanning many odd reads", chop(big + a + c, 9999), {big, a, c}},
  };
  // Tries the 7 places inside the signature where a read can end. With k = 3 the first read ends
  // in "\x89PN", which looks like image data until the next read brings the other 5 bytes; the cut
  // must then fall 3 bytes before the read boundary.
  for (size_t k = 1; k < kSig.size(); ++k) {
    std::string ks = std::to_string(k);
    cases.push_back({"signature split after " + ks + " bytes",
                     {a + kSig.substr(0, k), kSig.substr(k) + b.substr(8)},
                     {a, b}});
    cases.push_back({"first signature split after " + ks + " bytes",
                     {"junk" + kSig.substr(0, k), kSig.substr(k) + b.substr(8)},
                     {b}});
    // Here no single read holds a whole signature, and the frames are bare signatures of 8 bytes.
    cases.push_back({"signature split after " + ks + " bytes, short pieces",
                     {kSig.substr(0, k), kSig.substr(k), kSig.substr(0, k), kSig.substr(k)},
                     {kSig, kSig}});
  }
  return cases;
}

TEST(SplitPNGFramesTest, CutsAtEverySignature) {
  for (const SplitCase& tc : splitCases()) {
    SCOPED_TRACE(tc.name);
    // Checks the reference against the hand-written lists first, since the random test below has
    // nothing else to compare with.
    EXPECT_THAT(referenceSplit(tc.pieces), ElementsAreArray(tc.want)) << "reference disagrees";
    EXPECT_THAT(splitPieces(tc.pieces), ElementsAreArray(tc.want));
  }
}

// Streams of signatures, signature prefixes and bytes that are often the signature's first,
// read in pieces of random size, come out as the literal rules cut them.
TEST(SplitPNGFramesTest, AgreesWithTheRulesOnRandomStreams) {
  std::mt19937 rng(20240611);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 200; ++round) {
    // Tokens begin with 'x' or \x89, so the four bytes after a signature, read as a chunk length,
    // are at least 0x78000000, far above the 64 MiB limit. The splitter therefore cuts by
    // signature alone, as referenceSplit does.
    std::string stream;
    for (size_t tokens = below(40); tokens > 0; --tokens) {
      switch (below(4)) {
        case 0:
          stream += kSig;
          break;
        case 1:
          stream += kSig.substr(0, 1 + below(7));
          break;
        case 2:
          // Rounds 1, 11, 21 and so on get runs of up to 200,000 bytes. These rounds are odd, so
          // they use the large pieces below; in pieces of at most 16 bytes such a run would need
          // over 12,000 writes.
          stream += std::string(1 + below(round % 10 == 1 ? 200000 : 100), 'x');
          break;
        default:
          stream += std::string(1 + below(3), '\x89');
          break;
      }
    }
    std::vector<std::string> pieces;
    size_t maxPiece = round % 2 == 0 ? 16 : 65536;
    for (size_t i = 0; i < stream.size();) {
      // At least 1, because an empty message would end the stream early, and at most 65,536, what
      // one read takes. substr shortens the last piece.
      size_t n = 1 + below(maxPiece);
      pieces.push_back(stream.substr(i, n));
      i += n;
    }
    SCOPED_TRACE(testing::Message() << "round " << round);
    ASSERT_EQ(splitPieces(pieces), referenceSplit(pieces));
  }
}

TEST(SplitPNGFramesTest, SmallFrameAfterAHugeOneHoldsLittleMemory) {
  const std::string huge = png(1, 1, std::string(1 << 20, 'x')), small = png(1, 1);
  std::vector<std::string> frames = splitPieces(chop(huge + small + small, 65536));
  ASSERT_THAT(frames, ElementsAreArray({huge, small, small}));
  // The frame right after the huge one is 28 bytes long and must own fewer than 56, so it may not
  // be handed on in the buffer that grew to hold 1 MiB.
  EXPECT_LT(frames[1].capacity(), 2 * small.size());
}

TEST(SplitPNGFramesTest, UnreadableDescriptorEndsTheStream) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Reading fails at once on both: -1 is no descriptor, and fds[1] is the write end of the pipe.
  for (int fd : {-1, fds[1]}) {
    SCOPED_TRACE(fd);
    PNGFrameSplitter splitter = splitPNGFrames(fd);
    EXPECT_EQ(splitter.frames().Receive(), std::nullopt);
  }
  close(fds[0]);
  close(fds[1]);
}

// Destruction returns while the splitter waits for input or for room in the queue.
TEST(SplitPNGFramesTest, DestructionStopsAWaitingSplitter) {
  const std::string frame = png(1, 1);
  // With 0 frames the splitter waits for its first input. With 1 it holds a begun frame and waits
  // for the signature that would end it. With 8, seven frames are complete, five fill the queue
  // and the sixth waits for room.
  for (size_t frames : {size_t{0}, size_t{1}, kFrameQueueCapacity + 3}) {
    SCOPED_TRACE(frames);
    PieceSocket sock;
    for (size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(write(sock.fd[1], frame.data(), frame.size()), ssize_t(frame.size()));
    }
    platform::Queue<int64_t> total(1);
    {
      PNGFrameSplitter splitter = splitPNGFrames(sock.fd[0], {.total = &total});
      if (frames > kFrameQueueCapacity) {
        while (splitter.frames().Size() < kFrameQueueCapacity) std::this_thread::yield();
      }
    }
    // The writer is still open, so the input has not ended: the queue must be closed without a
    // count, rather than left open, which would block this Receive.
    EXPECT_EQ(total.Receive(), std::nullopt) << "stopped before the input's end";
  }
}

TEST(SplitPNGFramesTest, MovedSplitterKeepsItsFrames) {
  PieceSocket sock;
  const std::string frame = png(1, 1);
  ASSERT_EQ(write(sock.fd[1], frame.data(), frame.size()), ssize_t(frame.size()));
  sock.CloseWriter();
  PNGFrameSplitter first = splitPNGFrames(sock.fd[0]);
  // The thread may be running during the move. It works on the state behind a pointer, whose
  // address the move does not change.
  PNGFrameSplitter second(std::move(first));
  EXPECT_EQ(second.frames().Receive(), frame);
  EXPECT_EQ(second.frames().Receive(), std::nullopt);
}

// --- Frames with an intact chunk structure.

// A chunk of type with data and its CRC (or crc, when given).
std::string chunk(const std::string& type, const std::string& data,
                  std::optional<uint32_t> crc = std::nullopt) {
  auto be32 = [](uint32_t v) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
    return out;
  };
  // The CRC covers type and data but not the length, and the length counts the data alone. An
  // empty IEND is thus 12 bytes: 4 of length, 4 of type and 4 of CRC.
  const std::string typeAndData = type + data;
  const uint32_t actual = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typeAndData.data()), typeAndData.size()));
  return be32(static_cast<uint32_t>(data.size())) + typeAndData + be32(crc.value_or(actual));
}

// A PNG file of intact chunks: signature, IHDR, the chunks given, IEND.
std::string intactPNG(const std::vector<std::string>& chunks) {
  // A header for 2 by 3 pixels, 8 bits, RGB. The splitter follows lengths, types and CRCs but does
  // not decompress, so the IDAT contents in these tests can be plain text.
  std::string s = kSig + chunk("IHDR", std::string("\0\0\0\x02\0\0\0\x03\x08\x02\0\0\0", 13));
  for (const std::string& c : chunks) s += c;
  return s + chunk("IEND", "");
}

TEST(SplitPNGFramesTest, FollowsTheChunksOfIntactFrames) {
  const std::string plain = intactPNG({chunk("IDAT", "pixels")});
  const std::string inPrivate = intactPNG({chunk("prVt", "a" + kSig + "b"), chunk("IDAT", "px")});
  const std::string inText = intactPNG({chunk("tEXt", "Comment\0" + kSig), chunk("IDAT", "px")});
  const std::string inData = intactPNG({chunk("IDAT", kSig + kSig), chunk("IDAT", "x" + kSig)});
  const std::string badCRC = intactPNG({chunk("IDAT", "ab" + kSig + "cd", 7)});
  // Searching from 1 finds the signature in the damaged chunk. The first part is 43 bytes:
  // signature 8, IHDR 25, then length, type and "ab".
  const std::string cut = badCRC.substr(0, badCRC.find(kSig, 1));
  // The length 0x05000000 is 83,886,080 bytes, above the limit of 67,108,864, so the splitter must
  // look for the next signature instead of waiting for that much data.
  const std::string longChunk = kSig + std::string("\x05\0\0\0IDAT", 8) + "pixels";
  // Removes IEND (12 bytes), the CRC of IDAT (4) and "xels" (4). The 8 bytes still owed to the
  // chunk are then supplied by the next file's signature, and the failing CRC must bring the
  // splitter back to cut before it.
  const std::string truncated = plain.substr(0, plain.size() - 20);
  // Runs of chunks of one length, with a signature late in one of them, and cut short.
  std::vector<std::string> run(40, chunk("IDAT", "abcd"));
  const std::string manyChunks = intactPNG(run);
  // Both chunks keep the length 4, so the run stays uniform. A CRC, a length and a type lie
  // between the halves, so the stream holds no signature there.
  run[33] = chunk("IDAT", kSig.substr(0, 4));
  run[34] = chunk("IDAT", kSig.substr(4));
  const std::string straddling = intactPNG(run);
  run[30] = chunk("IDAT", "ab" + kSig + "cd");
  const std::string runWithSignature = intactPNG(run);
  run[30] = chunk("IDAT", "ab" + kSig + "cd", 9);
  const std::string runWithBadCRC = intactPNG(run);
  const std::string runCut = runWithBadCRC.substr(0, runWithBadCRC.find(kSig, 1));
  // Takes off IEND (12 bytes), five chunks of 16 and the data and CRC of a sixth, which keeps its
  // length and type. The signature of the file that follows fills exactly those 8 bytes.
  const std::string runTruncated = manyChunks.substr(0, manyChunks.size() - 100);
  // Runs broken by a chunk of the same length: IEND, another type, a type that is no letters.
  const std::string emptyRun = intactPNG(std::vector<std::string>(40, chunk("IDAT", "")));
  std::vector<std::string> mixed(40, chunk("IDAT", "abcd"));
  mixed[20] = chunk("tEXt", "abcd");
  const std::string otherType = intactPNG(mixed);
  // The CRC is computed over this type and matches; the digit alone breaks the structure. From
  // there on signatures decide, so the one in chunk 30 cuts the frame although that chunk's own
  // CRC is right.
  mixed[20] = chunk("ID1T", "abcd");
  mixed[30] = chunk("IDAT", "ab" + kSig + "cd");
  const std::string damagedType = intactPNG(mixed);
  const std::string damagedCut = damagedType.substr(0, damagedType.find(kSig, 1));
  std::vector<SplitCase> cases = {
      {"one intact frame", {plain}, {plain}},
      {"a signature in a private chunk", {inPrivate + plain}, {inPrivate, plain}},
      {"a signature in a text chunk", {inText + inText}, {inText, inText}},
      {"signatures in image data", {inData + plain + inData}, {inData, plain, inData}},
      {"garbage between frames dropped", {plain + "garbage" + plain + "\x89PNG"}, {plain, plain}},
      {"a signature in a chunk whose CRC fails cuts the frame",
       {badCRC},
       {cut, badCRC.substr(cut.size())}},
      {"a chunk too long to trust", {longChunk + plain}, {longChunk, plain}},
      {"a truncated frame before an intact one", {truncated + plain}, {truncated, plain}},
      {"a truncated frame at the end", {plain + truncated}, {plain, truncated}},
      {"many chunks of one length", {manyChunks + manyChunks}, {manyChunks, manyChunks}},
      {"the signature's halves in two chunks of a run", {straddling + plain}, {straddling, plain}},
      {"a signature in a chunk of a run", {runWithSignature + plain}, {runWithSignature, plain}},
      {"a signature in a damaged chunk of a run",
       {runWithBadCRC + plain},
       {runCut, runWithBadCRC.substr(runCut.size()), plain}},
      {"a truncated run", {runTruncated + plain}, {runTruncated, plain}},
      {"a run of empty chunks up to IEND", {emptyRun + plain}, {emptyRun, plain}},
      {"a chunk of another type in a run", {otherType + plain}, {otherType, plain}},
      {"a signature after a damaged type in a run",
       {damagedType + plain},
       {damagedCut, damagedType.substr(damagedCut.size()), plain}},
  };
  for (const SplitCase& tc : cases) {
    const std::string whole = std::accumulate(tc.pieces.begin(), tc.pieces.end(), std::string());
    // Single bytes put a read boundary at every position, pieces of 5 let it drift through the
    // fields, and 65,536 delivers each of these streams in one read.
    for (size_t size : {size_t{1}, size_t{5}, size_t{65536}}) {
      SCOPED_TRACE(tc.name + ", pieces of " + std::to_string(size));
      EXPECT_THAT(splitPieces(chop(whole, size)), ElementsAreArray(tc.want));
    }
  }
}

// A frame is handed on when its IEND has arrived, while the input stays open.
TEST(SplitPNGFramesTest, HandsAFrameOnAtItsEnd) {
  const std::string frame = intactPNG({chunk("IDAT", "pixels")});
  PieceSocket sock;
  ASSERT_EQ(write(sock.fd[1], frame.data(), frame.size()), ssize_t(frame.size()));
  PNGFrameSplitter splitter = splitPNGFrames(sock.fd[0]);
  // The writer stays open, so a splitter that waited for another signature or the end would not
  // deliver; the deadline turns that into a failure instead of a hang.
  auto got =
      platform::ReceiveOr(splitter.frames(), {}, platform::Clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(got.item, frame);
}

// With marks, each run of bytes outside the frames is an empty frame in its place. The splitter
// counts the bytes it reads, and names the last frame when the input ends inside it.
TEST(SplitPNGFramesTest, MarksDroppedBytesAndTheFrameCutOff) {
  const std::string a = intactPNG({chunk("IDAT", "first")});
  const std::string b = intactPNG({chunk("IDAT", "second")});
  const std::string cut = b.substr(0, b.size() - 5);
  // A chunk type that is not four letters: the frame runs to the end, damaged but not cut off.
  const std::string damaged = kSig + std::string("\0\0\0\x04", 4) + "12#4data";
  // An image of 150 bytes whose data chunk says 6,000,000: the images after it are still found.
  const std::string longChunk = (kSig + chunk("IHDR", std::string(13, '\x01')) +
                                 std::string("\x00\x5b\x8d\x80IDAT", 8) + std::string(200, 'z'))
                                    .substr(0, 150);
  const struct {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
    int64_t cutOff;
  } cases[] = {
      {"empty", {}, {}, 0},
      {"nothing dropped", {a + b}, {a, b}, 0},
      {"before the first", {"\xff\xd8\xff\xe0JFIF", a}, {"", a}, 0},
      {"between two", {a + "\n\n", b}, {a, "", b}, 0},
      {"after the last", {a + "x"}, {a, ""}, 0},
      {"a signature's first bytes after the last", {a + kSig.substr(0, 7)}, {a, ""}, 0},
      {"nothing but other bytes", {std::string(60000, 'j'), std::string(10000, 'j')}, {""}, 0},
      {"the last one cut off", {a, cut}, {a, cut}, 2},
      {"cut off after other bytes", {"xx" + cut}, {"", cut}, 2},
      {"a damaged last one", {a + damaged}, {a, damaged}, 0},
      {"a chunk longer than the rest of the input", {a + longChunk + b + a}, {a, longChunk, b, a},
       2},
      {"two such in a row", {a + longChunk, longChunk + b}, {a, longChunk, longChunk, b}, 3},
      {"such a one last", {a + longChunk}, {a, longChunk}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceSocket sock;
    size_t bytes = 0;
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(write(sock.fd[1], piece.data(), piece.size()), ssize_t(piece.size()));
      bytes += piece.size();
    }
    sock.CloseWriter();
    platform::Queue<int64_t> total(1);
    PNGFrameSplitter splitter = splitPNGFrames(sock.fd[0], {.markDropped = true, .total = &total});
    std::vector<std::string> frames;
    while (std::optional<std::string> frame = splitter.frames().Receive()) {
      frames.push_back(std::move(*frame));
    }
    EXPECT_EQ(frames, c.want);
    EXPECT_EQ(total.Receive(), static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(total.Receive(), std::nullopt) << "given once";
    EXPECT_EQ(splitter.CutOff(), c.cutOff);
    EXPECT_EQ(splitter.BytesRead(), bytes);
  }
}

// A frame longer than the longest, whole or running on without an end, is dropped and counted
// as bytes outside the frames, never held beyond the longest; the frames after it are found,
// however the input is read.
TEST(SplitPNGFramesTest, AFrameLongerThanTheLongestIsDropped) {
  const std::string a = intactPNG({chunk("IDAT", "first")});
  const std::string whole = intactPNG({chunk("IDAT", std::string(3000, 'p'))});
  const std::string endless = kSig + std::string(5000, 'j');  // no chunks: runs to the next one
  const struct {
    std::string name;
    std::string stream;
    std::vector<std::string> want;
  } cases[] = {
      {"whole, between two", a + whole + a, {a, "", a}},
      {"without an end, between two", a + endless + a, {a, "", a}},
      {"without an end, last", a + endless, {a, ""}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{100}, c.stream.size()}) {
      SCOPED_TRACE(c.name + platform::Sprintf(", read %d bytes at a time", piece));
      PieceSocket sock;
      for (const std::string& p : chop(c.stream, piece)) {
        ASSERT_EQ(write(sock.fd[1], p.data(), p.size()), ssize_t(p.size()));
      }
      sock.CloseWriter();
      PNGFrameSplitter splitter =
          splitPNGFrames(sock.fd[0], {.markDropped = true, .maxFrameBytes = 1000});
      std::vector<std::string> frames;
      while (std::optional<std::string> frame = splitter.frames().Receive()) {
        frames.push_back(std::move(*frame));
      }
      EXPECT_EQ(frames, c.want);
    }
  }
}

// A range hands on only its frames, numbered as the whole input numbers them (marks included),
// and once its last frame is queued the input is read no further.
TEST(SplitPNGFramesTest, RangeHandsOnItsFramesAndStopsReading) {
  const std::string a = intactPNG({chunk("IDAT", "first")});
  const std::string b = intactPNG({chunk("IDAT", "second")});
  const std::string c = intactPNG({chunk("IDAT", "third")});
  const std::string cut = c.substr(0, c.size() - 5);
  // Frames 0 (a), 1 (b), 2 (the mark of "junk"), 3 (c), 4 (a), one read each.
  const std::vector<std::string> input = {a, b, "junk", c, a};
  // found counts from the start of the input, while cutOff counts within the range. In the last
  // case the cut file is the third frame found but the second one queued. With first = 7 all five
  // frames are found and none is queued.
  const struct {
    std::string name;
    std::vector<std::string> pieces;
    int64_t first;
    std::optional<int64_t> count;
    std::vector<std::string> want;
    size_t piecesRead;
    int64_t found;
    int64_t cutOff;
  } cases[] = {
      {"all", input, 0, std::nullopt, {a, b, "", c, a}, 5, 5, 0},
      {"from the start", input, 0, 2, {a, b}, 2, 2, 0},
      {"inside", input, 1, 3, {b, "", c}, 4, 4, 0},
      {"starting on a skipped image", input, 2, 2, {"", c}, 4, 4, 0},
      // The mark is known to have ended only when the next frame begins.
      {"a skipped image only", input, 2, 1, {""}, 4, 3, 0},
      {"to the end", input, 3, std::nullopt, {c, a}, 5, 5, 0},
      {"past the end", input, 3, 10, {c, a}, 5, 5, 0},
      {"starting past the end", input, 7, 2, {}, 5, 5, 0},
      {"ending on a frame cut off", {a, b, cut}, 1, 5, {b, cut}, 3, 3, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PieceSocket sock;
    for (const std::string& piece : k.pieces) {
      ASSERT_EQ(write(sock.fd[1], piece.data(), piece.size()), ssize_t(piece.size()));
    }
    sock.CloseWriter();
    PNGFrameSplitter splitter =
        splitPNGFrames(sock.fd[0], {.markDropped = true, .first = k.first, .count = k.count});
    std::vector<std::string> frames;
    while (std::optional<std::string> frame = splitter.frames().Receive()) {
      frames.push_back(std::move(*frame));
    }
    EXPECT_EQ(frames, k.want);
    size_t bytes = 0;
    // One piece is one read, so the byte count shows after which piece the splitter stopped.
    for (size_t i = 0; i < k.piecesRead; ++i) bytes += k.pieces[i].size();
    EXPECT_EQ(splitter.BytesRead(), bytes);
    EXPECT_EQ(splitter.CutOff(), k.cutOff);
    EXPECT_EQ(splitter.Found(), k.found);
  }
}

TEST(SplitPNGFramesTest, ReadErrorsAreKept) {
  // A directory opens for reading, but read() on it fails, which gives an error that is not the
  // end of input. The inner block joins the splitter before the descriptor is closed.
  int dir = open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  {
    PNGFrameSplitter splitter = splitPNGFrames(dir);
    EXPECT_EQ(splitter.frames().Receive(), std::nullopt);
    EXPECT_EQ(splitter.Err().Text(), "read: Is a directory");
  }
  close(dir);
  PieceSocket sock;
  sock.CloseWriter();
  PNGFrameSplitter ended = splitPNGFrames(sock.fd[0]);
  EXPECT_EQ(ended.frames().Receive(), std::nullopt);
  EXPECT_FALSE(ended.Err());
}

// What the probe says of a frame: its size, or its error's text.
using Probe = std::variant<PNGDimensions, std::string>;

Probe probe(std::string_view frame) {
  platform::Result<PNGDimensions> dims = getPNGDimensions(frame);
  if (!dims.ok()) return dims.error().Text();
  return *dims;
}

TEST(GetPNGDimensionsTest, ChecksInOrder) {
  // Four different bytes in the width expose a wrong byte order or offset, and the height's high
  // bit exposes a signed conversion.
  const std::string good = png(0x01020304, 0xfffffffe);
  std::string badMagic = good, badChunk = good, badLength = good;
  // Offset 1 lies in the signature, 12 is the first letter of the chunk type and 8 the top byte of
  // the chunk length, which the probe ignores.
  badMagic[1] = 'Q';
  badChunk[12] = 'i';
  badLength[8] = '\x7f';
  // Inputs with two faults fix the order of the checks: 23 bytes of 'x' report the length, 24
  // report the signature and not the chunk.
  struct Case {
    std::string name, frame;
    Probe want;
  } cases[] = {
      {"empty", "", "png data too short"},
      {"23 bytes", good.substr(0, 23), "png data too short"},
      {"23 bytes, no magic", std::string(23, 'x'), "png data too short"},
      {"24 bytes", good.substr(0, 24), PNGDimensions{0x01020304, 0xfffffffe}},
      {"longer", good, PNGDimensions{0x01020304, 0xfffffffe}},
      {"bad magic", badMagic, "invalid png magic"},
      {"bad magic and chunk", std::string(24, 'x'), "invalid png magic"},
      {"first chunk not IHDR", badChunk, "first chunk is not IHDR"},
      {"chunk length unchecked", badLength, PNGDimensions{0x01020304, 0xfffffffe}},
      {"zero width", png(0, 7), PNGDimensions{0, 7}},
      {"zero height", png(7, 0), PNGDimensions{7, 0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(probe(tc.frame), tc.want);
  }
}

// The frames that the splitter cuts from damaged input are told apart by the probe.
TEST(SplitAndProbeTest, DamagedFramesFailTheProbe) {
  // The text after the inner signature makes that frame 34 bytes, enough to pass the length check,
  // so it fails on its chunk type. An embedded header cannot be told from a real one and counts as
  // an image of its own size. Cut at 24 bytes a frame still yields its size, at 23 it does not.
  struct Case {
    std::string name, input;
    std::vector<Probe> want;
  } cases[] = {
      {"signature inside an image",
       png(3, 4, "pixels" + kSig + "more pixels, and then some"),
       {PNGDimensions{3, 4}, "first chunk is not IHDR"}},
      {"signature inside an image looking like a header",
       png(3, 4, "pixels" + png(5, 6)),
       {PNGDimensions{3, 4}, PNGDimensions{5, 6}}},
      {"truncated last image",
       png(3, 4) + png(5, 6).substr(0, 23),
       {PNGDimensions{3, 4}, "png data too short"}},
      {"truncated last image of 24 bytes",
       png(3, 4) + png(5, 6).substr(0, 24),
       {PNGDimensions{3, 4}, PNGDimensions{5, 6}}},
      {"zero sizes",
       png(0, 0) + png(0, 9) + png(9, 0),
       {PNGDimensions{0, 0}, PNGDimensions{0, 9}, PNGDimensions{9, 0}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Probe> got;
    for (const std::string& frame : splitPieces({tc.input})) got.push_back(probe(frame));
    EXPECT_EQ(got, tc.want);
  }
}

}  // namespace

// Found by argument-dependent lookup, so that failures show sizes rather than bytes.
void PrintTo(const PNGDimensions& d, std::ostream* os) { *os << d.width << "x" << d.height; }

}  // namespace tavrel::encoder::frames
