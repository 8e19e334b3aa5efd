// The program as a person runs it: the arguments form with files, directories and options, the
// messages of both forms, and terminals (through a pseudo-terminal). Real browser, ffprobe on
// the output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "encoder/webm/internal/webm_dump.h"
#include "platform/text/format.h"
#include "tests/e2e/encoder_run.h"
#include "tests/support/media.h"
#include "tests/support/text_lines.h"

namespace tavrel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using testsupport::CommandOutput;
using testsupport::TestFrames;
using testsupport::TestStream;

constexpr char kTryHelp[] = "Try 'ovk_encoder --help'.\n";

std::string joined(const std::vector<std::string>& images) {
  std::string stream;
  for (const std::string& image : images) stream += image;
  return stream;
}

// ffprobe's duration of the file at path: seconds as text, or "N/A".
std::string duration(const std::string& path) {
  std::string text = CommandOutput(
      "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + path + "'");
  return text.substr(0, text.find('\n'));
}

// The red value of the middle pixel of each frame of the 64x64 video at path.
std::vector<int> middleReds(const std::string& path) {
  const std::string rgb = CommandOutput(
      Sprintf("ffmpeg -v error -i '%s' -fps_mode passthrough -pix_fmt rgb24 -f rawvideo -", path));
  std::vector<int> reds;
  for (size_t at = 0; at + 64 * 64 * 3 <= rgb.size(); at += 64 * 64 * 3) {
    reds.push_back(static_cast<unsigned char>(rgb[at + (32 * 64 + 32) * 3]));
  }
  return reds;
}

// A 64x64 PNG image of one colour, red from 0 to 255 with a little green and blue.
std::string colourPNG(int red) {
  char colour[16];
  std::snprintf(colour, sizeof colour, "0x%02x4040", red);
  return CommandOutput(Sprintf(
      "ffmpeg -v error -f lavfi -i 'color=c=%s:s=64x64' -frames:v 1 -c:v png -f image2pipe -",
      colour));
}

class CommandLineTest : public EncoderTest {
 protected:
  // A browser that leaves a mark when it is started.
  std::string markingBrowser() { return fakeBrowser("touch '" + dir() + "/launched'"); }
  bool launched() const { return std::filesystem::exists(dir() + "/launched"); }
  std::string path(const std::string& name) const { return dir() + "/" + name; }
};

TEST_F(CommandLineTest, FilesDirectoriesAndStandardInputInTheirOrder) {
  WriteFile(path("a.png"), TestStream(10, 160, 120));  // a stream of images
  WriteFile(path("b.png"), TestFrames(1, 160, 120)[0]);
  const struct {
    std::string args, out;
    int frames;
    std::string duration;  // at 30 frames per second, the default in this form
  } cases[] = {
      {"-o two.webm a.png b.png", "two.webm", 11, "0.366666"},
      {"-o three.webm a.png - b.png", "three.webm", 16, "0.533333"},
      {"b.png - --output=four.webm a.png", "four.webm", 16, "0.533333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Run run = encodeWith(c.args, TestStream(5, 160, 120));
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_THAT(run.errors, IsEmpty());
    EXPECT_THAT(run.output, IsEmpty());
    const std::string out = path(c.out);
    EXPECT_EQ(ProbeVideo(out), vp9(160, 120, c.frames));
    EXPECT_EQ(duration(out), c.duration);
  }
}

TEST_F(CommandLineTest, ADirectoryIsItsPNGFilesInNaturalOrder) {
  std::filesystem::create_directory(path("frames"));
  std::vector<int> reds;
  // Written in reverse, so that neither the order of creation nor the byte order of the names
  // (f10 before f2) is the order of the frames.
  for (int i = 12; i >= 1; --i) {
    WriteFile(path(Sprintf("frames/f%d.png", i)), colourPNG(i * 20));
    reds.insert(reds.begin(), i * 20);
  }
  WriteFile(path("frames/notes.txt"), "not an image");
  Run run = encodeWith("-o out.webm frames/");
  ASSERT_EQ(run.status, 0) << run.errors;
  const std::vector<int> decoded = middleReds(path("out.webm"));
  ASSERT_EQ(decoded.size(), reds.size());
  for (size_t i = 0; i < reds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(decoded[i], reds[i], 6);
  }
}

// Command lines that cannot run end before a browser starts, and fast.
TEST_F(CommandLineTest, BadCommandLinesEndAtOnce) {
  const std::string browser = markingBrowser();
  WriteFile(path("frames.png"), TestStream(2, 64, 64));
  WriteFile(path("old.webm"), "old");
  const struct {
    std::string args;
    int status;
    std::string errors;
  } cases[] = {
      {"--fps 30 frames.png", 2, "ovk_encoder: unknown option '--fps'\n" + std::string(kTryHelp)},
      {"-j 2 --engine recorder frames.png", 2,
       "ovk_encoder: -j is for the webcodecs engine, not --engine recorder\n" +
           std::string(kTryHelp)},
      {"-r fast frames.png", 2,
       "ovk_encoder: -r \"fast\": not a number, a decimal or a fraction\n" + std::string(kTryHelp)},
      {"--attach ws://127.0.0.1:99999/devtools/browser/x frames.png", 2,
       "ovk_encoder: --attach \"ws://127.0.0.1:99999/devtools/browser/x\": the port is not a "
       "number from 1 to 65535\n" +
           std::string(kTryHelp)},
      {"--attach ws:///devtools/browser/x frames.png", 2,
       "ovk_encoder: --attach \"ws:///devtools/browser/x\": no host "
       "(ws://host:port/devtools/browser/...)\n" +
           std::string(kTryHelp)},
      {"frames.png missing.png", 1,
       "ovk_encoder: cannot read \"missing.png\": No such file or directory\n"},
      {"-o old.webm frames.png", 1, "ovk_encoder: \"old.webm\" exists; add -y to replace it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Run run = encodeWith(c.args, "", "KESTOR_PATH=" + browser);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_THAT(run.output, IsEmpty());
    EXPECT_LT(run.took, std::chrono::seconds(5));  // at once, also on a busy machine
    EXPECT_FALSE(launched());
  }
  EXPECT_EQ(readFile(path("old.webm")), "old");
  // With -y the file is replaced; a variable that an option sets is not read.
  Run replaced = encodeWith("-y -r 24 -o old.webm frames.png", "", "OVK_FRAME_RATE=bad");
  EXPECT_EQ(replaced.status, 0);
  EXPECT_EQ(ProbeVideo(path("old.webm")), vp9(64, 64, 2));
}

TEST_F(CommandLineTest, FrameRateBitrateAndEngine) {
  const std::string input = TestStream(60, 320, 240);
  const struct {
    std::string args;
    std::string duration;
  } cases[] = {
      {"-r 25 -b 2.5M -o high.webm", "2.400000"},
      {"--frame-rate=25 --bitrate=250k -o low.webm", "2.400000"},
      {"--engine recorder -o recorder.webm", "2.000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Run run = encodeWith(c.args, input);
    EXPECT_EQ(run.status, 0) << run.errors;
    const std::string out = path(c.args.substr(c.args.rfind(' ') + 1));
    EXPECT_EQ(ProbeVideo(out), vp9(320, 240, 60));
    EXPECT_EQ(duration(out), c.duration);
  }
  EXPECT_GT(std::filesystem::file_size(path("high.webm")),
            3 * std::filesystem::file_size(path("low.webm")));
  // The recorder engine's file carries the alpha plane beside the picture.
  EXPECT_EQ(encoder::webm::internal::DumpWebM(readFile(path("recorder.webm"))).alphaMode, 1u);
  // So few pixels so slowly that their share of bits rounds to none: the default has a floor.
  Run slow = encodeWith("-r 0.001 -o slow.webm", TestStream(2, 16, 16));
  EXPECT_EQ(slow.status, 0) << slow.errors;
  EXPECT_EQ(ProbeVideo(path("slow.webm")), vp9(16, 16, 2));
}

TEST_F(CommandLineTest, NoBrowserIsToldInWordsToAPerson) {
  const struct {
    std::string name;
    std::string args;
    std::string env;
    std::string errors;
  } cases[] = {
      {"none on PATH", "-o out.webm -", "PATH=/nonexistent KESTOR_PATH=",
       "ovk_encoder: no browser found: none of tavrel-kestor, tavrel-kestor-stable, "
       "tavrel-kestor-beta, dorvanel-browser, dorvanel, chromium, chromium-browser is on PATH, "
       "and /usr/bin/tavrel-kestor does not exist; install chromium, or name the browser with "
       "--browser PATH or KESTOR_PATH\n"},
      {"KESTOR_PATH names none", "-o out.webm", "KESTOR_PATH=/nonexistent/browser",
       "ovk_encoder: cannot start the browser that KESTOR_PATH names: start /nonexistent/browser: "
       "No such file or directory\n"},
      {"--browser names none", "--browser /nonexistent/browser -o out.webm", "",
       "ovk_encoder: cannot start the browser that --browser names: start /nonexistent/browser: "
       "No such file or directory\n"},
      {"not a ws:// address", "-o out.webm", "OVK_BROWSER_WS_URL=http://127.0.0.1:9222",
       "ovk_encoder: \"http://127.0.0.1:9222\" (from OVK_BROWSER_WS_URL) is not a browser's "
       "debugging address, which starts with ws:// (ws://host:port/devtools/browser/...)\n"},
      {"an address that refuses", "--attach ws://127.0.0.1:1/devtools/browser/x -o out.webm", "",
       "ovk_encoder: cannot reach the browser at ws://127.0.0.1:1/devtools/browser/x (from "
       "--attach): dial tcp 127.0.0.1:1: connect: Connection refused\n"},
      {"without arguments, silent", "", "KESTOR_PATH=/nonexistent/browser", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run run = encodeWith(c.args, TestStream(2, 64, 64), c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_FALSE(std::filesystem::exists(path("out.webm")));
  }
  // Without arguments on a terminal: the same words as an error line of the log.
  TerminalRun terminal = onTerminal({}, {.err = true}, {{"KESTOR_PATH", "/nonexistent/browser"}},
                                    TestStream(2, 64, 64));
  EXPECT_EQ(terminal.status, 1);
  EXPECT_THAT(terminal.screen,
              MatchesRegex("E[0-9]{4} [0-9:.]{15} +[0-9]+ driver\\.cc:[0-9]+\\] cannot start the "
                           "browser that KESTOR_PATH names: start /nonexistent/browser: No such "
                           "file or directory\n"));
}

TEST_F(CommandLineTest, InputWithoutAPNGImageFails) {
  const std::string jpegs = TestStream(3, 64, 64, "mjpeg");
  const std::string bytes = std::to_string(jpegs.size());
  const struct {
    std::string args;
    std::string line;
  } cases[] = {
      {"-o out.webm", "ovk_encoder: no PNG image in the input (" + bytes + " bytes read)\n"},
      {"--engine recorder -o out.webm",
       "ovk_encoder: no PNG image in the input (" + bytes + " bytes read)\n"},
      {"", "] no PNG image in the input (" + bytes + " bytes read)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Run run = encodeWith(c.args, jpegs);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.errors, c.args.empty() ? StartsWith("E") : StartsWith("ovk_encoder: "));
    EXPECT_THAT(run.errors, HasSubstr(c.line));
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_FALSE(std::filesystem::exists(path("out.webm")));
  }
}

TEST_F(CommandLineTest, SkippedImagesAreCountedInBothEngines) {
  const std::vector<std::string> png = TestFrames(4, 160, 120);
  const std::string jpeg = TestStream(1, 160, 120, "mjpeg");
  const std::string input =
      joined({png[0], jpeg, png[1], testsupport::Undecodable(png[2]), png[3]});
  for (std::string engine : {"recorder", "webcodecs"}) {
    SCOPED_TRACE(engine);
    Run run = encodeWith("--engine " + engine + " -o " + engine + ".webm", input);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors,
              "ovk_encoder: warning: 2 of 5 images skipped (1 not PNG, 1 undecodable)\n");
    EXPECT_EQ(ProbeVideo(path(engine + ".webm")), vp9(160, 120, 3));
    // Each skip as it happens, with -v.
    Run verbose = encodeWith("-v --engine " + engine + " -o -", input);
    EXPECT_EQ(verbose.status, 0) << verbose.errors;
    EXPECT_EQ(testsupport::Lines(verbose.errors),
              (std::vector<std::string>{"ovk_encoder: warning: image 1 skipped: not a PNG image",
                                        "ovk_encoder: warning: image 3 skipped: does not decode",
                                        "ovk_encoder: warning: 2 of 5 images skipped (1 not PNG, "
                                        "1 undecodable)"}));
  }
  // Without arguments: the same line, in the log's layout.
  Run plain = encode(input, "OVK_ENGINE=webcodecs");
  EXPECT_EQ(plain.status, 0);
  EXPECT_THAT(plain.errors, MatchesRegex("W[^\n]*\\] 2 of 5 images skipped \\(1 not PNG, 1 "
                                         "undecodable\\)\n"));
}

// In a directory, a skipped image is named by its file and numbered as --frames numbers it, so
// that --frames N:1 encodes the same image again; in a part too.
TEST_F(CommandLineTest, ASkippedImageIsNamedByItsFileAndItsFrameNumber) {
  const std::vector<std::string> png = TestFrames(5, 160, 120);
  std::filesystem::create_directory(path("frames"));
  for (int i = 0; i < 5; ++i) WriteFile(path(Sprintf("frames/f%d.png", i + 1)), png[i]);
  WriteFile(path("frames/f2.png"), TestStream(1, 160, 120, "mjpeg"));
  WriteFile(path("frames/f4.png"), testsupport::Undecodable(png[3]));
  const struct {
    std::string args;
    std::vector<std::string> lines;
  } cases[] = {
      {"-v -o all.webm frames",
       {"ovk_encoder: warning: image 1 (frames/f2.png) skipped: not a PNG image",
        "ovk_encoder: warning: image 3 (frames/f4.png) skipped: does not decode",
        "ovk_encoder: warning: 2 of 5 images skipped (1 not PNG, 1 undecodable)"}},
      {"-v --frames 3:2 -o part.webm frames",
       {"ovk_encoder: warning: image 3 (frames/f4.png) skipped: does not decode",
        "ovk_encoder: warning: 1 of 2 images skipped (1 undecodable)"}},
      {"-v --engine recorder -o recorder.webm frames/f4.png",
       {"ovk_encoder: warning: image 0 (frames/f4.png) skipped: does not decode",
        "ovk_encoder: no image could be encoded: 1 of 1 images skipped (1 undecodable)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Run run = encodeWith(c.args);
    EXPECT_EQ(testsupport::Lines(run.errors), c.lines);
  }
  // --frames names the image that the line numbers.
  Run again = encodeWith("-v --frames 1:1 -o again.webm frames");
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.errors, HasSubstr("image 1 (frames/f2.png) skipped: not a PNG image\n"));
}

// An image cut short whose data chunk says it runs on for megabytes, in a directory: the images
// of the files after it are all there, and the count agrees.
TEST_F(CommandLineTest, AnImageCutShortSwallowsNothingAfterIt) {
  const std::vector<std::string> png = TestFrames(6, 160, 120);
  const std::string frames = path("frames");
  std::filesystem::create_directory(frames);
  for (size_t i = 0; i < png.size(); ++i) WriteFile(Sprintf("%s/f%d.png", frames, i), png[i]);
  // The first data chunk's length made 6,000,000, and the file cut 150 bytes in.
  std::string cut = png[1];
  const size_t idat = cut.find("IDAT") - 4;
  cut.replace(idat, 4, std::string("\x00\x5b\x8d\x80", 4));
  WriteFile(frames + "/f1.png", cut.substr(0, 150));
  EXPECT_EQ(encodeWith("--count-frames frames").output, "6\n");
  for (std::string engine : {"recorder", "webcodecs"}) {
    SCOPED_TRACE(engine);
    Run run = encodeWith("--engine " + engine + " -o " + engine + ".webm frames");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "ovk_encoder: warning: 1 of 6 images skipped (1 cut off)\n");
    EXPECT_EQ(ProbeVideo(path(engine + ".webm")), vp9(160, 120, 5));
  }
}

// The recipe's parts and the parts encoded at once are separate, and an existing OUT is refused
// without -y. The encoder is a fake that counts how many of its part runs are under way at once.
TEST_F(CommandLineTest, SplitEncodeJoinRunsJobsAtOnceAndRefusesAnExistingOutput) {
  const std::string fake = path("fake-encoder");
  WriteFile(fake, Sprintf(R"(#!/bin/sh
d='%s'
case $1 in
  --count-frames) echo 12; exit 0 ;;
  join) echo "$*" >> "$d/joins"; exit 0 ;;
esac
mkdir "$d/running.$$"
ls -d "$d"/running.* 2>/dev/null | wc -l >> "$d/at-once"  # one may end while the list is read
for a; do [ "$prev" = --frames ] && echo "$a" >> "$d/ranges"; prev=$a; done
sleep 1
rmdir "$d/running.$$"
)",
                          dir()));
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  WriteFile(path("in.png"), "");
  const std::string script = std::filesystem::path(OVK_SOURCE_DIR) / "scripts/split-encode-join";
  // The status, and what the runs left: the most at once, the ranges, the joins.
  auto run = [&](const std::string& env, const std::string& args) {
    for (const char* name : {"at-once", "ranges", "joins"}) std::filesystem::remove(path(name));
    const std::string said =
        CommandOutput(Sprintf("cd '%s' && env -u JOBS -u OVK_PARALLEL -u OVK_ENGINE "
                              "OVK_ENCODER='%s' %s '%s' %s 2>&1; echo status $?",
                              dir(), fake, env, script, args));
    int most = 0;
    for (const std::string& n : testsupport::Lines(readFile(path("at-once")))) {
      most = std::max(most, std::stoi(n));
    }
    return std::make_tuple(said, most, testsupport::Lines(readFile(path("ranges"))),
                           readFile(path("joins")));
  };
  const struct {
    std::string name, env, args;
    int most;
    std::vector<std::string> ranges;
  } cases[] = {
      {"-j", "", "-j 2 in.png out.webm 4", 2, {"0:3", "3:3", "6:3", "9:3"}},
      {"JOBS", "JOBS=3", "in.png out.webm 3", 3, {"0:4", "4:4", "8:4"}},
      {"cores over the encoders of a part", "OMP_NUM_THREADS=6 OVK_ARGS='-r 10 -j 3'",
       "in.png out.webm 4", 2, {"0:3", "3:3", "6:3", "9:3"}},
      {"the recorder's one encoder", "OMP_NUM_THREADS=3 OVK_ARGS='--engine recorder'",
       "in.png out.webm 4", 3, {"0:3", "3:3", "6:3", "9:3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path("out.webm"));
    const auto [said, most, ranges, joins] = run(c.env, c.args);
    EXPECT_EQ(said, "status 0\n");
    EXPECT_EQ(most, c.most);
    std::vector<std::string> sorted = ranges;
    std::ranges::sort(sorted, {}, [](const std::string& r) { return std::stoi(r); });
    EXPECT_EQ(sorted, c.ranges);
    EXPECT_THAT(joins, StartsWith("join -o out.webm "));
  }
  // An existing OUT: refused before anything runs, and replaced with -y.
  WriteFile(path("out.webm"), "old");
  const auto [refused, none, noRanges, noJoin] = run("", "-j 2 in.png out.webm 2");
  EXPECT_EQ(refused, script + ": \"out.webm\" exists; add -y to replace it\nstatus 1\n");
  EXPECT_EQ(none, 0);
  EXPECT_THAT(noJoin, IsEmpty());
  EXPECT_EQ(readFile(path("out.webm")), "old");
  const auto [replaced, most, ranges, join] = run("", "-y -j 2 in.png out.webm 2");
  EXPECT_EQ(replaced, "status 0\n");
  EXPECT_THAT(join, StartsWith("join -y -o out.webm "));
}

TEST_F(CommandLineTest, Terminals) {
  const std::string browser = markingBrowser();
  // Video is never written to a terminal, in either form.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-r", "30"}}) {
    SCOPED_TRACE(args.size());
    TerminalRun run = onTerminal(args, {.out = true, .err = false}, {{"KESTOR_PATH", browser}},
                                 TestStream(2, 64, 64));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.screen, IsEmpty());
    EXPECT_THAT(run.errors, HasSubstr("standard output is a terminal; redirect it (> out.webm) "
                                      "or use -o FILE\n"));
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
  }
  EXPECT_FALSE(launched());
  // Help goes there.
  TerminalRun help = onTerminal({"--help"}, {.out = true, .err = true});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.screen, StartsWith("Usage: ovk_encoder [OPTIONS] [INPUT...]\n"));
  EXPECT_THAT(help.screen, HasSubstr("Exit status:"));
  // Reading a terminal, the program says so; Ctrl-D ends an empty input.
  TerminalRun typed = onTerminal({"-o", "typed.webm"}, {.in = true, .err = true}, {}, "", "\x04");
  EXPECT_EQ(typed.status, 0) << typed.screen;
  EXPECT_THAT(typed.screen,
              HasSubstr("ovk_encoder: reading PNG images from standard input (Ctrl-D ends)\n"));
  EXPECT_TRUE(std::filesystem::exists(path("typed.webm")));
}

// On a terminal the progress line is on by default in the arguments form, and -q turns it off.
TEST_F(CommandLineTest, ProgressOnATerminal) {
  const std::string input = TestStream(10, 64, 64);
  TerminalRun shown = onTerminal({"-o", "shown.webm", "-"}, {.err = true}, {}, input);
  EXPECT_EQ(shown.status, 0);
  EXPECT_THAT(shown.screen, HasSubstr("frames read 10, recorded 10, "));
  // -q is errors only: it wins over --progress in either order, and over OVK_PROGRESS.
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  } quiet[] = {
      {{"-q", "-o", "q1.webm", "-"}, {}},
      {{"-q", "--progress", "-o", "q2.webm", "-"}, {}},
      {{"--progress", "--quiet", "-o", "q3.webm", "-"}, {}},
      {{"-q", "-o", "q4.webm", "-"}, {{"OVK_PROGRESS", "1"}}},
  };
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.args[1]);
    TerminalRun run = onTerminal(c.args, {.err = true}, c.env, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.screen, IsEmpty());
  }
}

}  // namespace
}  // namespace tavrel
