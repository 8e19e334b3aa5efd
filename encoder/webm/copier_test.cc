/*
 * Runs CopyChunks on its own thread against a recording of 230 frames cut into pieces, and checks
 * the bytes, the count and the error. The cases are a readable stream, one with an unreadable
 * start, and an output that fails part way.
 */
#include "encoder/webm/copier.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "encoder/media/internal/memory_output.h"

namespace tavrel::encoder::webm {
namespace {

std::string recording() {
  std::ifstream in(TESTDATA_DIR "/recording_32x24_230.webm", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct Copied {
  platform::Error err;
  std::string bytes;
  int64_t frames = 0;
};

// The output is taken by value, so a failure set up by the caller comes along with it. The results
// are read only after the join, when the stage no longer writes to them.
Copied copy(const std::string& input, size_t pieceSize, media::internal::MemoryOutput output) {
  platform::Queue<std::string> chunks(1);
  platform::Signal done;
  std::atomic<int64_t> frames = 0;
  Copied copied;
  std::jthread stage([&] { copied.err = CopyChunks(chunks, output, done, &frames); });
  for (size_t at = 0; at < input.size(); at += pieceSize) chunks.Send(input.substr(at, pieceSize));
  chunks.Close();
  stage.join();
  EXPECT_TRUE(done.IsClosed());
  copied.bytes = output.bytes();
  copied.frames = frames.load();
  return copied;
}

TEST(CopyChunks, CopiesByteForByteAndCountsTheFrames) {
  const std::string input = recording();
  // Pieces of one byte split every element across calls, and the last size sends the whole file at
  // once.
  for (size_t pieceSize : {size_t{1}, size_t{333}, input.size()}) {
    SCOPED_TRACE(pieceSize);
    Copied copied = copy(input, pieceSize, media::internal::MemoryOutput(false));
    EXPECT_FALSE(copied.err);
    EXPECT_EQ(copied.bytes, input);
    EXPECT_EQ(copied.frames, 230);
  }
}

TEST(CopyChunks, AStreamThatCannotBeParsedIsStillCopiedWhole) {
  const std::string input = std::string(100, '\xFF') + recording();
  Copied copied = copy(input, 1000, media::internal::MemoryOutput(false));
  EXPECT_FALSE(copied.err);
  EXPECT_EQ(copied.bytes, input);
  EXPECT_EQ(copied.frames, 0);
}

TEST(CopyChunks, AfterAFailedWriteTheRestIsDropped) {
  media::internal::MemoryOutput output(false);
  // Appends 0 and 1 succeed and the next fails, so two pieces of 1000 bytes arrive.
  output.FailFrom(2);
  Copied copied = copy(recording(), 1000, output);
  EXPECT_TRUE(copied.err);
  EXPECT_EQ(copied.bytes.size(), 2000u);
}

}  // namespace
}  // namespace tavrel::encoder::webm
