#include "encoder/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tavrel::encoder {
namespace {

TEST(SettingsTest, Engine) {
  EXPECT_EQ(EngineSetting(nullptr).value(), Engine::kRecorder);
  EXPECT_EQ(EngineSetting("").value(), Engine::kRecorder);
  EXPECT_EQ(EngineSetting("recorder").value(), Engine::kRecorder);
  EXPECT_EQ(EngineSetting("webcodecs").value(), Engine::kWebCodecs);
  // Names are matched exactly: neither capitals nor a leading space are forgiven.
  for (const char* bad : {"WebCodecs", "ffmpeg", " recorder"}) {
    SCOPED_TRACE(bad);
    auto engine = EngineSetting(bad);
    ASSERT_FALSE(engine.ok());
    // A find() result of 0 means that the text begins with the variable; a later position or npos
    // fails.
    EXPECT_EQ(engine.error().Text().find("OVK_ENGINE=\""), 0u) << engine.error().Text();
  }
}

TEST(SettingsTest, Codec) {
  EXPECT_EQ(CodecSetting(nullptr).value(), engine::Codec::kVP9);
  EXPECT_EQ(CodecSetting("").value(), engine::Codec::kVP9);
  for (engine::Codec codec :
       {engine::Codec::kVP9, engine::Codec::kVP8, engine::Codec::kAV1, engine::Codec::kH264}) {
    const std::string name(engine::CodecName(codec));
    SCOPED_TRACE(name);
    EXPECT_EQ(CodecSetting(name.c_str()).value(), codec);
  }
  // "h264 " fails for its trailing space and "avc" although it is another name for H.264: only the
  // spellings of engine::CodecName count.
  for (const char* bad : {"VP9", "avc", "hevc", " av1", "h264 "}) {
    SCOPED_TRACE(bad);
    auto codec = CodecSetting(bad);
    ASSERT_FALSE(codec.ok());
    EXPECT_EQ(codec.error().Text().find("OVK_CODEC=\""), 0u) << codec.error().Text();
  }
}

TEST(SettingsTest, TheRecorderEngineTakesEveryCodec) {
  for (const char* codec : {"vp9", "vp8", "av1", "h264"}) {
    SCOPED_TRACE(codec);
    auto env = [&](const char* name) -> const char* {
      return std::string_view(name) == "OVK_CODEC" ? codec : nullptr;
    };
    platform::Result<Settings> settings = ReadSettings(env);
    ASSERT_TRUE(settings.ok()) << settings.error().Text();
    EXPECT_EQ(settings->engine, Engine::kRecorder);
    EXPECT_EQ(engine::CodecName(settings->encoding.codec), codec);
  }
}

TEST(SettingsTest, Bitrate) {
  EXPECT_EQ(BitrateSetting(nullptr).value(), std::nullopt);
  EXPECT_EQ(BitrateSetting("").value(), std::nullopt);
  EXPECT_EQ(BitrateSetting("2500000").value(), 2500000);
  // 999 is one below the least and 2000000000 twice the most; 1e6 would be in range as a number
  // but is not written in plain digits.
  for (const char* bad : {"999", "1e6", "fast", "2000000000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(BitrateSetting(bad).ok());
  }
}

TEST(SettingsTest, ReadsEveryVariableOnce) {
  const std::map<std::string, std::string> vars = {
      {"OVK_ENGINE", "webcodecs"}, {"OVK_FRAME_RATE", "25"},
      {"OVK_BITRATE", "2000000"},  {"OVK_CODEC", "av1"},
      {"OVK_PARALLEL", "3"},       {"OVK_BROWSER_WS_URL", "ws://127.0.0.1:9/devtools/browser/x"},
      {"OVK_PROGRESS", "1"},       {"OVK_FRAMES", "300:150"}};
  auto env = [&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
  platform::Result<Settings> settings = ReadSettings(env);
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  EXPECT_EQ(settings->engine, Engine::kWebCodecs);
  EXPECT_EQ(settings->encoding.rate, (media::FrameRate{25, 1}));
  EXPECT_EQ(settings->encoding.bitrate, 2000000);
  EXPECT_EQ(settings->encoding.codec, engine::Codec::kAV1);
  EXPECT_EQ(settings->encoding.encoders, 3);
  EXPECT_EQ(settings->encoding.part, (media::FrameRange{300, 150}));
  EXPECT_EQ(settings->browserAddress, "ws://127.0.0.1:9/devtools/browser/x");
  EXPECT_TRUE(settings->progress);

  platform::Result<Settings> unset = ReadSettings([](const char*) { return nullptr; });
  ASSERT_TRUE(unset.ok());
  EXPECT_EQ(unset->engine, Engine::kRecorder);
  EXPECT_EQ(unset->encoding.rate, std::nullopt);
  EXPECT_EQ(unset->encoding.codec, engine::Codec::kVP9);
  EXPECT_EQ(unset->encoding.encoders, std::nullopt);
  EXPECT_EQ(unset->encoding.part, std::nullopt);
  EXPECT_FALSE(unset->progress);
}

TEST(SettingsTest, TheFirstInvalidVariableIsNamed) {
  for (const char* name : {"OVK_FRAME_RATE", "OVK_FRAMES", "OVK_ENGINE", "OVK_CODEC",
                           "OVK_PARALLEL", "OVK_BITRATE", "OVK_ALPHA", "OVK_BACKGROUND"}) {
    SCOPED_TRACE(name);
    auto env = [&](const char* asked) -> const char* {
      return std::string_view(asked) == name ? "bad" : nullptr;
    };
    platform::Result<Settings> settings = ReadSettings(env);
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().Text().find(std::string(name) + "=\"bad\""), 0u)
        << settings.error().Text();
  }
}

// A part is timed at the rate, so it cannot do without one.
TEST(SettingsTest, APartNeedsARate) {
  // The check for empty text comes before the one for a rate, so no part and no rate is a valid
  // pair.
  EXPECT_EQ(FramesSetting(nullptr, false).value(), std::nullopt);
  EXPECT_EQ(FramesSetting("", false).value(), std::nullopt);
  EXPECT_EQ(FramesSetting("10:5", true).value(), (media::FrameRange{10, 5}));
  platform::Result<std::optional<media::FrameRange>> noRate = FramesSetting("10:5", false);
  ASSERT_FALSE(noRate.ok());
  EXPECT_EQ(noRate.error().Text(),
            "OVK_FRAMES=\"10:5\": a part needs a frame rate (OVK_FRAME_RATE)");
}

TEST(SettingsTest, Alpha) {
  const struct {
    const char* value;
    engine::Codec codec;
    std::optional<engine::AlphaChoice> want;  // none: refused
  } cases[] = {
      {nullptr, engine::Codec::kAV1, engine::AlphaChoice::kAuto},
      {"", engine::Codec::kVP9, engine::AlphaChoice::kAuto},
      {"auto", engine::Codec::kH264, engine::AlphaChoice::kAuto},
      {"1", engine::Codec::kVP9, engine::AlphaChoice::kKeep},
      {"1", engine::Codec::kVP8, engine::AlphaChoice::kKeep},
      {"1", engine::Codec::kAV1, std::nullopt},
      {"1", engine::Codec::kH264, std::nullopt},
      {"yes", engine::Codec::kVP9, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.value ? c.value : "unset") << " " << engine::CodecName(c.codec));
    platform::Result<engine::AlphaChoice> got = AlphaSetting(c.value, c.codec);
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().Text());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(AlphaSetting("1", engine::Codec::kAV1).error().Text(),
            "OVK_ALPHA=\"1\": av1 video has no alpha channel here (vp9 and vp8 keep it)");
}

TEST(SettingsTest, Background) {
  EXPECT_EQ(BackgroundSetting(nullptr).value(), std::nullopt);
  EXPECT_EQ(BackgroundSetting("").value(), std::nullopt);
  EXPECT_EQ(BackgroundSetting("white").value(), (engine::Background{255, 255, 255}));
  EXPECT_EQ(BackgroundSetting("#336699").value(), (engine::Background{0x33, 0x66, 0x99}));
  EXPECT_EQ(BackgroundSetting("#aBcDeF").value(), (engine::Background{0xab, 0xcd, 0xef}));
  for (const char* bad : {"White", "#12345", "#1234567", "336699", "#33669g", "#-1ffff"}) {
    SCOPED_TRACE(bad);
    platform::Result<std::optional<engine::Background>> got = BackgroundSetting(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), std::string("OVK_BACKGROUND=\"") + bad +
                                      "\": not a colour (a name such as white, or #RRGGBB)");
  }
  auto recorder = [](const char* name) -> const char* {
    const std::string_view asked = name;
    return asked == "OVK_ENGINE" ? "recorder" : asked == "OVK_BACKGROUND" ? "white" : nullptr;
  };
  platform::Result<Settings> drawn = ReadSettings(recorder);  // the recorder draws over it too
  ASSERT_TRUE(drawn.ok()) << drawn.error().Text();
  EXPECT_EQ(drawn->encoding.background, (engine::Background{255, 255, 255}));
  auto both = [](const char* name) -> const char* {
    const std::string_view asked = name;
    if (asked == "OVK_ENGINE") return "webcodecs";
    return asked == "OVK_ALPHA" ? "1" : asked == "OVK_BACKGROUND" ? "white" : nullptr;
  };
  platform::Result<Settings> settings = ReadSettings(both);
  ASSERT_FALSE(settings.ok());
  EXPECT_EQ(settings.error().Text(),
            "OVK_ALPHA=1 and OVK_BACKGROUND: a background leaves no alpha to keep");
}

}  // namespace
}  // namespace tavrel::encoder
