#include "internal/crypto/base64_input.hpp"

#include <fmt/format.h>

#include "internal/text/base64.hpp"

namespace vyr::crypto {
namespace {

bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// The input offset at which a four-character-quantum decoder gives up on `src`, or npos when
// the layout is sound.
std::size_t CorruptOffset(std::string_view src) {
  const std::size_t n = src.size();
  std::size_t si = 0;
  while (si < n) {
    for (int j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return std::string_view::npos;
        return si - static_cast<std::size_t>(j);  // incomplete quantum
      }
      const char in = src[si++];
      if (InAlphabet(in)) continue;
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (in != '=') return si - 1;
      // Padding: only in the third or fourth place, and nothing but line breaks after it.
      if (j < 2) return si - 1;
      if (j == 2) {
        while (si < n && IsLineBreak(src[si])) ++si;
        if (si == n) return n;
        if (src[si] != '=') return si - 1;
        ++si;
      }
      while (si < n && IsLineBreak(src[si])) ++si;
      return si < n ? si : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

}  // namespace

errs::Result<std::string> DecodeStdBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (!IsLineBreak(c)) compact.push_back(c);
  }
  if (auto bytes = text::DecodeBase64(compact, text::Base64::Std)) return std::move(*bytes);
  std::size_t at = CorruptOffset(text);
  // Only non-zero filler bits in the last character remain; blame that character.
  if (at == std::string_view::npos) at = text.empty() ? 0 : text.find_last_not_of("=\r\n");
  return errs::Newf("illegal base64 data at input byte {}", at);
}

}  // namespace vyr::crypto
