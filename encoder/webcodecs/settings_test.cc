#include "encoder/webcodecs/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::encoder_webcodecs {
namespace {

TEST(SettingsTest, Engine) {
  EXPECT_EQ(EngineSetting(nullptr).value(), Engine::kRecorder);
  EXPECT_EQ(EngineSetting("").value(), Engine::kRecorder);
  EXPECT_EQ(EngineSetting("recorder").value(), Engine::kRecorder);
  EXPECT_EQ(EngineSetting("webcodecs").value(), Engine::kWebCodecs);
  for (const char* bad : {"WebCodecs", "ffmpeg", " recorder"}) {
    SCOPED_TRACE(bad);
    auto engine = EngineSetting(bad);
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().Text().find("OVK_ENGINE=\""), 0u) << engine.error().Text();
  }
}

TEST(SettingsTest, Parallel) {
  struct Case {
    const char* value;
    unsigned cores;
    int want;
  };
  for (Case c : {Case{nullptr, 1, 1}, Case{"", 8, 4}, Case{"", 32, 4}, Case{nullptr, 4, 2},
                 Case{"3", 1, 3}, Case{"64", 1, 64}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(ParallelSetting(c.value, c.cores).value(), c.want);
  }
  for (const char* bad : {"0", "65", "2x", "-1", "1.5"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParallelSetting(bad, 8).ok());
  }
}

TEST(SettingsTest, Bitrate) {
  EXPECT_EQ(BitrateSetting(nullptr).value(), std::nullopt);
  EXPECT_EQ(BitrateSetting("").value(), std::nullopt);
  EXPECT_EQ(BitrateSetting("2500000").value(), 2500000);
  for (const char* bad : {"999", "1e6", "fast", "2000000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(BitrateSetting(bad).ok());
  }
}

}  // namespace
}  // namespace tavrel::encoder_webcodecs
