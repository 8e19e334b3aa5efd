// The recorder pipeline against the real browser: frames pushed as fast as it takes them, the
// WebM that comes out read by ffprobe.
#include "encoder/recorder/webm_recorder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "tests/support/browser_process.h"
#include "tests/support/media.h"

namespace tavrel::encoder::recorder {
namespace {

using platform::Context;

// All tests share one browser, since starting it is slow; each record() call opens its own session
// on it.
class WebMRecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testsupport::BrowserProcess::Start();
    ASSERT_TRUE(started.ok()) << started.error().Text();
    // Ownership moves to the raw static pointer and ends in TearDownTestSuite; if the start
    // failed, the pointer is still null and deleting it does nothing.
    browser_ = std::move(started).value().release();
  }
  static void TearDownTestSuite() { delete browser_; }

  // Records frames (with the sizes given) and returns ffprobe's view of the result.
  std::map<std::string, std::string> record(const std::vector<std::string>& frames, int width,
                                            int height) {
    auto [ctx, cancel] = platform::WithCancel(Context::Background());
    auto session = vxrclient::NewHolder(ctx, browser_->BrowserURL());
    EXPECT_TRUE(session.ok()) << session.error().Text();
    platform::Queue<ScreencastFrame> queue(kRecorderQueueCapacity);
    auto recording = EncodeWebM(ctx, *session, browser_->BrowserURL(), queue);
    EXPECT_TRUE(recording.ok()) << recording.error().Text();
    // Leaves before the feeder exists, so no thread is left pushing into a queue without a
    // recording.
    if (!recording.ok()) return {};
    // Feeding on a second thread lets this one take chunks while frames still go in. The thread
    // uses queue and frames by reference; declared after queue, it is joined before queue is
    // destroyed.
    std::jthread feeder([&] {
      for (const std::string& frame : frames) {
        // Each frame carries the same stated size, whatever the size of its image.
        queue.Send({.data = frame,
                    .metadata = {.deviceWidth = static_cast<double>(width),
                                 .deviceHeight = static_cast<double>(height)}});
      }
      // Marks the end of the input; without it the recording could not tell a pause from the end.
      queue.Close();
    });
    std::string webm;
    while (auto chunk = recording->chunks().Receive()) webm += *chunk;
    recording->Wait();
    std::string path = dir_.path() + "/out.webm";
    testsupport::WriteFile(path, webm);
    return testsupport::ProbeVideo(path);
  }

  // Compared as a whole map, so a missing or extra key fails as well as a wrong value.
  static std::map<std::string, std::string> vp9(int width, int height, size_t frames) {
    return {{"codec_name", "vp9"},
            {"width", std::to_string(width)},
            {"height", std::to_string(height)},
            {"nb_read_frames", std::to_string(frames)}};
  }

 private:
  static testsupport::BrowserProcess* browser_;
  platform::os::TempDir dir_ =
      std::move(platform::os::TempDir::Make("/tmp", "webm_recorder_test.")).value();
};

testsupport::BrowserProcess* WebMRecorderTest::browser_ = nullptr;

TEST_F(WebMRecorderTest, EveryFrameReachesTheRecording) {
  for (int count : {1, 2, 120}) {
    SCOPED_TRACE(count);
    std::vector<std::string> frames = testsupport::TestFrames(count, 640, 360);
    ASSERT_EQ(frames.size(), size_t(count));
    EXPECT_EQ(record(frames, 640, 360), vp9(640, 360, count));
  }
}

TEST_F(WebMRecorderTest, FirstFrameSetsTheSizeAndOtherImagesAreDrawnOrSkipped) {
  std::vector<std::string> frames = testsupport::TestFrames(1, 320, 240);
  for (const std::string& frame : testsupport::TestFrames(10, 640, 360)) frames.push_back(frame);
  frames.push_back(testsupport::TestFrames(1, 200, 100, "mjpeg").at(0));
  // Lands among the 640x360 images, which hold indexes 1 to 10, so good frames both precede and
  // follow the broken one.
  frames.insert(frames.begin() + 5, testsupport::Undecodable(frames[3]));
  // 1 + 10 + 1 good images and one broken make 13 entries; 12 are expected in the video, at the
  // first image's size.
  EXPECT_EQ(record(frames, 320, 240), vp9(320, 240, frames.size() - 1));
}

}  // namespace
}  // namespace tavrel::encoder::recorder
