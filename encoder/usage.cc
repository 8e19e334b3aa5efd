/*
 * Builds the texts that the program prints about itself: the help, a single literal, and the
 * version line, put together from the build's stamped label. Both functions return a new string
 * that already ends in a newline, so it can be written out as it is. Neither reads the settings or
 * the environment, so the help shows the same defaults whatever the variables hold. The two share
 * no state and can be called in any order.
 */
#include "encoder/usage.h"

#include "base/build/build.h"

namespace tavrel::encoder {

// Nothing here is derived from the code that the text describes: the defaults, limits and exit
// statuses are typed in by hand, so a change to one of them elsewhere must be repeated here. For
// example, the 0.35 bits per pixel stands twice in the text, under -b and under OVK_BITRATE, and
// once more as kDefaultBitsPerPixel in encoder/webcodecs/engine.cc; the least bitrate, 1000, is
// also kMinDefaultBitrate there.
std::string usageText() {
  // The raw literal keeps every space and line break, and ends at the first closing parenthesis
  // followed by a double quote, so the text must not hold that pair. encoder/usage_test.cc sets
  // its layout: rows of at most 80 bytes, options in a fixed order before the "Join:" heading, and
  // sections of at most 23 rows, the blank row after them included. An unindented row that ends in
  // a colon begins a section. "Environment:" already has 23 rows, so another variable there needs
  // a row saved or a further heading.
  return R"(Usage: ovk_encoder [OPTIONS] [INPUT...]
  or:  ovk_encoder < FRAMES > OUT.webm
  or:  ovk_encoder join [-y] -o OUT PART...
Turns PNG images into a video, encoded by a headless Chromium: WebM (VP9, VP8
or AV1) or MP4 (H.264).

With arguments, reads each INPUT in turn: a PNG file, or a stream of PNG files
written back to back; a directory stands for the .png files in it in natural
order (f2.png before f10.png), and - for standard input; without INPUT,
standard input. Writes the video to standard output, or to FILE with -o.
Without any argument, reads standard input and writes standard output, steered
by the environment alone, with the defaults shown there.

Options:
  -o, --output FILE      write the video to FILE (- for standard output); an
                         existing file is replaced only with -y
  -y, --overwrite        replace an existing output file
  -c, --codec CODEC      vp9 (default), vp8 or av1 in WebM; h264 in MP4 (the
                         default for a FILE named *.mp4); a FILE named *.webm
                         or *.mkv takes WebM's codecs, *.mp4 H.264 only
  -r, --frame-rate RATE  frames per second, as 30, 29.97 or 24000/1001
                         (default 30): exact frame times, the duration and, in
                         a file, cues for seeking
  -b, --bitrate RATE     target bits per second, with k or M: 2500k, 2.5M
                         (default 0.35 bits per pixel of every frame)

Transparency and engines:
      --alpha            keep an alpha stream from the start (vp9, vp8; by
                         default the first image decides); OVK_ALPHA=1
      --background COLOR show every image over COLOR (white, #RRGGBB), no
                         alpha; OVK_BACKGROUND
      --engine ENGINE    webcodecs (default): the browser's VideoEncoder, with
                         several encoders at once; recorder: the page's media
                         recorder, which also keeps an alpha channel
  -j, --parallel N       encoders of the webcodecs engine, 1 to 16 (default
                         half the cores, at most 4; VP8 fewer for large images)

Parts:
      --frames FIRST:COUNT  encode only frames FIRST to FIRST+COUNT-1 of the
                         input (from 0; runs of other bytes count as frames),
                         timed as in the whole video: a part for join; the
                         input is read no further
      --count-frames     print the number of frames in the input, as --frames
                         counts them, and exit

Browser:
      --browser PATH     the browser to start
      --attach WS_URL    use the running browser at this debugging address
                         (ws://host:port/devtools/browser/...)

Messages:
      --progress         show a progress line on standard error (the default
                         when it is a terminal)
      --no-progress      show no progress line
  -q, --quiet            show errors only: no warnings, and no progress line
                         even with --progress
  -v, --verbose          also show why set-up failed, and every skipped image
  -h, --help             show this help and exit
      --version          show the version and exit

Join:
  ovk_encoder join -o OUT PART... writes one video from parts made with
  --frames (all WebM or all MP4), without re-encoding: the frames pass byte for
  byte in the order of their times, and OUT gets the duration, cues and seek
  head (WebM) or the index (MP4). Parts that differ in codec, size, rate or
  colour, leave a gap or overlap, or do not start with a key frame are refused
  with one line naming the part; nothing is written.
  -o, --output OUT       the joined video (- for standard output)
  -y, --overwrite        replace an existing OUT

Examples:
  ovk_encoder -r 24 -o out.webm frames/
      the .png files of a directory, f1.png, f2.png, ..., f10.png, ...
  ffmpeg -i in.mp4 -c:v png -f image2pipe - | ovk_encoder -r 30 -o out.webm
      re-encode a video, frame by frame
  python3 render.py | ovk_encoder -r 60 -b 4M -o out.webm
      images that a program writes to its standard output, one after another
      (in Python: sys.stdout.buffer.write(png_bytes) for each)
  ovk_encoder -o out.mp4 frames/
      H.264 in an MP4 file that plays everywhere; -c av1 -o out.webm for AV1
  ovk_encoder --frames 0:600 -o a.webm in/ && ovk_encoder --frames 600:600
  -o b.webm in/ && ovk_encoder join -o out.webm a.webm b.webm
      two halves of 1,200 frames encoded apart (anywhere), then joined

Environment:
  Each option above that a variable stands for overrides it.
  OVK_CODEC           as -c; unset or empty: vp9 (h264 with -o FILE.mp4)
  OVK_FRAME_RATE      as -r; without arguments, unset or empty: the recorder's
                      own frame times, no duration (in MP4: 30 a second)
  OVK_BITRATE         as -b, in bits per second (1000 to 1000000000); unset:
                      0.35 bits per pixel, or the recorder's own choice
  OVK_ENGINE          as --engine; without arguments the default is recorder
  OVK_PARALLEL        as -j
  OVK_FRAMES          as --frames; needs OVK_FRAME_RATE without arguments
  KESTOR_PATH         as --browser; otherwise the first on PATH of
                      tavrel-kestor, tavrel-kestor-stable, tavrel-kestor-beta,
                      dorvanel-browser, dorvanel, chromium, chromium-browser
  OVK_BROWSER_WS_URL  as --attach; unset or empty: start a private browser
  OVK_PROGRESS        as --progress (1) and --no-progress (0); without
                      arguments the default is 0
  PATH                where the browser is looked for
  TMPDIR              where the private browser's profile directory is made
                      (default /tmp; at most 41 characters)
  TOLVARI_VMODULE     verbose lines per source directory: encoder=1 is -v;
                      also recorder, webcodecs and browser
  The base logging library's TAVREL_* variables are in docs/logging.md.

Exit status:
  0  a normal end, also when the input was empty
  1  the input held no image that could be encoded, --frames starts after the
     input's end, the join's parts do not fit together, an INPUT cannot be read,
     the output file exists (without -y) or cannot be written, standard output
     is a terminal, a variable is invalid, the browser or the recording could
     not be set up, the recording failed, or the encoder was asked to stop
     (SIGINT, SIGTERM, SIGHUP)
  2  a usage error: an unknown option, a missing or bad value (an --attach
     address without a host or with a port outside 1 to 65535 too), a codec
     that the output's container (by its extension) cannot hold
)";
}

// The version is the git description stamped into the build values.
std::string versionLine() {
  // The label is empty when the program carries no build stamp, as in the test program of
  // encoder/usage_test.cc; that is a normal case and not an error, so it gets a word of its own
  // below instead of leaving the line with a bare name.
  const std::string& label = base::build::Stamped().buildLabel;
  // A label of "v2" gives "ovk_encoder v2" and a newline, an empty one "ovk_encoder unknown". The
  // parentheses are needed: + binds tighter than ?:, so without them the condition would be the
  // pointer "ovk_encoder " + label.empty(), which is never null, and the result would be "unknown"
  // alone for every label, with neither the name nor the newline.
  return "ovk_encoder " + (label.empty() ? std::string("unknown") : label) + "\n";
}

}  // namespace tavrel::encoder
