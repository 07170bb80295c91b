/*
 * Checks the Base64 and hex conversions against fixed texts. Valid samples go through both
 * directions in the four variants, malformed ones must decode to nullopt, and line breaks are
 * tried inside groups, inside the padding and at the end.
 */
#include "internal/text/base64.hpp"

#include <gtest/gtest.h>

#include "internal/text/quote.hpp"

namespace vyr::text {
namespace {

TEST(Base64, RoundTripsInEveryVariant) {
  struct Case {
    std::string bytes, std, url, rawStd, rawURL;
  };
  // The lengths cover whole groups and tails of one and two bytes. The bytes fb ff split into
  // indexes 62, 63 and 60, so they show the two characters in which the alphabets differ. The last
  // sample passes its length because a NUL would otherwise end the literal.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
      {std::string("\x00\xfb\xef\xbe", 4), "APvvvg==", "APvvvg==", "APvvvg", "APvvvg"},
  };
  for (const auto& c : cases) {
    const std::pair<Base64, std::string> forms[] = {
        {Base64::Std, c.std}, {Base64::URL, c.url}, {Base64::RawStd, c.rawStd}, {Base64::RawURL, c.rawURL}};
    for (const auto& [variant, text] : forms) {
      EXPECT_EQ(EncodeBase64(c.bytes, variant), text);
      auto back = DecodeBase64(text, variant);
      // ASSERT leaves the test here on failure, before the empty optional would be dereferenced.
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, c.bytes) << text;
    }
  }
}

TEST(Base64, RefusesMalformedText) {
  struct Case {
    Base64 variant;
    std::string text;
  };
  // The samples cross variants on purpose: text that is valid in one must fail in another, be it
  // for its alphabet or its padding.
  const Case cases[] = {
      {Base64::Std, "Zg"},  // padding missing
      {Base64::Std, "Zg="},     {Base64::Std, "Z==="},    {Base64::Std, "Z"},
      {Base64::Std, "=Zg="},    {Base64::Std, "Zm9v="},   {Base64::Std, "Zg==Zg=="},  // data after the padding
      {Base64::Std, "Zg==x"},   {Base64::Std, "Zm 9v"},                               // blanks are not skipped
      {Base64::Std, "Zm9v\t"},  {Base64::Std, "-_8="},                                // URL alphabet
      {Base64::URL, "+/8="},                                                          // standard alphabet
      {Base64::URL, "Zg"},      {Base64::RawStd, "Zg=="},                             // raw refuses padding
      {Base64::RawStd, "Zm8="}, {Base64::RawStd, "Z"},    {Base64::RawStd, "-_8"},
      {Base64::RawURL, "+/8"},  {Base64::RawURL, "Zg=="}, {Base64::RawURL, "Zm9vY"},
  };
  for (const auto& c : cases) {
    // Quote makes tabs and other invisible characters readable in the failure message.
    EXPECT_FALSE(DecodeBase64(c.text, c.variant).has_value())
        << Quote(c.text) << " variant " << static_cast<int>(c.variant);
  }
}

TEST(Base64, SkipsLineBreaks) {
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(DecodeBase64("Zg=\n="), "f");
  EXPECT_EQ(DecodeBase64("Zg==\r\n"), "f");
  EXPECT_EQ(DecodeBase64("Zm\n8", Base64::RawURL), "fo");
}

TEST(Hex, LowerCase) {
  // The bytes include values below 0x10, which must keep their leading zero, and values above
  // 0x7F.
  EXPECT_EQ(EncodeHex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(EncodeHex(""), "");
}

}  // namespace
}  // namespace vyr::text
