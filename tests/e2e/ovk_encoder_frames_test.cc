// The encoder program end to end on hard inputs: frames that are large, undecodable, of sizes the
// recorder refuses, transparent, or that hold the PNG signature; a browser that goes away; bad
// debugging addresses. Every case checks the exit status and the frames ffprobe counts.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/encoder_run.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::CommandOutput;
using testsupport::PNGChunk;
using testsupport::TestFrames;
using testsupport::TestStream;

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// The number of lines in text.
size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

std::string be32(uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift & 0xff);
  return out;
}

// png with extra put right after its IHDR chunk.
std::string withChunk(const std::string& png, const std::string& extra) {
  const size_t afterIHDR = 8 + 12 + 13;
  return png.substr(0, afterIHDR) + extra + png.substr(afterIHDR);
}

// One PNG image made by ffmpeg from a lavfi source.
std::string lavfiPNG(const std::string& source, const std::string& options = "") {
  return CommandOutput(
      Sprintf("ffmpeg -v error -f lavfi -i '%s' -frames:v 1 %s -c:v png "
              "-f image2pipe -",
              source, options));
}

// A PNG image of width x height red pixels, made here: ffmpeg's sources stop at 16384.
std::string redPNG(uint32_t width, uint32_t height) {
  std::string row(1 + 3 * size_t(width), '\0');  // filter type 0, then the pixels
  for (size_t x = 0; x < width; ++x) row[1 + 3 * x] = '\xff';
  std::string raw;
  raw.reserve(row.size() * height);
  for (uint32_t y = 0; y < height; ++y) raw += row;
  uLongf size = compressBound(raw.size());
  std::string data(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(data.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 1),
            Z_OK);
  data.resize(size);
  return kSignature +
         PNGChunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5)) +
         PNGChunk("IDAT", data) + PNGChunk("IEND", "");
}

std::string frames(const std::vector<std::string>& images) {
  std::string stream;
  for (const std::string& image : images) stream += image;
  return stream;
}

TEST_F(EncoderTest, LargeFramesAreAllRecorded) {
  const std::string large = TestStream(6, 6000, 6000);
  ASSERT_GT(large.size(), 6u << 20);
  Run run = encode(large);
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(probe(run.output), vp9(6000, 6000, 6));
  EXPECT_THAT(run.errors, IsEmpty());
}

// A frame larger than a protocol message may be travels in pieces.
TEST_F(EncoderTest, AFrameOf80MBBetweenSmallOnes) {
  const std::string huge = testsupport::NoiseStream(1, 5600, 5600);
  ASSERT_GT(huge.size(), 80u * 1000 * 1000);
  const std::vector<std::string> small = TestFrames(4, 320, 240);
  Run run = encode(frames({small[0], small[1], huge, small[2], small[3]}));
  EXPECT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(probe(run.output), vp9(320, 240, 5));
}

// The video's size is the first frame's that decodes and has a size; the frames before it are
// skipped, shown at verbosity 1, and counted at the end.
TEST_F(EncoderTest, TheSizeComesFromTheFirstFrameThatDecodes) {
  const std::vector<std::string> good = TestFrames(3, 320, 240);
  const std::string undecodable = testsupport::Undecodable(TestFrames(1, 16, 16)[0]);
  std::string sizeZero = TestFrames(1, 64, 48)[0];
  sizeZero.replace(16, 4, std::string(4, '\0'));  // the width in IHDR
  const struct {
    std::string name, first, skip, count;
  } cases[] = {
      {"undecodable", undecodable, "does not decode", "1 undecodable"},
      {"size 0", sizeZero, "no size (a width or height of 0)", "1 without a size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run run = encode(frames({c.first, good[0], good[1], good[2]}), "TOLVARI_VMODULE=encoder=1");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(probe(run.output), vp9(320, 240, 3));
    EXPECT_THAT(run.errors, HasSubstr("] image 0 skipped: " + c.skip + "\n"));
    EXPECT_THAT(run.errors, HasSubstr("] 1 of 4 images skipped (" + c.count + ")\n"));
    EXPECT_EQ(lines(run.errors), 2u) << run.errors;
    EXPECT_LT(run.took, std::chrono::seconds(15));
  }
}

TEST_F(EncoderTest, ASizeTheRecorderRefusesFailsTheRun) {
  const struct {
    uint32_t width, height;
    std::string error;
  } cases[] = {
      {16385, 16, "sides over 16384 are not recorded"},
      {16, 16385, "sides over 16384 are not recorded"},
      {8000, 8000, "EncodingError: "},
  };
  for (const auto& c : cases) {
    const std::string size = Sprintf("%dx%d", c.width, c.height);
    SCOPED_TRACE(size);
    const std::string image = redPNG(c.width, c.height);
    Run run = encode(frames({image, image, image}));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.errors, StartsWith("E"));
    EXPECT_THAT(run.errors, HasSubstr("] webm recorder: recording failed: the recorder refused " +
                                      size + ": " + c.error));
    EXPECT_EQ(lines(run.errors), 1u) << run.errors;
  }
}

TEST_F(EncoderTest, ASizeTheWebCodecsEncoderRefusesFailsTheRun) {
  const struct {
    uint32_t width, height;
    std::string error;  // the browser's words begin so
  } cases[] = {
      {16385, 16, "OperationError: Encoding error."},
      {16, 16385, "OperationError: Encoding error."},
      {8000, 8000, "VideoEncoder.isConfigSupported: not supported"},
  };
  for (const auto& c : cases) {
    const std::string size = Sprintf("%dx%d", c.width, c.height);
    SCOPED_TRACE(size);
    const std::string image = redPNG(c.width, c.height);
    Run run = encode(frames({image, image, image}), "OVK_ENGINE=webcodecs");
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(run.took, std::chrono::seconds(20));
    EXPECT_THAT(run.errors, StartsWith("E"));
    EXPECT_THAT(run.errors, HasSubstr("] the page's encoders failed: the encoder refused " + size +
                                      ": " + c.error));
    EXPECT_EQ(lines(run.errors), 1u) << run.errors;
  }
}

// The RGBA values of the frames of a recording, as ffmpeg's VP9 decoder gives them with alpha.
std::string decodedRGBA(const std::string& path) {
  return CommandOutput(Sprintf(
      "ffmpeg -v error -c:v libvpx-vp9 -i '%s' -fps_mode passthrough -pix_fmt rgba -f rawvideo -",
      path));
}

TEST_F(EncoderTest, EveryFrameIsItsOwnImageTransparentOnesToo) {
  const std::string opaque = lavfiPNG("color=c=red:s=64x64,format=rgba");
  const std::string clear = lavfiPNG("color=c=blue@0.0:s=64x64,format=rgba");
  Run run = encode(frames({opaque, clear, opaque}));
  ASSERT_EQ(run.status, 0) << run.errors;
  const std::string path = dir() + "/transparent.webm";
  WriteFile(path, run.output);
  const std::string rgba = decodedRGBA(path);
  const size_t frameBytes = 64 * 64 * 4;
  ASSERT_EQ(rgba.size(), 3 * frameBytes);
  auto pixel = [&](size_t frame) {  // the middle pixel
    const size_t at = frame * frameBytes + (32 * 64 + 32) * 4;
    std::vector<int> values;
    for (size_t i = at; i < at + 4; ++i) values.push_back(static_cast<unsigned char>(rgba[i]));
    return values;
  };
  for (size_t frame : {0, 2}) {
    SCOPED_TRACE(frame);
    EXPECT_GT(pixel(frame)[0], 200);  // red
    EXPECT_GT(pixel(frame)[3], 250);  // opaque
  }
  EXPECT_LT(pixel(1)[3], 5);  // transparent: the red before it does not show through
}

// The RGB values of the middle pixel of each frame of a recording without alpha.
std::vector<std::vector<int>> middlePixels(const std::string& path, int width, int height) {
  const std::string rgb = CommandOutput(
      Sprintf("ffmpeg -v error -i '%s' -fps_mode passthrough -pix_fmt rgb24 -f rawvideo -", path));
  const size_t frameBytes = size_t(width) * height * 3;
  std::vector<std::vector<int>> pixels;
  for (size_t at = 0; at + frameBytes <= rgb.size(); at += frameBytes) {
    const size_t middle = at + (size_t(height / 2) * width + width / 2) * 3;
    pixels.push_back({static_cast<unsigned char>(rgb[middle]),
                      static_cast<unsigned char>(rgb[middle + 1]),
                      static_cast<unsigned char>(rgb[middle + 2])});
  }
  return pixels;
}

TEST_F(EncoderTest, WebCodecsShowsTransparencyOverBlackInLimitedRangeBT709) {
  const std::string opaque = lavfiPNG("color=c=red:s=64x64,format=rgba");
  const std::string clear = lavfiPNG("color=c=blue@0.0:s=64x64,format=rgba");
  const std::string half = lavfiPNG("color=c=white@0.5:s=64x64,format=rgba");
  Run run = encode(frames({opaque, clear, half}), "OVK_ENGINE=webcodecs");
  ASSERT_EQ(run.status, 0) << run.errors;
  const std::string path = dir() + "/transparent.webm";
  WriteFile(path, run.output);
  EXPECT_EQ(CommandOutput(Sprintf("ffprobe -v error -select_streams v:0 -show_entries "
                                  "stream=color_range,color_space,color_transfer,color_primaries "
                                  "-of csv=p=0 '%s'",
                                  path)),
            "tv,bt709,iec61966-2-1,bt709\n");
  std::vector<std::vector<int>> pixels = middlePixels(path, 64, 64);
  ASSERT_EQ(pixels.size(), 3u);
  EXPECT_GT(pixels[0][0], 235);  // red
  EXPECT_LT(pixels[0][1], 20);
  for (int value : pixels[1]) EXPECT_LT(value, 20);         // black: nothing shows
  for (int value : pixels[2]) EXPECT_NEAR(value, 128, 12);  // white at half over black
}

// Files of three images, the middle one holding the signature in a private chunk, in a text
// chunk, or in its stored image data.
TEST_F(EncoderTest, ASignatureInsideAnImageDoesNotCutIt) {
  const std::vector<std::string> outer = TestFrames(2, 64, 64);
  const std::string middle = TestFrames(1, 64, 64)[0];
  const std::string stored = CommandOutput(
      "printf '\\211PNG\\r\\n\\032\\n' | ffmpeg -v error -f rawvideo -pix_fmt gray -s 8x1 -i - "
      "-c:v png -pred none -compression_level 0 -f image2pipe -");
  ASSERT_NE(stored.find(kSignature, 1), std::string::npos) << "the signature is not stored";
  const struct {
    std::string name, image;
  } cases[] = {
      {"private chunk", withChunk(middle, PNGChunk("prVt", "x" + kSignature + "y"))},
      {"text chunk", withChunk(middle, PNGChunk("tEXt", std::string("Comment\0", 8) + kSignature))},
      {"stored image data", stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = frames({outer[0], c.image, outer[1]});
    const std::string path = dir() + "/embedded.png";
    WriteFile(path, file);
    ASSERT_EQ(CommandOutput(Sprintf("ffprobe -v error -f png_pipe -count_frames -show_entries "
                                    "stream=nb_read_frames -of csv=p=0 '%s'",
                                    path)),
              "3\n")
        << "ffprobe reads the file otherwise";
    Run run = encode(file);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(probe(run.output), vp9(64, 64, 3));
  }
}

TEST_F(EncoderTest, BadPortsAreRefused) {
  Run run = encode(TestStream(2, 64, 64), "OVK_BROWSER_WS_URL=ws://127.0.0.1:99999/x");
  EXPECT_EQ(run.status, 1);
  EXPECT_LT(run.took, std::chrono::seconds(5));  // at once, also on a busy machine
  // A port file whose first line would name another host is never taken.
  const std::string browser = fakeBrowser(
      "for a; do case $a in --user-data-dir=*) d=${a#--user-data-dir=};; esac; done\n"
      "printf '80@127.0.0.2\\n/devtools/browser/x\\n' > \"$d/DevToolsActivePort\"\n"
      "exec sleep 60");
  Run fake = encode(TestStream(2, 64, 64), "KESTOR_PATH=" + browser + " TOLVARI_VMODULE=encoder=1");
  EXPECT_EQ(fake.status, 1);
  EXPECT_THAT(fake.errors, HasSubstr("timeout waiting for private Kestor to start"));
}

// The encoder with its input on a pipe and its own TMPDIR, killed into while it runs.
class RunningEncoder {
 public:
  RunningEncoder(const std::string& dir)
      : tmp_(dir + "/tmp"), out_(dir + "/out.webm"), err_(dir + "/err") {
    std::filesystem::create_directory(tmp_);
    int input[2];
    EXPECT_EQ(::pipe(input), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::close(input[1]);
      ::freopen(out_.c_str(), "w", stdout);
      ::freopen(err_.c_str(), "w", stderr);
      ::setenv("TMPDIR", tmp_.c_str(), 1);
      ::execl(OVK_ENCODER, OVK_ENCODER, nullptr);
      ::_exit(127);
    }
    ::close(input[0]);
    input_ = input[1];
  }
  ~RunningEncoder() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && status_ < 0) ::kill(pid_, SIGKILL);
  }

  void Write(const std::string& bytes) {
    EXPECT_EQ(::write(input_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Kills with SIGKILL the browser's processes of the given type ("" for all).
  void KillBrowser(const std::string& type) {
    size_t killed = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = readFile(entry.path().string() + "/cmdline");
      if (cmdline.find("--user-data-dir=" + tmp_) == std::string::npos) continue;
      if (!type.empty() && cmdline.find("--type=" + type) == std::string::npos) continue;
      if (cmdline.find("--top-chrome-webui") != std::string::npos) continue;
      killed += ::kill(std::stoi(name), SIGKILL) == 0;
    }
    EXPECT_GT(killed, 0u);
  }
  // Closes the input and waits for the end; the exit status, or -1.
  int Finish() {
    ::close(input_);
    input_ = -1;
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  const std::string& out() const { return out_; }
  std::string errors() const { return readFile(err_); }

 private:
  const std::string tmp_, out_, err_;
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = -1;
};

// A browser or its renderer that goes away mid-run fails the run, after what was recorded until
// then has been written out. A renderer that is gone leaves its calls unanswered: the run waits
// out the inactivity limit.
TEST_F(EncoderTest, ABrowserKilledMidRunFailsTheRun) {
  const std::vector<std::string> images = TestFrames(20, 320, 240);
  for (const std::string type : {"", "renderer"}) {
    SCOPED_TRACE(type.empty() ? "the browser" : "its renderer");
    const std::string sub = dir() + "/" + (type.empty() ? "browser" : type);
    std::filesystem::create_directory(sub);
    RunningEncoder encoder(sub);
    encoder.Write(frames(std::vector<std::string>(images.begin(), images.begin() + 10)));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    encoder.KillBrowser(type);
    encoder.Write(frames(std::vector<std::string>(images.begin() + 10, images.end())));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(encoder.Finish(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
    const std::string errors = encoder.errors();
    EXPECT_THAT(errors, StartsWith("E"));
    EXPECT_THAT(errors, HasSubstr("] webm recorder: recording failed: "));
    EXPECT_EQ(lines(errors), 1u) << errors;
    const int recorded = std::atoi(ProbeVideo(encoder.out())["nb_read_frames"].c_str());
    EXPECT_GT(recorded, 0);
    EXPECT_LE(recorded, 20);
  }
}

}  // namespace
}  // namespace tavrel
