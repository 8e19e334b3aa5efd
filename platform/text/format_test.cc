/*
 * Checks the formatting functions by comparing finished texts with literal expectations. Most
 * tests build a table of got and want pairs and pass it to one helper; the formatting calls run
 * while the table is built, before the first row is compared. A mismatch does not stop the helper,
 * so later rows are still checked. The static assertions fail the build instead of a test. The
 * tests share only constants, so their order does not matter.
 */
#include "platform/text/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrel::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;

// A formatted text next to the text it should be.
struct Case {
  std::string got;
  // Only a view, so the text must outlive the comparison, as string literals do. A text with a NUL
  // inside needs the sv suffix, because a plain literal converts only up to its first NUL.
  std::string_view want;
};

void expectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    // The trace lasts for one iteration, so a failure names its own row, counted from 0.
    SCOPED_TRACE(testing::Message() << "row " << i << ": want " << cases[i].want);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

// Meets the Stringer concept. String() has to be const, since the concept calls it on a const T&.
struct Stack {
  std::string String() const { return "thread 1 [running]:"; }
};

// Arguments made from an error keep a pointer to it, so it has to live as long as they do; at
// namespace scope it outlives each test body.
const Error kBoom = Error::New("boom");

// Pointers other than C strings are refused instead of turning into bools.
static_assert(!std::is_constructible_v<FormatArg, const int*>);
// A pointer prefers the deleted const T* template, here with T = void, to the conversion to bool,
// so construction is refused.
static_assert(!std::is_constructible_v<FormatArg, void*>);
// For char* the const char* constructor and the deleted template fit equally well, and the
// non-template one wins.
static_assert(std::is_constructible_v<FormatArg, char*>);

// The largest uint64_t does not fit an int64_t, so it checks that unsigned values keep a path of
// their own. '\xff' gives 255 even where char is signed, because the constructor goes through
// unsigned char.
TEST(FormatTest, Integers) {
  expectAll({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -42), "-42"},
      {Sprintf("%v", 0), "0"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", static_cast<short>(-7)), "-7"},
      {Sprintf("%d", static_cast<unsigned char>(200)), "200"},
      {Sprintf("%d", size_t{5}), "5"},
      {Sprintf("%d", 'A'), "65"},
      {Sprintf("%d", '\xff'), "255"},
  });
}

// A width is a minimum, so "%02d" leaves 123 whole. Zeros go between sign and digits: -42 in width
// 5 is the sign, two zeros and two digits. A '-' flag overrides the zero flag, and for %q the
// quotes count towards the width.
TEST(FormatTest, WidthsAndPadding) {
  expectAll({
      {Sprintf("%5d", 42), "   42"},
      {Sprintf("%-5d|", 42), "42   |"},
      {Sprintf("%02d", 7), "07"},
      {Sprintf("%02d", 123), "123"},
      {Sprintf("%06d", 12345), "012345"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%-05d|", -42), "-42  |"},
      {Sprintf("%5s", "ab"), "   ab"},
      {Sprintf("%-5s|", "ab"), "ab   |"},
      {Sprintf("%-5s|", "µs"), "µs   |"},  // width counts characters, not bytes
      {Sprintf("%05s", "-ab"), "00-ab"},   // text has no sign
      {Sprintf("%3c", 'x'), "  x"},
      {Sprintf("%7v", 1500us), "  1.5ms"},
      {Sprintf("%5q", "a"), "  \"a\""},
      {Sprintf("%06v", -1.5), "-001.5"},
      {Sprintf("%0d", 3), "3"},
  });
}

TEST(FormatTest, Texts) {
  const std::string owned = "owned";
  const char* null = nullptr;
  char buffer[] = "mutable";
  // Passing buffer itself would deduce an array type for the argument; through this pointer it is
  // char*, the type the assertion above accepts.
  char* mutableText = buffer;
  expectAll({
      {Sprintf("%s", mutableText), "mutable"},
      {Sprintf("%s", owned), "owned"},
      {Sprintf("%s", "view"sv), "view"},
      {Sprintf("%s|%v", "literal", "literal"), "literal|literal"},
      {Sprintf("%s", null), "(null)"},
      {Sprintf("%s", "a\0b"sv), "a\0b"sv},
      {Sprintf("%s", 'x'), "x"},
      {Sprintf("%v", 'x'), "x"},
      {Sprintf("%s|%v", kBoom, kBoom.Wrap("outer")), "boom|outer: boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%s", 2250ms), "2.25s"},
      {Sprintf("%s|%v", Stack(), Stack()), "thread 1 [running]:|thread 1 [running]:"},
  });
}

// The char '\xe9' comes out as that single byte, while the integer 0xE9 is encoded as two, C3 A9.
// Negative numbers, surrogates and values above 0x10FFFF have no encoding and give U+FFFD.
TEST(FormatTest, Characters) {
  expectAll({
      {Sprintf("%c", 'A'), "A"},
      {Sprintf("%c", '\xe9'), "\xe9"},  // a char is a byte and stays one
      {Sprintf("%c", 65), "A"},
      {Sprintf("%c", 0xE9), "é"},
      {Sprintf("%c", 0x65E5), "日"},
      {Sprintf("%c", 0x1F600), "😀"},
      {Sprintf("%c", -1), "\uFFFD"},
      {Sprintf("%c", 0xD800), "\uFFFD"},
      {Sprintf("%c", 0x110000u), "\uFFFD"},
  });
}

// Only the enclosing kind of quote is escaped: '\'' needs a backslash in single quotes and '"'
// does not. An integer is quoted as the character with that code point.
TEST(FormatTest, QuoteVerb) {
  expectAll({
      {Sprintf("%q", "a\"b"), R"("a\"b")"},
      {Sprintf("%q", std::string("x\n")), R"("x\n")"},
      {Sprintf("%q", kBoom), R"("boom")"},
      {Sprintf("%q", 1500us), R"("1.5ms")"},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%q", '\''), R"('\'')"},
      {Sprintf("%q", '"'), R"('"')"},
      {Sprintf("%q", '\n'), R"('\n')"},
      {Sprintf("%q", 0x65E5), "'日'"},
      {Sprintf("%q", 0x110000), "'\uFFFD'"},
  });
}

TEST(FormatTest, OtherValues) {
  expectAll({
      {Sprintf("%v|%v", true, false), "true|false"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 1.0 / 3), "0.3333333333333333"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 1e300), "1e+300"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%v|%v", HUGE_VAL, -HUGE_VAL), "+Inf|-Inf"},
      {Sprintf("%v", 1500us), "1.5ms"},
      {Sprintf("%d", 1500us), "1500000"},  // a duration counts nanoseconds
  });
}

// An unknown verb still uses up its argument, so "%z" reports no extra one, whereas a lone '%'
// uses none and the 1 follows as EXTRA. After BADWIDTH the value is still written, without
// padding. An unknown verb is shown as a whole character, not as its first byte.
TEST(FormatTest, MisfitsAreShownInline) {
  expectAll({
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s", 5u), "%!s(uint=5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%d", 1.5), "%!d(double=1.5)"},
      {Sprintf("%c", kBoom), "%!c(error=boom)"},
      {Sprintf("%d", Stack()), "%!d(value=thread 1 [running]:)"},
      {Sprintf("%c", 1s), "%!c(duration=1s)"},
      {Sprintf("%q", 1.5), "%!q(double=1.5)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%é", 1), "%!é(int=1)"},
      {Sprintf("%5z", 1), "%!z(int=1)"},
      {Sprintf("a", 1, "x"), "a%!(EXTRA int=1, string=x)"},
      {Sprintf("%", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("x%-05"), "x%!(NOVERB)"},
      {Sprintf("%9999999d", 1), "%!(BADWIDTH)1"},
  });
}

// Without arguments the list holds just Sprintf's placeholder, which the span of length 0 leaves
// out, so no EXTRA appears. A width before "%%" has no effect.
TEST(FormatTest, PercentAndPlainText) {
  expectAll({
      {Sprintf(""), ""},
      {Sprintf("plain"), "plain"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d%%", 5), "5%"},
      {Sprintf("%5%"), "%"},
  });
}

TEST(FormatTest, FormatTakesAnArgumentList) {
  // The list holds only a view of this text. A temporary std::string in its place would be
  // destroyed at the end of the declaration of args, before Format reads it.
  const std::string name = "INFO";
  std::vector<FormatArg> args = {name, 3};
  args.push_back(kBoom);
  EXPECT_EQ(Format("%s %d: %v", args), "INFO 3: boom");
  EXPECT_EQ(Format("%s", {}), "%!s(MISSING)");
}

// In the first row 4242 is padded to five characters, and with the space already in the format two
// spaces precede it.
TEST(FormatTest, SystemFormats) {
  expectAll({
      {Sprintf("%c%s %5d %s:%d] %s\n", 'I', "0317 09:26:53.123456", 4242, "encoder/main.cc", 10,
               "hello"),
       "I0317 09:26:53.123456  4242 encoder/main.cc:10] hello\n"},
      {Sprintf("%02d%02d %02d:%02d:%02d.%06d", 3, 17, 9, 26, 53, 123), "0317 09:26:53.000123"},
      {Sprintf("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", "encoder", "build7", "alice", "INFO",
               2024, 3, 17, 9, 26, 53, 4242),
       "encoder.build7.alice.log.INFO.20240317-092653.4242"},
      {Sprintf("log: error parsing %s=%q: %v", "TAVREL_MAX_LOG_MB", "12MB", kBoom),
       R"(log: error parsing TAVREL_MAX_LOG_MB="12MB": boom)"},
      {Sprintf("flusher %d took %v, source:\n%s\n", 2, 1500us, "a.cc:1"),
       "flusher 2 took 1.5ms, source:\na.cc:1\n"},
  });
}

TEST(FormatDurationTest, CompactUnits) {
  using std::chrono::nanoseconds;
  // The magnitude of kMin is one more than kMax and has no positive int64_t, so plain negation
  // would overflow. The last digits, 807 and 808, tell the two apart.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  expectAll({
      {FormatDuration(0ns), "0s"},
      {FormatDuration(1ns), "1ns"},
      {FormatDuration(999ns), "999ns"},
      {FormatDuration(1us), "1µs"},
      {FormatDuration(1500ns), "1.5µs"},
      {FormatDuration(1500us), "1.5ms"},
      {FormatDuration(1001us), "1.001ms"},
      {FormatDuration(999999999ns), "999.999999ms"},
      {FormatDuration(1s), "1s"},
      {FormatDuration(2250ms), "2.25s"},
      {FormatDuration(1s + 1ns), "1.000000001s"},
      {FormatDuration(59s), "59s"},
      {FormatDuration(60s), "1m0s"},
      {FormatDuration(61s), "1m1s"},
      {FormatDuration(1h), "1h0m0s"},
      {FormatDuration(1h + 2min + 3500ms), "1h2m3.5s"},
      {FormatDuration(100h), "100h0m0s"},
      {FormatDuration(-2us), "-2µs"},
      {FormatDuration(-1500ms), "-1.5s"},
      {FormatDuration(nanoseconds(kMax)), "2562047h47m16.854775807s"},
      {FormatDuration(nanoseconds(kMin)), "-2562047h47m16.854775808s"},
  });
}

// The raw strings hold their backslashes literally, so each shows the exact output. A single quote
// stays bare, as it cannot end a text in double quotes.
TEST(QuoteTest, EscapesQuotesBackslashesAndControlBytes) {
  expectAll({
      {Quote(""), R"("")"},
      {Quote("abc xyz"), R"("abc xyz")"},
      {Quote(R"(a"b\c)"), R"("a\"b\\c")"},
      {Quote("'"), R"("'")"},
      {Quote("\a\b\f\n\r\t\v"), R"("\a\b\f\n\r\t\v")"},
      {Quote("a\0b"sv), R"("a\x00b")"},
      {Quote("\x1b[0m"), R"("\x1b[0m")"},
      {Quote("\x7f"), R"("\x7f")"},
  });
}

TEST(QuoteTest, KeepsPrintableUnicode) {
  expectAll({
      {Quote("héllo"), R"("héllo")"},
      {Quote("日本語"), R"("日本語")"},
      {Quote("µs ½ € ‰"), R"("µs ½ € ‰")"},
      {Quote("😀"), R"("😀")"},
      {Quote("e\u0301"), "\"e\u0301\""},        // combining mark
      {Quote("\uFFFD"), "\"\uFFFD\""},          // the replacement character itself
      {Quote("\U000E0100"), "\"\U000E0100\""},  // variation selector
      {Quote("\U00020000"), "\"\U00020000\""},  // CJK extension B
  });
}

TEST(QuoteTest, EscapesUnprintableUnicode) {
  expectAll({
      {Quote("\u0085"), R"("\u0085")"},  // C1 control
      {Quote("\u00a0"), R"("\u00a0")"},  // no-break space
      {Quote("\u00ad"), R"("\u00ad")"},  // soft hyphen
      {Quote("\u200b"), R"("\u200b")"},  // zero width space
      {Quote("\u2028"), R"("\u2028")"},  // line separator
      {Quote("\u3000"), R"("\u3000")"},  // ideographic space
      {Quote("\ue000"), R"("\ue000")"},  // private use
      {Quote("\ufdd0"), R"("\ufdd0")"},  // noncharacter
      {Quote("\ufeff"), R"("\ufeff")"},  // byte order mark
      {Quote("\xef\xbf\xbe"), R"("\ufffe")"},
      {Quote("\xf0\x9f\xbf\xbf"), R"("\U0001ffff")"},
      {Quote("\U000E0001"), R"("\U000e0001")"},  // language tag
      {Quote("\U00050000"), R"("\U00050000")"},  // unassigned plane
      {Quote("\U0010FFFD"), R"("\U0010fffd")"},  // private use plane
  });
}

// After a bad byte, reading resumes at the very next one, so the "(" after C3 and the é after 80
// survive. ED A0 80 would decode to U+D800 and F4 90 80 80 to 0x110000, so their bytes are escaped
// singly.
TEST(QuoteTest, EscapesInvalidBytesOneByOne) {
  expectAll({
      {Quote("\xff"), R"("\xff")"},
      {Quote("a\xc3"), R"("a\xc3")"},                        // truncated at the end
      {Quote("\xc3("), R"("\xc3(")"},                        // bad continuation
      {Quote("\xc0\x80"), R"("\xc0\x80")"},                  // overlong
      {Quote("\xe0\x80\xaf"), R"("\xe0\x80\xaf")"},          // overlong
      {Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")"},          // surrogate
      {Quote("\xf4\x90\x80\x80"), R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {Quote("\x80é"), R"("\x80é")"},                        // stray continuation, then valid
  });
}

// Padding counts only the argument's own text, not what the buffer held: -7 in width 4 is "-007",
// and "x" gets two spaces.
TEST(AppendFormatTest, AppendsAfterWhatTheBufferHolds) {
  std::string out = "head ";
  const FormatArg args[] = {-7, "x"};
  AppendFormat("[%04d|%-3s]", args, out);
  EXPECT_EQ(out, "head [-007|x  ]");
}

}  // namespace
}  // namespace tavrel::platform
