// The steps that turn a PNG frame into raw I420, one frame per iteration on one thread:
// - "decode": the program's decoder (DecodePNG: libdeflate and its own unfiltering for 8-bit RGB
//   and RGBA), libpng alone, and libspng (with the same output, RGB8 or RGBA8, and the same checks:
//   every CRC, read to IEND), on 30 frames of ffmpeg's test pattern and of its fractal at 1280x720
//   and 1920x1080, as ffmpeg writes them (rows unfiltered) and with each row's filter chosen as
//   libpng and most other writers do ("mixed"), or Paeth's for every row, the slowest to undo;
// - "inflate": the frames' image data inflated alone, by zlib (as libpng does) and by libdeflate;
// - "convert": RGB and RGBA pixels to I420 in BT.709 limited range, beside libyuv's converters
//   to BT.601 (its only matrix) as a yardstick of SIMD code, in bytes of pixels per second;
// - "scale": libyuv's box scaler from 1280x720 to 1920x1080 and back;
// - "frame": DecodeI420, decoding and conversion together.
// Run with repetitions in random order, so that the contenders share the machine's load:
//   build/bench/frame_decode_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (one command line).
// Each case reports its median and, as "min" and "max", the range over the repetitions.
#include <libdeflate.h>
#include <libyuv/convert.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "encoder/frames/i420.h"
#include "encoder/frames/internal/libpng_png.h"
#include "encoder/frames/png_frames.h"
#include "encoder/frames/png_image.h"
#include "platform/text/format.h"
#include "tests/support/media.h"

namespace tavrel::encoder::frames {
namespace {

using platform::Sprintf;

struct Size {
  int width, height;
};
constexpr Size kSizes[] = {{1280, 720}, {1920, 1080}};
constexpr const char* kSources[] = {"testsrc2", "mandelbrot"};
constexpr const char* kFilters[] = {"none", "mixed", "paeth"};
constexpr int kFrames = 30;

// kFrames PNG frames of the ffmpeg source named with rows filtered as named, made once.
const std::vector<std::string>& frames(const std::string& source, Size size,
                                       const std::string& filter = "none") {
  static std::map<std::string, std::vector<std::string>> made;
  const std::string key =
      Sprintf("%s=s=%dx%d -frames:v %d -pred %s", source, size.width, size.height, kFrames, filter);
  auto it = made.find(key);
  if (it == made.end()) {
    const std::string stream = testsupport::CommandOutput(
        Sprintf("ffmpeg -v error -f lavfi -i %s -c:v png -f image2pipe -", key));
    it = made.emplace(key, testsupport::SplitFrames(stream, std::string(kPNGSignature))).first;
  }
  return it->second;
}

struct ContextFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Decodes into image as DecodePNG does, with libspng: the same output, the same limit, and the
// rest of the file read to IEND, which checks the last CRCs; false on any error.
bool decodeWithSpng(std::string_view png, Image& image) {
  std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(0));
  spng_ihdr ihdr;
  spng_trns trns;
  if (!ctx || spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
      spng_get_ihdr(ctx.get(), &ihdr) != 0 ||
      uint64_t{ihdr.width} * ihdr.height > kMaxImagePixels) {
    return false;
  }
  const bool alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                     ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                     spng_get_trns(ctx.get(), &trns) == 0;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.channels = alpha ? 4 : 3;
  const size_t size = image.stride() * image.height;
  image.pixels = std::make_unique_for_overwrite<uint8_t[]>(size);
  return spng_decode_image(ctx.get(), image.pixels.get(), size,
                           alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8, SPNG_DECODE_TRNS) == 0 &&
         spng_decode_chunks(ctx.get()) == 0;
}

void setFrameCounters(benchmark::State& state, size_t bytesPerFrame) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * bytesPerFrame));
  state.counters["frames/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeSpng(benchmark::State& state, const std::string& source, Size size,
                   const std::string& filter) {
  const std::vector<std::string>& in = frames(source, size, filter);
  size_t i = 0;
  for (auto _ : state) {
    Image image;
    if (!decodeWithSpng(in[i++ % in.size()], image)) state.SkipWithError("libspng failed");
    benchmark::DoNotOptimize(image);
  }
  setFrameCounters(state, size_t(size.width) * size.height * 3);
}

// decode (DecodePNG: libdeflate and the program's unfiltering for the common files, libpng for
// the rest; or DecodeWithLibpng: libpng for all) on the frames.
void BM_Decode(benchmark::State& state, platform::Result<Image> (*decode)(std::string_view),
               const std::string& source, Size size, const std::string& filter) {
  const std::vector<std::string>& in = frames(source, size, filter);
  size_t i = 0;
  for (auto _ : state) {
    platform::Result<Image> image = decode(in[i++ % in.size()]);
    if (!image.ok()) state.SkipWithError(image.error().Text().c_str());
    benchmark::DoNotOptimize(image);
  }
  setFrameCounters(state, size_t(size.width) * size.height * 3);
}

// The zlib stream of png's image data: its IDAT chunks' data.
std::string imageData(const std::string& png) {
  std::string data;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t length = 0;
    for (size_t b = at; b < at + 4; ++b) length = length << 8 | static_cast<uint8_t>(png[b]);
    if (png.compare(at + 4, 4, "IDAT") == 0) data += png.substr(at + 8, length);
    at += 12 + length;
  }
  return data;
}

// Inflating the frames' image data alone, with zlib (as libpng does) or libdeflate.
void BM_Inflate(benchmark::State& state, bool libdeflate, const std::string& source, Size size,
                const std::string& filter) {
  std::vector<std::string> in;
  for (const std::string& png : frames(source, size, filter)) in.push_back(imageData(png));
  const size_t inflated = (size_t(size.width) * 3 + 1) * size.height;
  std::vector<uint8_t> out(inflated);
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& data = in[i++ % in.size()];
    size_t written = 0;
    uLongf length = inflated;
    const bool ok =
        libdeflate
            ? libdeflate_zlib_decompress(decompressor.get(), data.data(), data.size(), out.data(),
                                         out.size(), &written) == LIBDEFLATE_SUCCESS
            : uncompress(out.data(), &length, reinterpret_cast<const Bytef*>(data.data()),
                         data.size()) == Z_OK;
    if (!ok) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  setFrameCounters(state, inflated);
}

// One decoded 1080p frame of the pattern, with an alpha channel added when channels is 4.
Image pixels(int channels) {
  platform::Result<Image> rgb = DecodePNG(frames("testsrc2", kSizes[1])[0]);
  if (channels == 3) return std::move(*rgb);
  Image rgba{rgb->width, rgb->height, 4,
             std::make_unique_for_overwrite<uint8_t[]>(size_t{rgb->width} * rgb->height * 4)};
  for (size_t p = 0; p < size_t{rgb->width} * rgb->height; ++p) {
    std::memcpy(&rgba.pixels[4 * p], &rgb->pixels[3 * p], 3);
    rgba.pixels[4 * p + 3] = uint8_t(p);
  }
  return rgba;
}

void BM_Convert(benchmark::State& state, int channels) {
  const Image image = pixels(channels);
  for (auto _ : state) benchmark::DoNotOptimize(ToI420(image));
  setFrameCounters(state, image.stride() * image.height);
}

// libyuv's BT.601 converter on the same pixels into a frame of the same layout.
void BM_LibyuvConvert(benchmark::State& state, int channels) {
  const Image image = pixels(channels);
  I420Frame frame(image.width, image.height);
  const auto convert = channels == 4 ? libyuv::ABGRToI420 : libyuv::RGB24ToI420;
  for (auto _ : state) {
    convert(image.pixels.get(), int(image.stride()), frame.Y(), frame.width(), frame.U(),
            frame.chromaWidth(), frame.V(), frame.chromaWidth(), frame.width(), frame.height());
    benchmark::DoNotOptimize(frame);
  }
  setFrameCounters(state, image.stride() * image.height);
}

void BM_Scale(benchmark::State& state, Size from, Size to) {
  const I420Frame frame = ToI420(*DecodePNG(frames("testsrc2", from)[0]));
  for (auto _ : state) {
    I420Frame copy = frame;
    benchmark::DoNotOptimize(ScaleI420(std::move(copy), to.width, to.height));
  }
  setFrameCounters(state, frame.bytes().size());
}

void BM_Frame(benchmark::State& state, const std::string& source, Size size) {
  const std::vector<std::string>& in = frames(source, size);
  size_t i = 0;
  for (auto _ : state) {
    platform::Result<I420Frame> frame = DecodeI420(in[i++ % in.size()]);
    if (!frame.ok()) state.SkipWithError(frame.error().Text().c_str());
    benchmark::DoNotOptimize(frame);
  }
  setFrameCounters(state, size_t(size.width) * size.height * 3);
}

double statistic(const std::vector<double>& v, bool largest) {
  return largest ? *std::max_element(v.begin(), v.end()) : *std::min_element(v.begin(), v.end());
}

template <class F>
void add(const std::string& name, F run) {
  benchmark::RegisterBenchmark(name.c_str(), run)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return statistic(v, false); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return statistic(v, true); });
}

void registerAll() {
  for (const char* source : kSources) {
    for (Size size : kSizes) {
      const std::string suffix = Sprintf("/%s/%dx%d", source, size.width, size.height);
      for (const char* filter : kFilters) {
        const std::string name = suffix + "/" + filter;
        add("decode/spng" + name,
            [=](benchmark::State& s) { BM_DecodeSpng(s, source, size, filter); });
        add("decode/libpng" + name, [=](benchmark::State& s) {
          BM_Decode(s, internal::DecodeWithLibpng, source, size, filter);
        });
        add("decode/program" + name,
            [=](benchmark::State& s) { BM_Decode(s, DecodePNG, source, size, filter); });
        add("inflate/zlib" + name,
            [=](benchmark::State& s) { BM_Inflate(s, false, source, size, filter); });
        add("inflate/libdeflate" + name,
            [=](benchmark::State& s) { BM_Inflate(s, true, source, size, filter); });
      }
      add("frame" + suffix, [=](benchmark::State& s) { BM_Frame(s, source, size); });
    }
  }
  for (int channels : {3, 4}) {
    const std::string kind = channels == 4 ? "/rgba/1920x1080" : "/rgb/1920x1080";
    add("convert/bt709" + kind, [=](benchmark::State& s) { BM_Convert(s, channels); });
    add("convert/libyuv-bt601" + kind, [=](benchmark::State& s) { BM_LibyuvConvert(s, channels); });
  }
  add("scale/1280x720-to-1920x1080",
      [](benchmark::State& s) { BM_Scale(s, kSizes[0], kSizes[1]); });
  add("scale/1920x1080-to-1280x720",
      [](benchmark::State& s) { BM_Scale(s, kSizes[1], kSizes[0]); });
}

}  // namespace
}  // namespace tavrel::encoder::frames

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tavrel::encoder::frames::registerAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
