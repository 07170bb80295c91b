#include "internal/text/unicode.hpp"

#include <gtest/gtest.h>

#include "internal/text/quote.hpp"

namespace vyr::text {
namespace {

struct MapCase {
  std::string in, want;
};

TEST(TrimSpace, UnicodeWhiteSpace) {
  const MapCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t\n a b \r\n", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085x\u2028\u2029\u202f\u205f\u1680", "x"},
      {"\u2000\u200ax\u2009", "x"},
      {"\u200bx\ufeff", "\u200bx\ufeff"},  // zero-width space and BOM are no white space
      {"  \xffx\xfe ", "\xffx\xfe"},       // invalid bytes are kept and are not space
      {"a\u00a0b", "a\u00a0b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(CaseMapping, SimplePerRune) {
  const MapCase lower[] = {
      {"HELLO Wörld ÄÖÜ", "hello wörld äöü"},
      {"\u212a", "k"},  // Kelvin sign
      {"\u0130", "i"},  // capital I with dot: simple mapping only
      {"ΑΒΓ", "αβγ"},
      {"A\xff"
       "B\xe2\x82",
       "a\xff"
       "b\xe2\x82"},  // invalid bytes kept
  };
  for (const auto& c : lower) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
  const MapCase upper[] = {
      {"straße", "STRAßE"},  // no single-rune upper case for ß
      {"\u017f", "S"},       // long s
      {"hello wörld", "HELLO WÖRLD"},
      {"a\xc0z", "A\xc0Z"},
  };
  for (const auto& c : upper) EXPECT_EQ(ToUpper(c.in), c.want) << Quote(c.in);
}

TEST(EqualFold, SimpleFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"a", "", false},
      {"abc", "abc", true},
      {"123abc", "123ABC", true},
      {"αβδ", "ΑΒΔ", true},
      {"abc", "XYZ", false},
      {"abcdefghijk", "abcdefghij\u212a", true},
      {"abcdefghijK", "abcdefghij\u212a", true},
      {"abcdefghijKz", "abcdefghij\u212ay", false},
      {"utf-8", "US-ASCII", false},
      {"ß", "ss", false},      // no full folding
      {"ß", "\u1e9e", true},   // capital sharp s
      {"\u0130", "i", false},  // only Turkic folding would join these
      {"\u0131", "I", false},
      {"\u017f", "S", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"µ", "Μ", true},  // micro sign and capital mu
      {"LOG_LEVEL", "log_level", true},
      {"port", "ports", false},
      {"a\xff", "A\xfe", true},  // invalid bytes read as U+FFFD
      {"a\xff", "a\ufffd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << Quote(c.b) << " vs " << Quote(c.a);
    // The look-up key agrees with the comparison.
    EXPECT_EQ(FoldKeyOf(c.a) == FoldKeyOf(c.b), c.want) << Quote(c.a) << " vs " << Quote(c.b);
  }
}

TEST(RuneCount, InvalidBytesCountOnce) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("日本語"), 3u);
  EXPECT_EQ(RuneCount("\U0001F600"), 1u);
  EXPECT_EQ(RuneCount("a\xff"
                      "b"),
            3u);
  EXPECT_EQ(RuneCount("\xe6\x97"), 2u);      // truncated sequence
  EXPECT_EQ(RuneCount("\xed\xa0\x80"), 3u);  // encoded surrogate
  EXPECT_EQ(RuneCount("\xc0\xaf"), 2u);      // overlong
}

TEST(UTF8, DecodeAndRepair) {
  std::size_t size = 0;
  EXPECT_EQ(DecodeRune("\u00e9", 0, size), U'\u00e9');
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(DecodeRune("\xf4\x90\x80\x80", 0, size), U'\ufffd');  // above U+10FFFF
  EXPECT_EQ(size, 1u);
  EXPECT_TRUE(ValidUTF8("ok \u00e9 \U0001F600"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b\xe2\x82"),
            "a\ufffd"
            "b\ufffd\ufffd");
  std::string out;
  AppendRune(out, 0xD800);
  AppendRune(out, U'\U0001F600');
  EXPECT_EQ(out, "\ufffd\U0001F600");
}

TEST(Classes, PrintAndGraphic) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsGraphic(0xA0));
  EXPECT_TRUE(IsPrint(0x301));  // combining mark
  EXPECT_FALSE(IsPrint(0x200B));
  EXPECT_FALSE(IsGraphic(0x2028));
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_FALSE(IsSpace(0xFEFF));
}

}  // namespace
}  // namespace vyr::text
