/*
 * Builds a quoted, escaped form of a text in one pass over its runes. Decoding and the
 * printability test come from the unicode helpers; printable runes are copied as their original
 * bytes, and the rest become short, hex or Unicode escapes.
 */
#include "internal/text/quote.hpp"

#include "internal/text/unicode.hpp"

namespace vyr::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes v with a fixed number of hex digits, highest first: 0x7F with two digits shifts by 4,
// then 0, giving "7f".
void AppendHexEscape(std::string& out, char prefix, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, size);
    // Size 1 marks an undecodable byte; a U+FFFD really present in the text has size 3 and is
    // copied as printable.
    if (r == 0xFFFD && size == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += size;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', r, 4);
          } else {
            AppendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

}  // namespace vyr::text
