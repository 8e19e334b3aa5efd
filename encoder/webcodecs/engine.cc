#include "encoder/webcodecs/engine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "encoder/browser/hidden_tab.h"
#include "encoder/browser/page_error.h"
#include "encoder/browser/page_watch.h"
#include "encoder/engine/intake.h"
#include "encoder/frames/decode_pool.h"
#include "encoder/frames/i420.h"
#include "encoder/media/frame_range.h"
#include "encoder/webcodecs/codec_string.h"
#include "encoder/webcodecs/local_origin.h"
#include "encoder/webcodecs/peer_owner.h"
#include "encoder/webcodecs/segments.h"
#include "encoder/webcodecs/settings.h"
#include "encoder/webcodecs/video_file.h"
#include "encoder/webcodecs/webcodecs_script_text.h"
#include "log/log.h"
#include "platform/defer.h"
#include "platform/guarded.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace tavrel::encoder::webcodecs {

namespace vxr = platform::vxr;
using platform::Context;
using platform::Error;
using platform::Result;
using platform::Signal;

namespace {

// How the page encodes: the settings as this engine takes them.
struct PageOptions {
  engine::Codec codec = engine::Codec::kVP9;
  media::FrameRate rate;
  int encoders = 1;
  std::optional<int64_t> bitrate;  // bits per second; none: a default from the frame size
  engine::AlphaChoice alpha = engine::AlphaChoice::kAuto;
  std::optional<engine::Background> background;
};

// Seconds of frames in a segment, each starting with a key frame: long enough that the key frames
// cost little (measured on a fractal zoom at 640x360 with 4 encoders: 2-second segments came out
// 18% larger than 4-second ones at the same bitrate, and 0.4 dB worse at the same size). The
// encoders share the end of the input by splitting segments, whatever their length.
constexpr double kSegmentSeconds = 4;
// Seconds of frames in a segment at least, when an input counted ahead is cut into one segment
// per encoder.
constexpr double kShortestSegmentSeconds = 1;
// The most bytes of frames read ahead of the encoders: with large frames fewer segments are
// encoded at once rather than memory growing with encoders * segment length * frame size.
constexpr size_t kReadAheadBytes = 256 << 20;
// Frames fetched ahead by each encoder while it encodes (fewer when they would take more than
// kPrefetchBytes), and frames queued in each encoder. Measured at
// 1280x720: 8 frames ahead encode 1.25 to 1.3 times as fast as 3; more gain nothing.
constexpr int kPrefetch = 8;
constexpr int64_t kPrefetchBytes = 64 << 20;
constexpr int kEncodeQueue = 4;
// Threads that decode PNG frames here, at most; and frames decoded ahead of the pipeline's
// read-ahead (which counts the decoded frames' bytes) per thread.
constexpr unsigned kMostDecodeThreads = 8;
constexpr size_t kDecodeAheadPerThread = 2;
// The bitrate when none is set, per pixel of every frame: 0.35 gives about 9.7 Mb/s at 1280x720
// and 30 fps. ffmpeg's realtime VP9 encoder at its defaults keeps a constant quality instead, and
// gave 1.2 to 9.7 Mb/s on a test pattern and a fractal zoom at 640x360 and 1280x720; at 0.35 the
// sizes of the four came to 0.60 to 1.37 times ffmpeg's, 0.94 times in their geometric mean.
constexpr double kDefaultBitsPerPixel = 0.35;
// The least of that default: tiny frames at a slow rate would otherwise ask for no bits at all,
// which the encoder refuses. The least bitrate that -b takes.
constexpr int64_t kMinDefaultBitrate = 1000;
// An encoded chunk is never larger than this many raw frames (I420) of the video's size: the
// bound on the request bodies once that size is known (a chunk with its alpha chunk included).
constexpr size_t kChunkRawFrames = 4;
// The alpha stream of VP9 is lossless (quantizer 0 of the encoder's quantizer mode): measured on
// an antialiased disc moving over full transparency and a half-transparent gradient at 320x240,
// at the bitrate's target (a share of 0.25) the decoded alpha was 49 dB with errors up to 148 at
// the moving edges, 1.5% of the transparent pixels not 0; at quantizer 4 67 dB but still errors
// up to 59; at 0 exact, for 1.8 times the colour stream's bytes there (the shapes' edges cost
// the same at any colour bitrate, so the share falls as the picture's detail grows).
constexpr int kAlphaQuantizer = 0;
// VP8's encoder has no quantizer mode here: its alpha stream gets this share of the colour
// stream's bitrate. On the same source a share of 0.25 gave 45.5 dB and errors up to 106; 1 gave
// 54.8 dB and errors up to 32, the alpha stream 0.67 times the colour stream's bytes.
constexpr double kAlphaShare = 1;
// Whether a first frame that is not fully opaque gives a VP8 or VP9 video its alpha stream when
// nothing is chosen; otherwise only --alpha (AlphaChoice::kKeep) does.
constexpr bool kAlphaByDefault = true;

int64_t framesIn(double seconds, const media::FrameRate& rate) {
  return std::max<int64_t>(1, std::llround(seconds * rate.num / rate.den));
}

int64_t segmentFrames(const media::FrameRate& rate) { return framesIn(kSegmentSeconds, rate); }

// The colour space of the frames that the page encodes, as the page names it (and the file, in
// encoder/webcodecs/video_file.cc): BT.709 in limited range, the usual one for video, in which
// the frames are converted here.
const nlohmann::json kPageColorSpace = {{"primaries", "bt709"},
                                        {"transfer", "iec61966-2-1"},
                                        {"matrix", "bt709"},
                                        {"fullRange", false}};
// The colour space of the alpha stream's pictures: the alpha plane as luma, 0 to 255 as they are.
const nlohmann::json kAlphaColorSpace = {{"primaries", "bt709"},
                                         {"transfer", "iec61966-2-1"},
                                         {"matrix", "bt709"},
                                         {"fullRange", true}};

// The largest side of a frame that a request may name: more than any encoder here takes.
constexpr int64_t kMaxRequestSide = 1 << 16;

// The number after name in the path (name + "/" + number) or the query (name + "=" + number),
// from 0 to high: frame, segment and chunk numbers up to the most frames an input may hold, so
// that no sum of them overflows.
std::optional<int64_t> numberAfter(std::string_view text, std::string_view name,
                                   int64_t high = media::kMaxFrameNumber) {
  if (!text.starts_with(name)) return std::nullopt;
  return platform::text::WholeNumber(text.substr(name.size()), 0, high);
}

// The width and height of a query "width=W&height=H", each from 1 to kMaxRequestSide.
std::pair<std::optional<int64_t>, std::optional<int64_t>> sizeQuery(std::string_view query) {
  size_t separator = query.find('&');
  if (separator == query.npos) return {};
  auto side = [](std::optional<int64_t> n) { return n && *n > 0 ? n : std::nullopt; };
  return {side(numberAfter(query.substr(0, separator), "width=", kMaxRequestSide)),
          side(numberAfter(query.substr(separator + 1), "height=", kMaxRequestSide))};
}

HttpResponse status(int code, std::string body = "") {
  return HttpResponse{.status = code, .contentType = "text/plain", .body = std::move(body)};
}

HttpResponse failed(const Error& err) { return status(409, err.Text()); }

HttpResponse segmentReply(const std::optional<SegmentPlan>& plan) {
  nlohmann::json reply = {{"end", true}};
  if (plan) {
    reply = {{"first", plan->first},
             {"count", plan->count},
             {"width", plan->width},
             {"height", plan->height}};
  }
  return HttpResponse{.status = 200, .contentType = "application/json", .body = reply.dump()};
}

// The codec strings for the page's encoder at the size of a query "width=W&height=H".
HttpResponse codecReply(std::string_view query, const PageOptions& options) {
  auto [width, height] = sizeQuery(query);
  if (!width || !height) return status(400);
  nlohmann::json strings = CodecStrings(options.codec, *width, *height, options.rate);
  return HttpResponse{.status = 200, .contentType = "application/json", .body = strings.dump()};
}

// A frame of size, its I420 planes as they are (I420A: and its alpha plane); the format and size
// are named in the content type.
HttpResponse frameReply(Result<std::optional<std::string>> frame, FrameSize size, bool alpha) {
  if (!frame.ok()) return frame.error().Is(ErrAskAgain()) ? status(503) : failed(frame.error());
  if (!*frame) return status(204);
  return HttpResponse{.status = 200,
                      .contentType = platform::Sprintf("video/x-raw; format=%s; width=%d; height=%d",
                                                       alpha ? "I420A" : "I420", size.width,
                                                       size.height),
                      .body = std::move(**frame)};
}

// The size of every frame that the pipeline holds, and whether they have an alpha plane: as the
// first frame that decodes, set before that frame goes in. Safe to use from any thread.
class DecodedSize {
 public:
  void Set(FrameSize size, bool alpha) {
    width_.store(size.width, std::memory_order_relaxed);
    alpha_.store(alpha, std::memory_order_relaxed);
    height_.store(size.height, std::memory_order_release);
  }
  FrameSize Get() const {
    int64_t height = height_.load(std::memory_order_acquire);
    return {width_.load(std::memory_order_relaxed), height};
  }
  bool Alpha() const {
    (void)height_.load(std::memory_order_acquire);
    return alpha_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t> width_ = 0;
  std::atomic<bool> alpha_ = false;
  std::atomic<int64_t> height_ = 0;
};

// The number that the intake handed each of the pipeline's frames on as: a frame that does not
// decode never reaches the pipeline, so the frames after it have smaller numbers there. Safe to
// use from any thread.
class HandedOnNumbers {
 public:
  // Tells that the pipeline's next frame is the one handed on as handedOn.
  void Add(int64_t handedOn) {
    std::lock_guard lock(mu_);
    numbers_.push_back(handedOn);
  }
  // The number that the pipeline's frame was handed on as; frame itself when it is unknown.
  int64_t Of(int64_t frame) {
    std::lock_guard lock(mu_);
    return frame >= 0 && frame < static_cast<int64_t>(numbers_.size()) ? numbers_[frame] : frame;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> numbers_;  // guarded by mu_
};

// The largest request body that the page sends once the video's size is known: an encoded chunk,
// which is never larger than a few raw frames of that size.
size_t chunkLimit(FrameSize size) {
  const size_t rawFrame =
      static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 3 / 2;
  return std::max(kInitialBodyLimit, kChunkRawFrames * rawFrame);
}

// What the origin serves: the page, the codec strings, the next segment, frames, chunks and
// segment ends. Every request from the page is a sign of its life.
class Service {
 public:
  Service(SegmentPipeline& pipeline, const DecodedSize& size, browser::PageWatch& watch,
          const PageOptions& options)
      : pipeline_(pipeline), size_(size), watch_(watch), options_(options) {}

  // The origin, for the body limit; set before the page knows the origin's address.
  void Serve(LocalOrigin& origin) { origin_.store(&origin, std::memory_order_release); }

  // Every request that is answered with success is a sign of the page's life; one told to ask
  // again (503) or refused is not, so that a page that only asks again, or a request that holds
  // a segment and then goes quiet, still counts as silent.
  void Answer(HttpRequest request, Reply answer) {
    Reply reply = [this, answer = std::move(answer)](HttpResponse response) {
      if (response.status < 300) watch_.Alive();
      answer(std::move(response));
    };
    const std::string_view path = request.path;
    if (request.method == "GET") {
      if (path.empty()) {
        return reply(
            HttpResponse{.status = 200,
                         .contentType = "text/html",
                         .body = "<!doctype html><meta charset=utf-8><title>ovk_encoder</title>"});
      }
      if (path == "codec") return reply(codecReply(request.query, options_));
      if (path == "segment") {
        return pipeline_.NextSegment([reply = std::move(reply)](std::optional<SegmentPlan> plan) {
          reply(segmentReply(plan));
        });
      }
      if (auto index = numberAfter(path, "frame/")) {
        std::optional<int64_t> segment = numberAfter(request.query, "segment=");
        if (!segment) return reply(status(400));
        return pipeline_.TakeFrame(
            *segment, *index,
            [this, reply = std::move(reply)](Result<std::optional<std::string>> frame) {
              reply(frameReply(std::move(frame), size_.Get(), size_.Alpha()));
            });
      }
    } else if (request.method == "POST") {
      return reply(post(request));
    }
    reply(status(404));
  }

 private:
  HttpResponse post(HttpRequest& request) {
    const std::string_view path = request.path;
    if (auto segment = numberAfter(path, "size/")) {
      auto [width, height] = sizeQuery(request.query);
      if (!width || !height) return status(400);
      Error err = pipeline_.DecideSize(*segment, {*width, *height});
      if (err) return failed(err);
      origin_.load(std::memory_order_acquire)->SetBodyLimit(chunkLimit({*width, *height}));
      return status(204);
    }
    if (auto segment = numberAfter(path, "chunk/")) {
      Result<EncodedChunk> chunk = chunkOf(request);
      if (!chunk.ok()) return status(400);
      Error err = pipeline_.AddChunk(*segment, std::move(chunk).value());
      return err ? failed(err) : status(204);
    }
    if (auto segment = numberAfter(path, "end/")) {
      std::optional<int64_t> chunks = numberAfter(request.query, "chunks=");
      if (!chunks) return status(400);
      Error err = pipeline_.EndSegment(*segment, *chunks);
      return err ? failed(err) : status(204);
    }
    return status(404);
  }

  // The chunk of a request "chunk/<segment>?key=K&frame=F" (F: the number of the frame it
  // encodes), with "&alpha=A" when the body ends with the A bytes of the frame's alpha chunk,
  // and on a segment's first "&config=N" after them, whose body starts with the N bytes of the
  // encoder's decoder configuration.
  static Result<EncodedChunk> chunkOf(HttpRequest& request) {
    std::string_view query = request.query;
    auto next = [&](std::string_view name) {
      const size_t separator = query.find('&');
      std::optional<int64_t> value = numberAfter(query.substr(0, separator), name);
      query = separator == query.npos ? "" : query.substr(separator + 1);
      return value;
    };
    std::optional<int64_t> key = next("key=");
    std::optional<int64_t> frame = next("frame=");
    if (!key || !frame) return Error::New("no key or frame");
    EncodedChunk chunk{.key = *key == 1, .bytes = std::move(request.body), .frame = *frame};
    if (query.starts_with("alpha=")) {
      std::optional<int64_t> alpha = next("alpha=");
      if (!alpha || *alpha > static_cast<int64_t>(chunk.bytes.size())) {
        return Error::New("bad alpha");
      }
      const size_t at = chunk.bytes.size() - static_cast<size_t>(*alpha);
      chunk.alpha = chunk.bytes.substr(at);
      chunk.bytes.resize(at);
    }
    if (query.empty()) return chunk;
    std::optional<int64_t> config = next("config=");
    if (!config || *config > static_cast<int64_t>(chunk.bytes.size())) {
      return Error::New("bad config");
    }
    chunk.config = chunk.bytes.substr(0, static_cast<size_t>(*config));
    chunk.bytes.erase(0, static_cast<size_t>(*config));
    return chunk;
  }

  SegmentPipeline& pipeline_;
  const DecodedSize& size_;
  browser::PageWatch& watch_;
  const PageOptions& options_;
  std::atomic<LocalOrigin*> origin_ = nullptr;
};

// Waits until the tab shows the page at url, in a secure context, within kPageLoadTimeout (a
// browser that does not answer included).
Error waitForPage(const Context& ctx, const vxrclient::Holder& page, const std::string& url) {
  const std::string loaded = platform::Sprintf(
      "location.href === %s && document.readyState === 'complete' && isSecureContext",
      nlohmann::json(url).dump());
  auto [loadCtx, cancel] = platform::WithTimeout(ctx, kPageLoadTimeout);
  for (;;) {
    Result<vxr::EvaluateReply> reply =
        page.Client().Runtime().Evaluate(loadCtx, {.expression = loaded, .returnByValue = true});
    if (ctx.Err()) return Error::New("set-up cancelled");
    if (loadCtx.Err()) return Error::New("the page did not load in time");
    if (!reply.ok()) return reply.error().Wrap("wait for the page");
    if (reply->result.value == true) return Error();
    platform::WaitAny({&loadCtx.Done()}, platform::Clock::now() + std::chrono::milliseconds(20));
  }
}

// Runs the page script until its encoders are done. Fails with the page's own failure as it is,
// or with the call's error.
Error runPage(const Context& ctx, const vxrclient::Holder& page, const std::string& base,
              const PageOptions& options) {
  nlohmann::json config = {{"base", base},
                           {"codec", engine::CodecName(options.codec)},
                           {"encoders", options.encoders},
                           {"prefetch", kPrefetch},
                           {"prefetchBytes", kPrefetchBytes},
                           {"queue", kEncodeQueue},
                           {"keyEvery", segmentFrames(options.rate)},
                           {"bitrate", options.bitrate.value_or(0)},
                           {"bitsPerPixel", kDefaultBitsPerPixel},
                           {"minBitrate", kMinDefaultBitrate},
                           {"alphaShare", kAlphaShare},
                           {"alphaQuantizer", kAlphaQuantizer},
                           {"alphaColorSpace", kAlphaColorSpace},
                           {"latencyMode", "realtime"},
                           {"colorSpace", kPageColorSpace},
                           {"rateNum", options.rate.num},
                           {"rateDen", options.rate.den}};
  std::string expression = platform::Sprintf("(%s)(%s)", webcodecsScriptText(), config.dump());
  Result<vxr::EvaluateReply> reply = page.Client().Runtime().Evaluate(
      ctx, {.expression = expression, .returnByValue = true, .awaitPromise = true});
  if (!reply.ok()) return reply.error();
  if (const auto& exception = reply->exceptionDetails) {
    return Error::New(browser::PageFailureText(*exception));
  }
  return Error();
}

// Writes the pipeline's chunks at the rate, and completes the file: as frames 0, 1, ..., or, for
// a part of the input, each as its image's frame of the whole input.
Error writeFrames(SegmentPipeline& pipeline, engine::Intake& intake, HandedOnNumbers& numbers,
                  const PageOptions& options, const engine::Job& job) {
  const std::optional<media::FrameRange>& part = job.settings.part;
  std::optional<VideoFile> file;
  int64_t written = 0;
  Error err = pipeline.WriteInOrder([&](const EncodedChunk& chunk) -> Error {
    if (!file) {
      Result<VideoFile> started = VideoFile::Start(job.output, options.codec, pipeline.VideoSize(),
                                                   options.rate, chunk, part);
      if (!started.ok()) return started.error();
      file.emplace(std::move(started).value());
    }
    const int64_t frame =
        part ? part->first + intake.ImageOf(numbers.Of(chunk.frame)).value_or(chunk.frame)
             : written;
    if (Error err = file->Write(chunk, frame)) return err;
    ++written;
    job.counters.framesWritten.fetch_add(1, std::memory_order_relaxed);
    return Error();
  });
  // A part lasts to the end of its last image, skipped or not; the input has ended by now.
  const int64_t end = part ? part->first + job.counters.framesRead.load() : written;
  if (!err && file) err = file->Finish(end);
  if (!err) return err;
  return err.Wrap(platform::Sprintf("write %s to %s", engine::InMP4(options.codec) ? "MP4" : "WebM",
                                    job.outputName));
}

// The threads that decode frames: one per core, at most kMostDecodeThreads.
int decodeThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kMostDecodeThreads));
}

// What becomes of the frames' transparency: fixed by the settings (a background colour, or an
// alpha stream from the start), or decided by the first frame that decodes: an alpha stream
// when that frame is not fully opaque and the codec holds alpha, else every frame over black,
// with one warning when the first frame's transparency is lost to a codec without alpha.
class Transparency {
 public:
  explicit Transparency(const PageOptions& options) : codec_(options.codec) {
    using Alpha = frames::Conversion::Alpha;
    if (options.background) {
      const engine::Background& bg = *options.background;
      conversion_ = {.alpha = Alpha::kComposite, .background = {bg.r, bg.g, bg.b}};
    } else if (options.alpha == engine::AlphaChoice::kKeep) {
      conversion_.alpha = Alpha::kKeep;
    } else if (kAlphaByDefault || !engine::HoldsAlpha(codec_)) {
      conversion_.alpha = Alpha::kIfTransparent;
      deciding_ = true;
    }
  }

  // Whether the first frame that decodes still decides.
  bool Deciding() const { return deciding_; }
  // How the frames given to decode now are converted.
  const frames::Conversion& Conversion() const { return conversion_; }

  // Decides with first, the first frame that decodes, decoded as Conversion() says from png:
  // the frame as the video takes it.
  Result<frames::I420Frame> Decide(frames::I420Frame first, std::string_view png) {
    deciding_ = false;
    if (!first.hasAlpha()) {
      conversion_.alpha = frames::Conversion::Alpha::kComposite;
      return first;
    }
    if (engine::HoldsAlpha(codec_)) {
      conversion_.alpha = frames::Conversion::Alpha::kKeep;
      return first;
    }
    log::Warnf(
        "webcodecs: the first frame is transparent, but %s video has no alpha channel here: every "
        "frame is shown over black (-c vp9 keeps the alpha)",
        engine::CodecName(codec_) == "av1" ? "AV1" : "H.264");
    conversion_.alpha = frames::Conversion::Alpha::kComposite;
    return frames::DecodeI420(png, 0, 0, conversion_);
  }

 private:
  const engine::Codec codec_;
  frames::Conversion conversion_;
  bool deciding_ = false;
};

// Decodes the frames that pass the header probe on a few threads and moves them into the
// pipeline in their order, as I420 (I420A with alpha) at the video's size, until they end, stop
// or terminate closes or the pipeline is aborted. The first frame that decodes sets that size and
// whether the video has alpha (size), later ones of other sizes are scaled to it, and those that
// do not decode are told to the intake as skipped. While the first frame decides about alpha,
// frames are decoded one at a time.
void moveFrames(engine::Intake& intake, SegmentPipeline& pipeline, HandedOnNumbers& numbers,
                DecodedSize& size, const PageOptions& options, const Signal& stop,
                const Signal& terminate) {
  const int threads = decodeThreads();
  frames::DecodePool pool(threads);
  Transparency transparency(options);
  std::string deciding;        // while deciding: the image in the pool
  std::deque<int64_t> inPool;  // the intake's numbers of the frames in the pool, in order
  int64_t handedOn = 0;
  // Moves the pool's oldest frame on; false once the pipeline is aborted.
  auto moveOldest = [&]() -> bool {
    Result<frames::I420Frame> frame = pool.Next();
    const int64_t number = inPool.front();
    inPool.pop_front();
    if (frame.ok() && transparency.Deciding()) {
      frame = transparency.Decide(std::move(frame).value(), deciding);
      deciding.clear();
    }
    if (!frame.ok()) {
      intake.Skipped(number, engine::SkipReason::kUndecodable);
      return true;
    }
    FrameSize video = size.Get();
    if (video.width == 0) {
      video = {frame->width(), frame->height()};
      size.Set(video, frame->hasAlpha());
    }
    frames::I420Frame scaled =
        frames::ScaleI420(std::move(frame).value(), static_cast<uint32_t>(video.width),
                          static_cast<uint32_t>(video.height));
    numbers.Add(number);
    return pipeline.AddFrame(std::move(scaled).bytes());
  };
  bool open = true;
  while (open) {
    std::optional<engine::IntakeFrame> next = intake.Next({&stop, &terminate});
    if (!next) break;
    FrameSize video = size.Get();
    const bool decides = transparency.Deciding();
    if (decides) deciding = next->data;
    pool.Decode(std::move(next->data), static_cast<uint32_t>(video.width),
                static_cast<uint32_t>(video.height), transparency.Conversion());
    inPool.push_back(handedOn++);
    if (decides || pool.Pending() >= static_cast<size_t>(threads) * kDecodeAheadPerThread) {
      open = moveOldest();
    }
  }
  while (open && pool.Pending() > 0) open = moveOldest();
  pipeline.EndInput();
}

// Tells the pipeline the input's count once it comes, unless stop closes first: one counted
// ahead cuts its segments. The count is of images, at most the frames that reach the pipeline.
void tellCount(const engine::Job& job, SegmentPipeline& pipeline, const Signal& stop) {
  std::optional<int64_t> images = platform::ReceiveOr(job.framesCounted, {&stop}).item;
  if (!images) return;
  if (job.countedAhead) {
    pipeline.CutFor(*images);
  } else {
    pipeline.HoldsAtMost(*images);
  }
}

// The users whose connections the origin takes: this process's, and the owner of the browser
// it attaches to, which is named when it is another user.
std::vector<uid_t> originOwners(std::string_view browserAddress) {
  std::vector<uid_t> owners = {geteuid()};
  if (browserAddress.empty()) return owners;  // a browser of ours, on a pipe
  if (std::optional<uid_t> browser = DebuggingPeerOwner(browserAddress);
      browser && *browser != owners[0]) {
    log::Warnf("webcodecs: the browser at %s runs as another user, %s: the local origin serves it",
               browserAddress, DescribeUser(*browser));
    owners.push_back(*browser);
  }
  return owners;
}

// Cancels the page's run when its renderer ends (crashes or is killed), until pageEnded closes.
void watchForCrash(vxr::EventStream& crashes, const Signal& pageEnded, std::atomic<bool>& crashed,
                   const platform::Canceler& cancelPage) {
  if (crashes.Ready(pageEnded).kind != platform::WaitResult::kReady) return;
  if (!crashes.Recv().ok()) return;  // the session or the connection ended
  crashed = true;
  cancelPage();
}

// The error of a page's run that ended with err.
Error pageFailure(const Error& err, bool crashed, const browser::PageWatch& watch) {
  std::string why = err.Text();
  if (crashed) {
    why = "the page crashed: its renderer ended";
  } else if (err.Is(watch.Silent())) {
    why = platform::Sprintf(
        "the page went silent: it has neither fetched a frame nor sent a chunk for %v while it "
        "had work",
        browser::kInactivityLimit);
  } else if (err.Is(vxr::ErrSessionDetached())) {
    why = "the browser detached the page";
  }
  return Error::New("the page's encoders failed: " + why);
}

// How many of the page's encoders run at once for the video's size: all when chosen, else as
// many as suit the codec, the size, the frames' alpha and the machine.
SegmentPipeline::EncodersFor encodersFor(const engine::Job& job, const PageOptions& options,
                                         const DecodedSize& decoded) {
  if (job.settings.encoders) return {};
  return [codec = options.codec, &decoded](FrameSize size) {
    return EncodersFor(codec, size.width, size.height, decoded.Alpha(),
                       std::thread::hardware_concurrency());
  };
}

engine::Outcome encode(const engine::Job& job, const PageOptions& options) {
  const Context& ctx = job.ctx;
  const vxrclient::Holder& browser = job.browser;
  DecodedSize decodedSize;
  SegmentPipeline pipeline(options.encoders, segmentFrames(options.rate),
                           framesIn(kShortestSegmentSeconds, options.rate), kReadAheadBytes,
                           encodersFor(job, options, decodedSize));
  browser::PageWatch watch(browser::kInactivityLimit,
                           [&pipeline] { return pipeline.EncodersHaveWork(); });
  engine::Intake intake(job);
  HandedOnNumbers numbers;
  Service service(pipeline, decodedSize, watch, options);
  Result<std::unique_ptr<LocalOrigin>> origin = LocalOrigin::Start(
      [&service](HttpRequest request, Reply reply) {
        service.Answer(std::move(request), std::move(reply));
      },
      originOwners(job.browserAddress));
  if (!origin.ok()) return engine::Outcome::SetUpFailed(origin.error());
  service.Serve(**origin);
  // Whatever happens, the origin's waiting answers are given before it stops.
  platform::Defer stopOrigin([&] {
    pipeline.Abort();
    (*origin)->Stop();
  });
  // The frames are decoded, and the pipeline told the input's count, while the tab opens and its
  // page loads; both stop when the output is done or this function returns.
  Signal stopInput;
  std::jthread mover(platform::Guarded(
      [&] {
        moveFrames(intake, pipeline, numbers, decodedSize, options, stopInput, job.terminate);
      }));
  std::jthread counter(platform::Guarded([&] { tellCount(job, pipeline, stopInput); }));
  platform::Defer stopMover([&] {
    stopInput.Close();
    pipeline.Abort();
  });
  const std::string& base = (*origin)->BaseURL();
  Result<browser::HiddenTab> tab = browser::OpenHiddenTab(ctx, browser, job.browserAddress, base);
  if (!tab.ok()) return engine::Outcome::SetUpFailed(tab.error());
  platform::Defer closeTab([&] { browser::CloseHiddenTab(browser, tab->targetId, tab->page); });
  // Watched from before the page runs: a crash at any time is seen. The stream ends with the tab.
  Result<vxr::EventStream> crashes =
      tab->page.Client().Inspector().TargetCrashed(Context::Background());
  if (!crashes.ok()) return engine::Outcome::SetUpFailed(crashes.error().Wrap("watch the page"));
  if (Error err = waitForPage(ctx, tab->page, base)) return engine::Outcome::SetUpFailed(err);

  // The page's encoders finish the frames they have also after the work context is cancelled,
  // within the closing steps' limit; a page that crashes, or falls silent while it has work,
  // fails at once.
  auto [pageCtx, cancelPage] = platform::WithCancel(Context::Background());
  Signal pageEnded;
  std::atomic<bool> crashed = false;
  std::jthread crashWatch(platform::Guarded(
      [&, &cancelPage = cancelPage] { watchForCrash(*crashes, pageEnded, crashed, cancelPage); }));
  std::jthread pageLimit(platform::Guarded([&, &cancelPage = cancelPage] {
    if (platform::WaitAny({&pageEnded, &ctx.Done()}).Signalled(pageEnded)) return;
    platform::WaitAny({&pageEnded}, platform::Clock::now() + browser::kCloseTabTimeout);
    cancelPage();
  }));
  Error pageErr;
  std::jthread page(platform::Guarded([&, &pageCtx = pageCtx] {
    Error err = watch.Await(pageCtx,
                            [&](const Context& c) { return runPage(c, tab->page, base, options); });
    if (err) {
      pageErr = pageFailure(err, crashed, watch);
      pipeline.Abort();
    }
    pageEnded.Close();
  }));
  Error writeErr;
  std::jthread writer(platform::Guarded([&] {
    writeErr = writeFrames(pipeline, intake, numbers, options, job);
    stopInput.Close();
  }));
  writer.join();
  mover.join();
  if (writeErr) pipeline.Abort();  // the page's encoders end at once
  page.join();
  Error err = writeErr ? writeErr : pageErr;
  return err ? engine::Outcome::Failed(err) : engine::Outcome::Done();
}

}  // namespace

engine::Outcome Encode(const engine::Job& job) {
  const PageOptions options{
      .codec = job.settings.codec,
      .rate = job.settings.rate.value_or(engine::kDefaultRate),
      .encoders = job.settings.encoders.value_or(PageEncoders(std::thread::hardware_concurrency())),
      .bitrate = job.settings.bitrate,
      .alpha = job.settings.alpha,
      .background = job.settings.background};
  return encode(job, options);
}

}  // namespace tavrel::encoder::webcodecs
