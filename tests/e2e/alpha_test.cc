// Transparent video from the WebCodecs engine, end to end: transparent sources (an antialiased
// disc moving over full transparency above a half-transparent gradient, in RGBA, grey with alpha
// and 16-bit RGBA, and a palette image with a tRNS chunk) encoded in VP9 and VP8 with their alpha
// stream, decoded by ffmpeg's libvpx decoders, whose alpha plane is compared with the source's;
// a file with exact times and a seek, and a pipe; Chromium's own playback over a colour; the
// choice by the first frame; parts and join; and a background colour, which leaves no alpha.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "encoder/browser/hidden_tab.h"
#include "language_server/browser/browserabstractions/vxr_client/holder.h"
#include "platform/sync/context.h"
#include "platform/text/base64.h"
#include "platform/vxr/client.h"
#include "tests/e2e/encoder_run.h"
#include "tests/support/browser_process.h"
#include "tests/support/encoded.h"
#include "tests/support/media.h"

namespace tavrel {
namespace {

using platform::Result;
using testsupport::CommandOutput;
using testsupport::Probe;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr int kFrames = 45;
constexpr int kRate = 15;

// The source: colour gradients; alpha a disc of radius 30 moving across, antialiased over 1.5
// pixels, over full transparency, and below it a band whose alpha rises from 0 to 255.
std::string sourceFilter(const std::string& pixFmt) {
  return Sprintf(
      "color=c=black:s=%dx%d:d=%d:r=%d,format=rgba,geq=r='255*X/W':g='255*Y/H':b='128':"
      "a='if(gt(Y,0.8*H),255*X/W,255*clip((30-hypot(X-W/2-40*sin(T*3),Y-H/2+10))/1.5+0.5,0,1))'"
      ",format=%s",
      kWidth, kHeight, kFrames / kRate, kRate, pixFmt);
}

// The source's frames as PNG files back to back: pixFmt for ffmpeg's PNG encoder, or "pal8", a
// palette with a transparent entry (pixels either transparent or opaque).
std::string transparentStream(const std::string& pixFmt) {
  const std::string filters =
      pixFmt == "pal8"
          ? sourceFilter("rgba") +
                ",split[a][b];[a]palettegen=reserve_transparent=1:stats_mode=single[p];"
                "[b][p]paletteuse=alpha_threshold=128:new=1"
          : sourceFilter(pixFmt);
  return CommandOutput(
      Sprintf("ffmpeg -v error -f lavfi -i \"%s\" -f image2pipe -c:v png -", filters));
}

// The alpha planes of the video file at path as ffmpeg's decoder (decoder, such as
// "-c:v libvpx-vp9") gives them.
std::string alphaPlanes(const std::string& decoder, const std::string& path) {
  return CommandOutput(Sprintf(
      "ffmpeg -v error %s -i '%s' -vf alphaextract -f rawvideo -pix_fmt gray -", decoder, path));
}

// The alpha planes of the PNG stream at path, in 8 bits (16-bit samples truncated by ffmpeg, which
// the encoder rounds: one level apart at most).
std::string sourceAlpha(const std::string& path) {
  return CommandOutput(Sprintf(
      "ffmpeg -v error -i '%s' -vf format=rgba,alphaextract -f rawvideo -pix_fmt gray -", path));
}

struct Comparison {
  double psnr = 0;     // 99: identical
  int largest = 0;     // the largest difference of a sample
  int64_t clear = 0;   // transparent samples of the source that are not 0
  int64_t opaque = 0;  // opaque samples of the source that are not 255
};

Comparison compare(const std::string& got, const std::string& want) {
  Comparison c;
  double squares = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const int g = static_cast<uint8_t>(got[i]), w = static_cast<uint8_t>(want[i]);
    squares += double(g - w) * (g - w);
    c.largest = std::max(c.largest, std::abs(g - w));
    c.clear += w == 0 && g != 0;
    c.opaque += w == 255 && g != 255;
  }
  c.psnr = squares == 0 ? 99 : 10 * std::log10(255.0 * 255 * want.size() / squares);
  return c;
}

class AlphaTest : public EncoderTest {
 protected:
  std::string path(const std::string& name) const { return dir() + "/" + name; }
};

TEST_F(AlphaTest, TheAlphaStreamDecodesCloseToTheSource) {
  const struct {
    std::string source;  // its pixel format
    std::string codec;
    std::string decoder;
    double psnr;  // at least
    int largest;  // at most
  } cases[] = {
      // VP9's alpha stream is lossless.
      {"rgba", "vp9", "libvpx-vp9", 99, 0},
      {"ya8", "vp9", "libvpx-vp9", 99, 0},
      {"rgba64be", "vp9", "libvpx-vp9", 50, 1},
      {"pal8", "vp9", "libvpx-vp9", 99, 0},
      // Measured 50 to 55 dB, errors up to 40 at the moving edge.
      {"rgba", "vp8", "libvpx", 45, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.codec);
    const std::string source = path(c.source + ".png");
    WriteFile(source, transparentStream(c.source));
    const std::string out = path(c.source + "-" + c.codec + ".webm");
    Run run = encodeWith(Sprintf("-q -c %s -r %d -j 2 -o '%s' '%s'", c.codec, kRate, out, source),
                         "", "OVK_ALPHA=1");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(ProbeVideo(out)["nb_read_frames"], std::to_string(kFrames));
    EXPECT_EQ(Probe(out, "stream_tags=alpha_mode").back()["TAG:alpha_mode"], "1");
    const std::string want = sourceAlpha(source);
    ASSERT_EQ(want.size(), size_t{kFrames} * kWidth * kHeight);
    const std::string got = alphaPlanes("-c:v " + c.decoder, out);
    ASSERT_EQ(got.size(), want.size());
    const Comparison diff = compare(got, want);
    std::printf(
        "%s %s: alpha PSNR %.2f dB, largest error %d, transparent not 0: %lld, opaque "
        "not 255: %lld, %zu bytes\n",
        c.source.c_str(), c.codec.c_str(), diff.psnr, diff.largest,
        static_cast<long long>(diff.clear), static_cast<long long>(diff.opaque),
        readFile(out).size());
    EXPECT_GE(diff.psnr, c.psnr);
    EXPECT_LE(diff.largest, c.largest);
    if (c.largest == 0) {
      EXPECT_EQ(diff.clear, 0);
      EXPECT_EQ(diff.opaque, 0);
    }
  }
}

// In a file: exact times, one cue per segment, and a seek to the second segment (of the other
// encoder) gives its frame with its alpha. On a pipe: the same alpha planes.
TEST_F(AlphaTest, AFileSeeksAndAPipeCarriesTheAlpha) {
  constexpr int kCount = 90;  // two segments of 60 and 30 frames
  const std::string source = path("in.png");
  WriteFile(source, CommandOutput(Sprintf(
                        "ffmpeg -v error -f lavfi -i \"%s\" -frames:v %d -f image2pipe -c:v png -",
                        Sprintf("%s,loop=loop=1:size=%d", sourceFilter("rgba"), kFrames), kCount)));
  const std::string out = path("out.webm");
  Run run = encodeWith(Sprintf("-q -r %d -j 2 -o out.webm in.png", kRate), "", "OVK_ALPHA=1");
  ASSERT_EQ(run.status, 0) << run.errors;
  EXPECT_EQ(duration(out), "6.000000");
  std::vector<double> times;
  for (const auto& section : Probe(out, "packet=pts_time")) {
    if (section.contains("pts_time")) times.push_back(std::stod(section.at("pts_time")));
  }
  ASSERT_EQ(times.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; i += 7) EXPECT_NEAR(times[i], double(i) / kRate, 0.0005) << i;
  const std::string all = alphaPlanes("-c:v libvpx-vp9", out);
  const size_t plane = size_t{kWidth} * kHeight;
  ASSERT_EQ(all.size(), kCount * plane);
  EXPECT_TRUE(all == sourceAlpha(source));
  const std::string seeked = alphaPlanes("-ss 4 -c:v libvpx-vp9", out);
  ASSERT_GE(seeked.size(), plane);
  EXPECT_TRUE(seeked.substr(0, plane) == all.substr(60 * plane, plane));

  const std::string piped = CommandOutput(Sprintf(
      "cd '%s' && OVK_ALPHA=1 '%s' -q -r %d in.png | ffmpeg -v error -c:v libvpx-vp9 -i - -vf "
      "alphaextract -f rawvideo -pix_fmt gray -",
      dir(), OVK_ENCODER, kRate));
  EXPECT_TRUE(piped == all) << piped.size() << " bytes, not " << all.size();
}

// The page's part of the playback check: plays the WebM file (base64) in a <video>, draws the
// playing video onto a canvas filled with the colour under it, and gives the canvas's RGB pixels
// at the points (x, y pairs). A video that is not in the page paints its first frame some time
// after it starts playing (on a loaded machine, after its time has moved on): until the last
// point, opaque in the source, shows something other than the colour under it, it is drawn again
// at each time update, for at most 20 s.
constexpr std::string_view kPlaybackScript = R"js(
async (webm, under, points) => {
  const bytes = Uint8Array.from(atob(webm), (c) => c.charCodeAt(0));
  const video = document.createElement('video');
  video.muted = true;
  video.loop = true;
  video.src = URL.createObjectURL(new Blob([bytes], {type: 'video/webm'}));
  await video.play();
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext('2d');
  const at = ([x, y], pixels) => Array.from(pixels.subarray(4 * (y * canvas.width + x), 4 * (y * canvas.width + x) + 3));
  const deadline = performance.now() + 20000;
  let pixels;
  do {
    await new Promise((resolve) => video.addEventListener('timeupdate', resolve, {once: true}));
    context.fillStyle = `rgb(${under.join(', ')})`;
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.drawImage(video, 0, 0);
    pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
  } while (at(points[points.length - 1], pixels).every((v, i) => v === under[i]) &&
           performance.now() < deadline);
  video.pause();
  return points.map((point) => at(point, pixels));
})js";

// Chromium plays the alpha stream as a transparent video: drawn over a colour, the colour shows
// where the source is transparent, half of it where it is half-transparent, none where opaque.
TEST_F(AlphaTest, ChromiumPlaysItOverWhatLiesBeneath) {
  // Thirds of alpha 0, 128 and 255 over a still colour, in every frame.
  const int source[3] = {0xc8, 0x28, 0x50}, under[3] = {0x10, 0xe0, 0x30};
  WriteFile(
      path("thirds.png"),
      CommandOutput(Sprintf("ffmpeg -v error -f lavfi -i \"color=s=%dx%d:d=3:r=%d,format=rgba,"
                            "geq=r=%d:g=%d:b=%d:a='if(lt(X,W/3),0,if(lt(X,2*W/3),128,255))'"
                            "\" -f image2pipe -c:v png -",
                            kWidth, kHeight, kRate, source[0], source[1], source[2])));
  Result<std::unique_ptr<testsupport::BrowserProcess>> browser =
      testsupport::BrowserProcess::Start();
  ASSERT_TRUE(browser.ok()) << browser.error().Text();
  const platform::CancelableContext deadline =
      platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(60));
  Result<vxrclient::Holder> top = vxrclient::NewHolder(deadline.ctx, (*browser)->BrowserURL());
  ASSERT_TRUE(top.ok()) << top.error().Text();
  Result<encoder::browser::HiddenTab> tab =
      encoder::browser::OpenHiddenTab(deadline.ctx, *top, (*browser)->BrowserURL(), "about:blank");
  ASSERT_TRUE(tab.ok()) << tab.error().Text();
  Result<platform::vxr::EvaluateReply> installed = tab->page.Client().Runtime().Evaluate(
      deadline.ctx, {.expression = "window.playOver = " + std::string(kPlaybackScript)});
  ASSERT_TRUE(installed.ok() && !installed->exceptionDetails);

  const int y = kHeight / 2, xs[3] = {kWidth / 6, kWidth / 2, 5 * kWidth / 6};
  for (const std::string codec : {"vp9", "vp8"}) {
    SCOPED_TRACE(codec);
    const std::string out = path("thirds-" + codec + ".webm");
    Run run = encodeWith(Sprintf("-q -c %s -r %d -o '%s' thirds.png", codec, kRate, out));
    ASSERT_EQ(run.status, 0) << run.errors;
    Result<platform::vxr::EvaluateReply> drawn = tab->page.Client().Runtime().Evaluate(
        deadline.ctx,
        {.expression = Sprintf("playOver('%s', [%d, %d, %d], [[%d, %d], [%d, %d], [%d, %d]])",
                               platform::base64::Encode(readFile(out)), under[0], under[1],
                               under[2], xs[0], y, xs[1], y, xs[2], y),
         .returnByValue = true,
         .awaitPromise = true});
    ASSERT_TRUE(drawn.ok()) << drawn.error().Text();
    ASSERT_FALSE(drawn->exceptionDetails)
        << drawn->exceptionDetails->text << " "
        << drawn->exceptionDetails->exception.value_or(platform::vxr::RemoteObject{})
               .description.value_or("");
    const nlohmann::json& pixels = drawn->result.value;
    ASSERT_EQ(pixels.size(), 3u) << pixels.dump();
    for (int third = 0; third < 3; ++third) {
      const double alpha = third == 0 ? 0 : third == 1 ? 128 / 255.0 : 1;
      for (int c = 0; c < 3; ++c) {
        // Through BT.709's limited range and back, within 4 levels where the colour shows.
        const double want = alpha * source[c] + (1 - alpha) * under[c];
        EXPECT_NEAR(pixels[third][c].get<int>(), want, third == 0 ? 0 : 4)
            << "third " << third << ", channel " << c << ": " << pixels.dump();
      }
    }
  }
  encoder::browser::CloseHiddenTab(*top, tab->targetId, tab->page);
}

// Without a choice the first frame decides: a transparent one gives VP8 and VP9 their alpha
// stream; one opaque everywhere (saved with an alpha channel or not) gives none; AV1 and H.264
// show it over black and say so in one line.
TEST_F(AlphaTest, TheFirstFrameDecides) {
  WriteFile(path("clear.png"), transparentStream("rgba"));
  WriteFile(path("opaque.png"),
            CommandOutput(Sprintf("ffmpeg -v error -f lavfi -i \"%s,format=rgb24,format=rgba\" "
                                  "-f image2pipe -c:v png -",
                                  sourceFilter("rgba"))));
  const struct {
    std::string input, codec, file;
    bool alpha;
    std::string errors;
  } cases[] = {
      {"clear.png", "vp9", "a.webm", true, ""},
      {"clear.png", "vp8", "b.webm", true, ""},
      {"opaque.png", "vp9", "c.webm", false, ""},
      {"clear.png", "av1", "d.webm", false,
       "ovk_encoder: warning: webcodecs: the first frame is transparent, but AV1 video has no "
       "alpha channel here: every frame is shown over black (-c vp9 keeps the alpha)\n"},
      {"clear.png", "h264", "e.mp4", false,
       "ovk_encoder: warning: webcodecs: the first frame is transparent, but H.264 video has no "
       "alpha channel here: every frame is shown over black (-c vp9 keeps the alpha)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.codec);
    Run run = encodeWith(Sprintf("-c %s -r %d -o %s %s", c.codec, kRate, c.file, c.input));
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, c.errors);
    const std::string out = path(c.file);
    EXPECT_EQ(ProbeVideo(out)["nb_read_frames"], std::to_string(kFrames));
    EXPECT_EQ(Probe(out, "stream_tags=alpha_mode").back()["TAG:alpha_mode"], c.alpha ? "1" : "");
  }
}

// A background colour leaves no alpha, in either engine: the colour shows where the source is
// transparent.
TEST_F(AlphaTest, ABackgroundShowsWhereTheSourceIsTransparent) {
  WriteFile(path("clear.png"), transparentStream("rgba"));
  const struct {
    std::string engine, background;
    int r, g, b;
  } cases[] = {{"webcodecs", "white", 255, 255, 255},
               {"webcodecs", "#336699", 0x33, 0x66, 0x99},
               {"recorder", "white", 255, 255, 255},
               {"recorder", "#336699", 0x33, 0x66, 0x99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.background);
    Run run = encodeWith(Sprintf("-q -y -r %d --engine %s -o bg.webm clear.png", kRate, c.engine),
                         "", "OVK_BACKGROUND='" + c.background + "'");
    ASSERT_EQ(run.status, 0) << run.errors;
    const std::string out = path("bg.webm");
    EXPECT_EQ(Probe(out, "stream_tags=alpha_mode").back()["TAG:alpha_mode"], "");
    // The top left 8x8 pixels of the first frame, where the source is fully transparent.
    const std::string rgb = CommandOutput(Sprintf(
        "ffmpeg -v error -i '%s' -vf crop=8:8:0:0 -frames:v 1 -f rawvideo -pix_fmt rgb24 -", out));
    ASSERT_EQ(rgb.size(), 8u * 8 * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
      EXPECT_NEAR(static_cast<uint8_t>(rgb[i]), c.r, 2) << i / 3;
      EXPECT_NEAR(static_cast<uint8_t>(rgb[i + 1]), c.g, 2) << i / 3;
      EXPECT_NEAR(static_cast<uint8_t>(rgb[i + 2]), c.b, 2) << i / 3;
    }
  }
}

// Parts keep the alpha stream and join byte for byte; a part without alpha does not join one
// with it.
TEST_F(AlphaTest, PartsWithAlphaJoin) {
  WriteFile(path("in.png"), transparentStream("rgba"));
  const std::string args = Sprintf("-q -r %d -o", kRate);
  ASSERT_EQ(encodeWith(args + " a.webm --frames 0:30 in.png").status, 0);
  ASSERT_EQ(encodeWith(args + " b.webm --frames 30:15 in.png").status, 0);
  ASSERT_EQ(encodeWith(args + " c.webm --frames 30:15 --background black in.png").status, 0);
  Run joined = encodeWith("join -o ab.webm a.webm b.webm");
  ASSERT_EQ(joined.status, 0) << joined.errors;
  EXPECT_TRUE(alphaPlanes("-c:v libvpx-vp9", path("ab.webm")) == sourceAlpha(path("in.png")));
  Run mixed = encodeWith("join -o ac.webm a.webm c.webm");
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.errors, "ovk_encoder: c.webm: alpha channel no, not yes as in a.webm\n");
}

}  // namespace
}  // namespace tavrel
