/*
 * Decodes and encodes UTF-8 and builds character tests, trimming, case mapping and caseless
 * comparison on top. Text is walked by decoding one rune at an index and advancing by the size
 * reported. Invalid input is signalled as U+FFFD with size 1, and the callers rely on that pair to
 * tell a bad byte from a real U+FFFD. Character categories and case data come from utf8proc.
 */
#include "internal/text/unicode.hpp"

#include <utf8proc.h>

namespace vyr::text {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The rune's full case folding, as long as it folds to a single rune; 0 otherwise.
char32_t SingleFold(char32_t r) {
  utf8proc_int32_t buf[4];
  int boundclass = 0;
  auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), buf, 4, UTF8PROC_CASEFOLD, &boundclass);
  // The call returns the number of runes needed, or a negative error, so only exactly 1 gives a
  // usable result.
  return n == 1 ? static_cast<char32_t>(buf[0]) : 0;
}

// A representative of the rune's simple case-folding orbit: runes with equal keys are equal
// under simple folding. Runes whose full folding is several runes (ß, İ) only meet their own
// lower-case form when that form folds to the same sequence (ẞ and ß, but not İ and i).
char32_t FoldKey(char32_t r) {
  // ASCII needs no library call: 'A' to 'Z' move to lower case and the rest are their own key.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (char32_t f = SingleFold(r)) return f;
  // Reached when the folding has several runes. U+1E9E lowers to U+00DF and both fold to "ss", so
  // they share the key U+00DF. U+0130 folds to two runes but its lower case 'i' to one, so it
  // keeps itself as key.
  auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  if (lower == r) return r;
  utf8proc_int32_t a[4], b[4];
  int bc = 0;
  auto na = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(r), a, 4, UTF8PROC_CASEFOLD, &bc);
  auto nb = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(lower), b, 4, UTF8PROC_CASEFOLD, &bc);
  // A count above 4 means the buffers do not hold the whole sequence and must not be compared.
  if (na != nb || na <= 0 || na > 4) return r;
  for (int i = 0; i < na; ++i) {
    if (a[i] != b[i]) return r;
  }
  return lower;
}

// Applies `map` to every rune; an invalid byte is kept, or replaced by U+FFFD on request.
template <typename Map>
std::string MapRunes(std::string_view s, Map map, bool replaceInvalid = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, size);
    // The byte is copied as it stands, since passing it through map would turn it into the three
    // bytes of U+FFFD.
    if (r == kRuneError && size == 1 && !replaceInvalid) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, map(r));
    }
    i += size;
  }
  return out;
}

}  // namespace

// Decodes the rune starting at byte i. A malformed sequence reports size 1 whatever its length, so
// a caller moves on by one byte and tries again there; a real U+FFFD reports 3. Size is 1 even
// past the end, so callers test the index themselves.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size) {
  size = 1;
  if (i >= s.size()) return kRuneError;
  auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return c0;
  std::size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; leads above F4
  // would exceed U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, r = c0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  // i + need is the index of the last byte of the sequence, which must lie inside the text.
  if (i + need >= s.size()) return kRuneError;
  for (std::size_t k = 1; k <= need; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (!IsContinuation(c)) return kRuneError;
    r = (r << 6) | (c & 0x3F);
  }
  // min catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800. ED A0 80 gives 0xD800, a
  // surrogate, and is refused as well.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  size = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values beyond Unicode have no UTF-8 form, so U+FFFD is written and the output
  // stays valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 splits into 3 and 0x29, written as C3 A9; the longer forms below add further 6-bit
    // pieces.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    if (DecodeRune(s, i, size) == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  // The identity map leaves valid runes alone, and the flag turns each invalid byte into its own
  // U+FFFD, so "\xff\xfe" becomes two of them.
  return MapRunes(
      s, [](char32_t r) { return r; }, true);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrint(char32_t r) {
  // The ASCII space counts as printable, while the other space separators fall to the default
  // below, as do controls, format characters, private use and unassigned runes.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

bool IsGraphic(char32_t r) {
  if (IsPrint(r)) return true;
  // Adds the space separators, such as U+00A0. The line separator U+2028 has another category and
  // stays out.
  return r <= 0x10FFFF && r >= 0x80 && utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ZS;
}

std::string TrimSpace(std::string_view s) {
  // begin == s.size() means that no non-space has been seen yet. Since decoding runs forward only,
  // the whole text is scanned and end follows the last non-space: " a b " ends with begin 1 and
  // end 4.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, size);
    if (!IsSpace(r)) {  // an invalid byte decodes as U+FFFD, which is no space
      if (begin == s.size()) begin = i;
      end = i + size;
    }
    i += size;
  }
  if (begin == s.size()) return {};
  return std::string(s.substr(begin, end - begin));
}

// Maps one rune to one rune without regard to its neighbours; invalid bytes pass through
// unchanged.
std::string ToLower(std::string_view s) {
  return MapRunes(s,
                  [](char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) {
    // utf8proc maps ß to ẞ, which the simple case mapping of the Unicode data does not.
    if (r == 0xDF) return r;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  });
}

// Walks both texts with separate indexes, because equal runes may differ in byte length: the
// Kelvin sign U+212A takes three bytes and matches 'k'.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (FoldKey(ca) != FoldKey(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    std::size_t sa = 0, sb = 0;
    char32_t ra = DecodeRune(a, i, sa);
    char32_t rb = DecodeRune(b, j, sb);
    i += sa;
    j += sb;
    // Invalid bytes arrive here as U+FFFD, so two different ones compare equal.
    if (ra == rb) continue;
    if (FoldKey(ra) != FoldKey(rb)) return false;
  }
  // Both texts must be used up; otherwise one is merely a prefix of the other.
  return i == a.size() && j == b.size();
}

// Gives equal strings for texts that EqualFold accepts as equal, so folded forms can be compared
// byte by byte.
std::string FoldKeyOf(std::string_view s) {
  // Invalid bytes decode as U+FFFD for EqualFold, so they meet it here too.
  return MapRunes(
      s, [](char32_t r) { return FoldKey(r); }, true);
}

// An invalid byte counts as one rune: "a\xc3" has 2.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t size = 0;
    DecodeRune(s, i, size);
    i += size;
  }
  return n;
}

}  // namespace vyr::text
