#include "platform/text/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/text/format.h"

namespace tavrel::platform::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr uint8_t kInvalid = 0xFF;

// The two characters for each 12-bit value, so that three bytes take two lookups.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return pairs;
}();

// The 6-bit value of each character, kInvalid for those outside the alphabet.
constexpr auto kValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(kInvalid);
  for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<uint8_t>(kAlphabet[i])] = i;
  return values;
}();

uint8_t valueOf(char c) { return kValues[static_cast<uint8_t>(c)]; }

Error illegalAt(size_t offset) {
  return Error::New(Sprintf("illegal base64 data at input byte %d", offset));
}

// Writes the bytes of four characters, at least one of which may be invalid; returns false
// with nothing written when one is. The ORed values have bit 7 set exactly then.
bool decodeGroup(const char* in, char* out) {
  const uint32_t a = valueOf(in[0]), b = valueOf(in[1]), c = valueOf(in[2]), d = valueOf(in[3]);
  if ((a | b | c | d) & 0x80) return false;
  const uint32_t v = a << 18 | b << 12 | c << 6 | d;
  out[0] = static_cast<char>(v >> 16);
  out[1] = static_cast<char>(v >> 8);
  out[2] = static_cast<char>(v);
  return true;
}

// The offset of the first character of text[start, start + 4) outside the alphabet.
size_t firstInvalid(std::string_view text, size_t start) {
  while (valueOf(text[start]) != kInvalid) ++start;
  return start;
}

// Decodes the last group, text[start..], which holds one to four characters and may end in
// padding, and appends its bytes to out.
Error decodeLast(std::string_view text, size_t start, std::string& out) {
  const std::string_view group = text.substr(start);
  uint32_t v = 0;
  size_t n = 0;  // data characters
  for (; n < 4; ++n) {
    if (n == group.size()) return illegalAt(text.size());
    if (group[n] == kPad) break;
    const uint8_t value = valueOf(group[n]);
    if (value == kInvalid) return illegalAt(start + n);
    v = v << 6 | value;
  }
  if (n < 4) {
    // Padding: "xx==" or "xxx=", nothing after it.
    if (n < 2) return illegalAt(start + n);
    for (size_t i = n + 1; i < 4; ++i) {
      if (i == group.size()) return illegalAt(text.size());
      if (group[i] != kPad) return illegalAt(start + i);
    }
    // The bits that the padding stands for must be zero.
    const uint32_t unused = n == 2 ? 0xF : 0x3;
    if (v & unused) return illegalAt(start + n - 1);
    v <<= 6 * (4 - n);
  }
  const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, n - 1);
  return Error();
}

}  // namespace

void AppendEncoded(std::string_view data, std::string& out) {
  const size_t start = out.size();
  out.resize(start + EncodedSize(data.size()));
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  const uint8_t* const end = in + data.size();
  for (; end - in >= 3; in += 3, p += 4) {
    const uint32_t v = in[0] << 16 | in[1] << 8 | in[2];
    std::memcpy(p, kPairs[v >> 12].data(), 2);
    std::memcpy(p + 2, kPairs[v & 0xFFF].data(), 2);
  }
  if (end - in > 0) {
    const bool two = end - in == 2;
    const uint32_t v = in[0] << 16 | (two ? in[1] << 8 : 0);
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[v >> 12 & 63];
    p[2] = two ? kAlphabet[v >> 6 & 63] : kPad;
    p[3] = kPad;
  }
}

std::string Encode(std::string_view data) {
  std::string out;
  AppendEncoded(data, out);
  return out;
}

Result<std::string> Decode(std::string_view text) {
  if (text.empty()) return std::string();
  // Every group but the last has four characters from the alphabet.
  const size_t last = (text.size() - 1) / 4 * 4;
  std::string out(last / 4 * 3, '\0');
  char* p = out.data();
  for (size_t i = 0; i < last; i += 4, p += 3) {
    if (!decodeGroup(text.data() + i, p)) return illegalAt(firstInvalid(text, i));
  }
  if (Error err = decodeLast(text, last, out)) return err;
  return out;
}

}  // namespace tavrel::platform::base64
