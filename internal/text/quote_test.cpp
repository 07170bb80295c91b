#include "internal/text/quote.hpp"

#include <gtest/gtest.h>

namespace vyr::text {
namespace {

TEST(Quote, GoldenStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\u00a0", R"("\u00a0")"},              // NBSP is not printable
      {"\u0085", R"("\u0085")"},
      {"\u2028", R"("\u2028")"},
      {"\u200b\ufeff", R"("\u200b\ufeff")"},
      {"\U000e0001", R"("\U000e0001")"},  // non-printable astral rune
      {"\U000f0000", R"("\U000f0000")"},  // private use
      {"\U0001F600", "\"\U0001F600\""},   // emoji stays raw
      {"grüße 日本 e\u0301", "\"grüße 日本 e\u0301\""},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
      {"'single'", R"("'single'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace vyr::text
