/*
 * Checks severities, the text line byte by byte, digit padding, and how counts, errors and stacks
 * come back from the sinks. Tests that emit messages pass their own sink lists to textPrintf or
 * internal::printf, except the last, which registers process-wide sinks and goes through Printf. A
 * record with a fixed time and offset keeps the expected lines independent of the machine's clock
 * and zone. The stack tests call through functions kept out of line and look for their names in
 * the innermost frame.
 */
#include "base/logsink/logsink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/logsink/internal/logsink.h"
#include "platform/stack/stack.h"

namespace tavrel::base::logsink {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A text sink that keeps what it is given and answers as told.
struct RecordingSink : Text {
  bool enabled = true;
  Emitted answer{0, platform::Error()};
  std::vector<std::string> lines;

  bool Enabled(const Meta&) override { return enabled; }
  Emitted Emit(const Meta&, std::string_view line) override {
    lines.emplace_back(line);
    // An answer with no count and no error counts as unset: the sink then reports the size of the
    // line, as if it had written it whole.
    return answer.n != 0 || answer.err ? answer : Emitted{static_cast<int64_t>(line.size()), {}};
  }
};

// 17 March at 09:26:53 and 481 microseconds, local time of a zone one hour east of UTC.
ZonedTime march17() {
  // 08:26:53 in UTC; the offset of one hour makes it the 09:26:53 seen in the lines.
  const auto utc =
      std::chrono::sys_days(std::chrono::year(2026) / 3 / 17) + 8h + 26min + 53s + 481us;
  return ZonedTime{utc, 1h};
}

// Depth stays 0, so in a direct call of internal::printf the call site is the function that calls
// it.
Meta warningMeta() {
  Meta meta;
  meta.Time = march17();
  meta.File = "server/main.cc";
  meta.Line = 88;
  meta.Severity = kWarning;
  meta.Thread = 12;
  return meta;
}

std::string lineOf(const Meta& meta, std::string_view format,
                   std::span<const platform::FormatArg> args = {}) {
  RecordingSink sink;
  Text* const sinks[] = {&sink};
  const Emitted emitted = internal::textPrintf(meta, sinks, format, args);
  EXPECT_FALSE(emitted.err);
  EXPECT_EQ(sink.lines.size(), 1u);
  return sink.lines.empty() ? "" : sink.lines[0];
}

TEST(SeverityTest, StringNamesTheFourAndNumbersOthers) {
  const struct {
    int8_t value;
    std::string want;
  } cases[] = {{0, "INFO"},
               {1, "WARNING"},
               {2, "ERROR"},
               {3, "FATAL"},
               {7, "logsink.Severity(7)"},
               {-1, "logsink.Severity(-1)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Severity{c.value}.String(), c.want);
    EXPECT_EQ(platform::Sprintf("%v", Severity{c.value}), c.want);
  }
}

// The whole text has to match: a prefix such as "warn" or a trailing newline is refused, and the
// error quotes the text as given, not in upper case.
TEST(SeverityTest, ParseIgnoresCaseAndRejectsOtherTexts) {
  const struct {
    std::string text;
    int8_t want;
    std::string err;
  } cases[] = {{"warning", 1, ""},
               {"Warning", 1, ""},
               {"INFO", 0, ""},
               {"error", 2, ""},
               {"fAtAl", 3, ""},
               {"warn", -1, "logsink: invalid severity \"warn\""},
               {"", -1, "logsink: invalid severity \"\""},
               {"info\n", -1, "logsink: invalid severity \"info\\n\""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedSeverity got = ParseSeverity(c.text);
    EXPECT_EQ(got.severity.value, c.want);
    EXPECT_EQ(got.err.Text(), c.err);
  }
}

TEST(TextLineTest, HeaderExample) {
  EXPECT_EQ(lineOf(warningMeta(), "disk almost full"),
            "W0317 09:26:53.000481      12 main.cc:88] disk almost full\n");
}

// A newline is added only where the message does not end in one, so "a\n" gains none and "a\n\n"
// keeps both. The thread column has a minimum width: eight digits push the rest to the right, and
// thread 0 leaves seven blanks. With an offset of -10 h, 08:26:53 UTC falls on the evening before,
// so the date changes along with the hour.
TEST(TextLineTest, HeaderFieldsAndEndings) {
  const auto with = [](auto change) {
    Meta meta = warningMeta();
    change(meta);
    return meta;
  };
  const struct {
    std::string name;
    Meta meta;
    std::string message, want;
  } cases[] = {
      {"empty message", warningMeta(), "", "W0317 09:26:53.000481      12 main.cc:88] \n"},
      {"one newline", warningMeta(), "a\n", "W0317 09:26:53.000481      12 main.cc:88] a\n"},
      {"two newlines", warningMeta(), "a\n\n", "W0317 09:26:53.000481      12 main.cc:88] a\n\n"},
      {"seven-digit thread", with([](Meta& m) { m.Thread = 1234567; }), "x",
       "W0317 09:26:53.000481 1234567 main.cc:88] x\n"},
      {"eight-digit thread", with([](Meta& m) { m.Thread = 12345678; }), "x",
       "W0317 09:26:53.000481 12345678 main.cc:88] x\n"},
      {"thread 0", with([](Meta& m) { m.Thread = 0; }), "x",
       "W0317 09:26:53.000481         main.cc:88] x\n"},
      {"no microseconds", with([](Meta& m) { m.Time.instant -= 481us; }), "x",
       "W0317 09:26:53.000000      12 main.cc:88] x\n"},
      {"unknown call site", with([](Meta& m) { m.File = "???", m.Line = 1; }), "x",
       "W0317 09:26:53.000481      12 ???:1] x\n"},
      {"negative line, bare file", with([](Meta& m) { m.File = "a.cc", m.Line = -5; }), "x",
       "W0317 09:26:53.000481      12 a.cc:-5] x\n"},
      {"severities", with([](Meta& m) { m.Severity = kFatal; }), "x",
       "F0317 09:26:53.000481      12 main.cc:88] x\n"},
      {"zone offset", with([](Meta& m) { m.Time.utcOffset = -10h; }), "x",
       "W0316 22:26:53.000481      12 main.cc:88] x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const platform::FormatArg args[] = {c.message};
    EXPECT_EQ(lineOf(c.meta, "%s", args), c.want);
  }
}

TEST(TextLineTest, LongLinesAreCutByBytes) {
  // An empty message gives the header and a newline; without that last byte the header is left,
  // and the sizes below can be worked out from it.
  const std::string empty = lineOf(warningMeta(), "");
  const std::string header = empty.substr(0, empty.size() - 1);
  const std::string longMessage(20000, 'x');
  const platform::FormatArg args[] = {longMessage};
  const std::string cut = lineOf(warningMeta(), "%s", args);
  // The limit of 14999 bytes does not include the newline, which brings the cut line to 15000.
  EXPECT_EQ(cut.size(), 15000u);
  EXPECT_EQ(cut, header + std::string(14999 - header.size(), 'x') + "\n");

  // A line of exactly the limit is kept whole; only a longer one loses bytes.
  const std::string exact(internal::kMaxLineBytes - header.size(), 'y');
  const platform::FormatArg exactArgs[] = {exact};
  EXPECT_EQ(lineOf(warningMeta(), "%s", exactArgs), header + exact + "\n");
}

// Counts how often it is formatted.
struct CountingValue {
  int* formatted;
  std::string String() const {
    ++*formatted;
    return "v";
  }
};

TEST(TextPrintfTest, FormatsNothingWhenNoSinkIsEnabled) {
  RecordingSink off1, off2;
  off1.enabled = off2.enabled = false;
  Text* const sinks[] = {&off1, &off2};
  int formatted = 0;
  const CountingValue value{&formatted};
  const platform::FormatArg args[] = {value};
  const Emitted emitted = internal::textPrintf(warningMeta(), sinks, "%v", args);
  EXPECT_EQ(emitted.n, 0);
  EXPECT_FALSE(emitted.err);
  // Formatting %v would have called String(), so a zero here shows that the work was skipped, not
  // just that its output was dropped.
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(off1.lines.empty() && off2.lines.empty());
}

// Count and error are combined separately, so the result need not describe a single sink: 9 comes
// from the last one, the error from the one that failed first. A failure does not keep later sinks
// from being called.
TEST(TextPrintfTest, LargestCountFirstErrorAndEverySinkCalled) {
  RecordingSink ok, first, second, off;
  ok.answer = {3, {}};
  first.answer = {7, platform::Error::New("first")};
  second.answer = {9, platform::Error::New("second")};
  off.enabled = false;
  Text* const sinks[] = {&ok, &first, &off, &second};
  const Emitted emitted = internal::textPrintf(warningMeta(), sinks, "m", {});
  EXPECT_EQ(emitted.n, 9);
  EXPECT_EQ(emitted.err.Text(), "first");
  for (const RecordingSink* sink : {&ok, &first, &second}) EXPECT_EQ(sink->lines.size(), 1u);
  EXPECT_TRUE(off.lines.empty());
}

// Zero has no digit of its own: width 6 with '0' shows it as "000000", width 0 as nothing. The
// width does not cut, so 12345 in two columns stays whole, and -1 is read as the unsigned 2^64 -
// 1.
TEST(DigitsTest, PadAndWidth) {
  const struct {
    int width;
    int64_t value;
    char pad;
    std::string want;
  } cases[] = {{6, 481, '0', "000481"},
               {6, 0, '0', "000000"},
               {7, 0, ' ', "       "},
               {2, 12345, ' ', "12345"},
               {0, 0, ' ', ""},
               {3, 7, ' ', "  7"},
               {1, -1, ' ', "18446744073709551615"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string buffer = "<";
    internal::nDigits(buffer, c.width, c.value, c.pad);
    EXPECT_EQ(buffer, "<" + c.want);
  }
  for (int value : {0, 7, 42, 99}) {
    SCOPED_TRACE(value);
    std::string buffer;
    internal::twoDigits(buffer, value);
    EXPECT_EQ(buffer, platform::Sprintf("%02d", value));
  }
}

// A format sink that keeps the stacks it was given; wants one when told to.
struct StackSink : FormatSink, StackWanter {
  bool wants = false;
  Emitted answer;
  std::vector<std::vector<uintptr_t>> stacks;  // empty for a message without a stack
  std::vector<std::string> messages;

  bool WantStack(const Meta&) override { return wants; }
  Emitted EmitFormat(const Meta& meta, std::string_view format,
                     std::span<const platform::FormatArg> args) override {
    stacks.push_back(meta.Stack != nullptr ? meta.Stack->PC : std::vector<uintptr_t>{});
    messages.push_back(platform::Format(format, args));
    return answer;
  }
};

// A format sink without the stack interface.
struct PlainSink : FormatSink {
  std::optional<std::vector<uintptr_t>> seen;  // the stack it was given, if any
  Emitted EmitFormat(const Meta& meta, std::string_view,
                     std::span<const platform::FormatArg>) override {
    if (meta.Stack != nullptr) seen = meta.Stack->PC;
    return {};
  }
};

std::string functionAt(uintptr_t returnAddress) {
  // A return address lies just past the call and may already belong to the next line or function;
  // one byte back is within the call itself.
  const uintptr_t callSite = returnAddress - 1;
  return platform::stack::Symbolize(std::span(&callSite, 1)).back().position.function;
}

// Kept out of line so that it has a frame whose name the test can find. The plain sink comes
// second because a stack reaches only the sinks from the one that asked onwards.
[[gnu::noinline]] void printFromFixture(StackSink& sink, PlainSink& plain) {
  FormatSink* const sinks[] = {&sink, &plain};
  (void)internal::printf(warningMeta(), {}, sinks, "m", {}, nullptr);
}

TEST(PrintfTest, AttachesTheCallSitesStackForASinkThatWantsOne) {
  StackSink sink;
  sink.wants = true;
  PlainSink plain;
  printFromFixture(sink, plain);
  ASSERT_EQ(sink.stacks.size(), 1u);
  ASSERT_FALSE(sink.stacks[0].empty());
  EXPECT_THAT(functionAt(sink.stacks[0][0]), HasSubstr("printFromFixture"));
  EXPECT_EQ(plain.seen, sink.stacks[0]);  // the attached stack stays for the sinks after
}

TEST(PrintfTest, TakesTheFirstStackArgument) {
  const stackdump::Stack stack{{1, 2, 3}};
  const stackdump::ArgStack argStack{"thread 1 [running]:\n\n", {4, 5}};
  StackSink wanting, notWanting;
  wanting.wants = true;
  // The sink that wants no stack comes first; behind the other it would be handed the attached
  // stack too.
  FormatSink* const sinks[] = {&notWanting, &wanting};
  // In both rows the earlier stack argument wins, whichever of the two types it has, and the 7 in
  // front of it is passed over.
  const struct {
    std::string name;
    const std::vector<uintptr_t>* first;
    std::vector<uintptr_t> want;
  } cases[] = {{"stack", internal::firstStack(7, stack, argStack), {1, 2, 3}},
               {"arg stack", internal::firstStack(argStack, stack), {4, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)internal::printf(warningMeta(), {}, sinks, "m", {}, c.first);
    EXPECT_EQ(wanting.stacks.back(), c.want);
    EXPECT_TRUE(notWanting.stacks.back().empty());
  }
  // Without a stack argument the result is null, which makes printf capture a stack itself if a
  // sink wants one.
  EXPECT_EQ(internal::firstStack(1, "x"), nullptr);
}

// Text sinks run first, so their error is kept over "format", while the largest count, 8, comes
// from a format sink.
TEST(PrintfTest, CombinesTextAndFormatSinks) {
  RecordingSink text;
  text.answer = {5, platform::Error::New("text")};
  StackSink format1, format2;
  format1.answer = {8, platform::Error::New("format")};
  format2.answer = {2, {}};
  Text* const textSinks[] = {&text};
  FormatSink* const formatSinks[] = {&format1, &format2};
  const platform::FormatArg args[] = {1, 2};
  const Emitted emitted =
      internal::printf(warningMeta(), textSinks, formatSinks, "%d+%d", args, nullptr);
  EXPECT_EQ(emitted.n, 8);
  EXPECT_EQ(emitted.err.Text(), "text");
  EXPECT_THAT(text.lines, testing::ElementsAre(HasSubstr("] 1+2\n")));
  EXPECT_THAT(format2.messages, testing::ElementsAre("1+2"));
  EXPECT_TRUE(format1.stacks[0].empty());  // no sink wanted one
}

// The lists offer no removal, so the sink has to outlive the test: it is created and appended
// once, on first use, and not freed. Repeating the test in one process finds the same sink instead
// of registering another.
StackSink& registeredFormatSink() {
  static StackSink* const sink = [] {
    auto* s = new StackSink();
    s->wants = true;
    AppendFormatSink(*s);
    return s;
  }();
  return *sink;
}

RecordingSink& registeredTextSink() {
  static RecordingSink* const sink = [] {
    auto* s = new RecordingSink();
    AppendTextSink(*s);
    return s;
  }();
  return *sink;
}

// Needs a frame of its own: Printf and internal::printf each add one to the depth for themselves,
// so the captured stack begins here.
[[gnu::noinline]] Emitted printfFromFixture() { return Printf(warningMeta(), "%s=%d", "x", 42); }

TEST(PrintfTest, GoesToTheRegisteredSinksFromTheCallSite) {
  StackSink& format = registeredFormatSink();
  RecordingSink& text = registeredTextSink();
  EXPECT_THAT(TextSinks(), testing::Contains(&text));
  EXPECT_THAT(FormatSinks(), testing::Contains(&format));
  const Emitted emitted = printfFromFixture();
  EXPECT_FALSE(emitted.err);
  ASSERT_FALSE(text.lines.empty());
  EXPECT_EQ(text.lines.back(), "W0317 09:26:53.000481      12 main.cc:88] x=42\n");
  // The format sink's answer is left at 0 bytes, so the largest count is the size of the text
  // line.
  EXPECT_EQ(emitted.n, static_cast<int64_t>(text.lines.back().size()));
  ASSERT_FALSE(format.stacks.empty());
  ASSERT_FALSE(format.stacks.back().empty());
  EXPECT_THAT(functionAt(format.stacks.back()[0]), HasSubstr("printfFromFixture"));
}

}  // namespace
}  // namespace tavrel::base::logsink
