/*
 * Turns bytes into Base64 or lower-case hex text and Base64 text back into bytes. The variant
 * picks the alphabet and decides whether '=' is written and demanded. Encoding packs three bytes
 * into 24 bits and cuts them into four 6-bit indexes; decoding reverses this through lookup tables
 * computed at compile time from the same alphabets, then settles padding and the short last group
 * after the main loop.
 */
#include "internal/text/base64.hpp"

#include <array>
#include <cstdint>

namespace vyr::text {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64 v) { return v == Base64::URL || v == Base64::RawURL; }
bool IsPadded(Base64 v) { return v == Base64::Std || v == Base64::URL; }

using DecodeMap = std::array<std::int8_t, 256>;

// Inverts an alphabet into a table indexed by byte value, with -1 for bytes outside it. For the
// standard alphabet 'A' gives 0 and '/' gives 63, while '/' gives -1 for the URL one.
constexpr DecodeMap MakeDecodeMap(std::string_view alphabet) {
  DecodeMap m{};
  for (auto& x : m) x = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    m[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return m;
}

constexpr DecodeMap kStdDecode = MakeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLDecode = MakeDecodeMap(kURLAlphabet);

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64 variant) {
  std::string_view alphabet = IsURL(variant) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" packs to 0x666F6F, whose 6-bit pieces 25, 38, 61 and 47 select "Zm9v".
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[v >> 18 & 0x3F]);
    out.push_back(alphabet[v >> 12 & 0x3F]);
    out.push_back(alphabet[v >> 6 & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left; they stay at the top of the 24 bits so the same shifts apply. "f"
  // gives 0x660000, hence indexes 25 and 32, "Zg".
  std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out.push_back(alphabet[v >> 18 & 0x3F]);
  out.push_back(alphabet[v >> 12 & 0x3F]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 0x3F]);
  if (IsPadded(variant)) out.append(rest == 2 ? "=" : "==");
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, Base64 variant) {
  const DecodeMap& map = IsURL(variant) ? kURLDecode : kStdDecode;
  const bool padded = IsPadded(variant);
  std::string out;
  // The extra 2 covers an unpadded tail: three characters still yield two bytes, though 3 / 4 is
  // 0.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int n = 0;  // characters in the current quantum
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (IsLineBreak(c)) continue;
    // In the raw variants '=' falls through to the table, where it is -1, and fails.
    if (c == '=' && padded) break;
    std::int8_t d = map[static_cast<unsigned char>(c)];
    if (d < 0) return std::nullopt;
    acc = acc << 6 | static_cast<std::uint32_t>(d);
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      n = 0;
    }
  }
  // True only if the loop stopped at a '='.
  if (i < text.size()) {
    // Padding: "xx==" or "xxx=", then nothing but line breaks.
    if (n < 2) return std::nullopt;
    // n is 2 or 3 here, so two or one '=' must complete the group; "Zg=" runs out with one still
    // owed.
    int pads = 4 - n;
    for (; i < text.size() && pads > 0; ++i) {
      if (IsLineBreak(text[i])) continue;
      if (text[i] != '=') return std::nullopt;
      --pads;
    }
    if (pads > 0) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (!IsLineBreak(text[i])) return std::nullopt;
    }
  } else if (n != 0 && (padded || n == 1)) {
    // A single leftover character holds 6 bits, less than a byte, so it fails even without padding
    // rules.
    return std::nullopt;
  }
  // Two characters hold 12 bits, three hold 18; the surplus low 4 or 2 bits are shifted out. "Zg"
  // gives 0x660, and 0x660 >> 4 is 'f'.
  if (n == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else if (n == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

std::string EncodeHex(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would make c >> 4 a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

}  // namespace vyr::text
