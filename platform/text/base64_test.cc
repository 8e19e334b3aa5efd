/*
 * Checks encoding and strict decoding against fixed tables and against each other. Known pairs run
 * both ways, long data makes a round trip, and a table of bad texts pins the exact offset
 * reported. Random data comes from fixed seeds, so a failure repeats on the next run.
 */
#include "platform/text/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tavrel::platform::base64 {
namespace {

using namespace std::string_view_literals;

struct Vector {
  // Views, so that a NUL can be part of the data. A literal that holds one needs the sv suffix,
  // since conversion from a plain literal stops at the first NUL.
  std::string_view data, text;
};

// RFC 4648, section 10, and the corners of the alphabet.
constexpr Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\0\0\0"sv, "AAAA"},
    {"\xff\xff\xff", "////"},
    {"\xfb\xef\xbe", "++++"},
    {"\xfb\xff", "+/8="},
    {"\0"sv, "AA=="},
};

TEST(Base64Test, EncodesVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(Encode(v.data), v.text);
    EXPECT_EQ(EncodedSize(v.data.size()), v.text.size());
  }
}

TEST(Base64Test, DecodesVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.text);
    Result<std::string> got = Decode(v.text);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, v.data);
  }
}

TEST(Base64Test, AppendEncodedKeepsWhatIsThere) {
  std::string out = "data:image/png;base64,";
  AppendEncoded("foob", out);
  // Each call encodes and pads its own bytes, so the result is two padded texts side by side, not
  // the encoding of "foobar".
  AppendEncoded("ar", out);
  EXPECT_EQ(out, "data:image/png;base64,Zm9vYg==YXI=");
}

TEST(Base64Test, RoundTripsEveryByteAtEveryPosition) {
  std::mt19937 random(1);
  std::string data;
  // A pass adds 257 bytes, and 257 % 3 is 2, so byte 0 lands at offsets 0, 257 and 514, which are
  // positions 0, 2 and 1 of a group.
  for (int shift = 0; shift < 3; ++shift) {
    for (int b = 0; b < 256; ++b) data += static_cast<char>(b);
    data += static_cast<char>(shift);  // moves each byte value to the next position of a group
  }
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(random());
  // The full size is 3 * 257 + 100000 = 100771, so the three lengths leave remainders 1, 0 and 2
  // modulo 3 and cover each form of the last group.
  for (size_t length : {data.size(), data.size() - 1, data.size() - 2}) {
    SCOPED_TRACE(length);
    const std::string_view part = std::string_view(data).substr(0, length);
    const std::string text = Encode(part);
    ASSERT_EQ(text.size(), EncodedSize(length));
    Result<std::string> back = Decode(text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, part);
  }
}

TEST(Base64Test, RejectsBadInput) {
  const struct {
    std::string_view text;
    // The text's length when it ends early, as 2 for "Zg". For non-zero spare bits it is the last
    // data character: h is 33, whose low four bits are 0001, so "Zh==" fails at 1.
    size_t offset;
    const char* why;
  } cases[] = {
      {"Z", 1, "ends early"},
      {"Zg", 2, "ends early"},
      {"Zg=", 3, "ends early in the padding"},
      {"Zm9vY", 5, "ends early after a full group"},
      {"Zm9vYg=", 7, "ends early in the padding after a full group"},
      {"Zm9v\n", 4, "line break"},
      {"Zm9v\nYmFy", 4, "line break between groups"},
      {"Zm9v\r\n", 4, "CRLF"},
      {"Zm 9", 2, "blank"},
      {" Zm9v", 0, "leading blank"},
      {"Zm9-", 3, "URL-safe alphabet"},
      {"Zm9_", 3, "URL-safe alphabet"},
      {"Zm9v!AAA", 4, "punctuation"},
      {"\xff\xff\xff\xff", 0, "non-ASCII"},
      {"Zg\0="sv, 2, "NUL"},
      {"====", 0, "padding only"},
      {"Z===", 1, "three padding characters"},
      {"Zg=A", 3, "data after padding"},
      {"Zm8=Zm8=", 3, "padding before the last group"},
      {"Zg==Zg==", 2, "padding before the last group"},
      {"Zm8==", 3, "extra padding"},
      {"Zm9vY===", 5, "three padding characters after a full group"},
      {"Zm9=", 2, "non-zero bits under one padding character"},
      {"Zh==", 1, "non-zero bits under two padding characters"},
      {"Zm9vYmF=", 6, "non-zero bits after a full group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Result<std::string> got = Decode(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

// Strict decoding accepts exactly one text per byte string: whatever it accepts encodes back to
// the same text. Checked on valid encodings with one character replaced.
TEST(Base64Test, AcceptsOnlyCanonicalText) {
  constexpr std::string_view kReplacements =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\n -_";
  std::mt19937 random(2);
  for (int round = 0; round < 20000; ++round) {
    std::string data(random() % 10, '\0');
    for (char& c : data) c = static_cast<char>(random());
    std::string text = Encode(data);
    // An empty text has no character to replace, and % 0 is undefined.
    if (text.empty()) continue;
    text[random() % text.size()] = kReplacements[random() % kReplacements.size()];
    SCOPED_TRACE(text);
    Result<std::string> got = Decode(text);
    // Rejection is always acceptable here; an accepted text must be canonical. "Zg==" changed to
    // "Zh==" has to fail, because ignoring the spare bits would give "f", which encodes to "Zg==".
    if (got.ok()) {
      EXPECT_EQ(Encode(*got), text);
    }
  }
}

}  // namespace
}  // namespace tavrel::platform::base64
