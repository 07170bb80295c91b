/*
 * Checks base32, the key URI, code matching and QR images, partly against fixed vectors and partly
 * against independent programs. The code tests ask oathtool for expected values, and the QR test
 * has zbarimg read the image back, so both commands must be installed. Fixed secrets and times
 * keep the expected steps the same on each run.
 */
#include "internal/core/services/identity/totp.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/core/services/identity/qr_png.hpp"
#include "internal/core/services/identity/totp_test_support.hpp"
#include "internal/crypto/crypto_test_support.hpp"
#include "internal/fsutil/temp_dir_test_support.hpp"
#include "internal/text/base64.hpp"

namespace vyr::core::services::identity {
namespace {

using testing::FixedRandom;
using testing::Shell;

Time At(std::int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

// oathtool as the independent RFC 6238 implementation.
std::string OathtoolCode(const std::string& secret, std::int64_t unixSeconds) {
  // Shell leaves the status alone when the command cannot be started, so -1 makes that case fail
  // too.
  int status = -1;
  const std::string code = testing::OathtoolCode(secret, unixSeconds, &status);
  EXPECT_EQ(status, 0) << code;
  return code;
}

TEST(Base32, EncodesTheRFC4648VectorsWithoutPadding) {
  // Six bytes are 48 bits, hence ten characters; the padding that would fill the group to 16 is
  // dropped. Decoding has to accept this shortened form again.
  EXPECT_EQ(EncodeBase32("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(EncodeBase32("f"), "MY");
  EXPECT_EQ(*DecodeBase32("MZXW6YTBOI"), "foobar");
  EXPECT_FALSE(DecodeBase32("!!").has_value());
}

TEST(TOTP, KeyHasATwentyByteSecretAndTheKeyURI) {
  auto key = GenerateTOTPKey("VYR", "alice");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(std::regex_match(key->Secret, std::regex("[A-Z2-7]{32}"))) << key->Secret;
  EXPECT_EQ(key->URL(),
            "otpauth://totp/VYR:alice?secret=" + key->Secret + "&issuer=VYR&period=30&algorithm=SHA1&digits=6");
  // The blank and the '@' must be escaped while the separators of the URI stay as they are. URL
  // does not decode the secret, so "ABC" will do.
  EXPECT_EQ((TOTPKey{"V Y", "a@b", "ABC"}).URL(),
            "otpauth://totp/V%20Y:a%40b?secret=ABC&issuer=V%20Y&period=30&algorithm=SHA1&digits=6");
}

TEST(TOTP, FailingRandomSourceFailsTheKey) {
  crypto::testing::FailingRandom broken(errs::New("no entropy"));
  auto key = GenerateTOTPKey("VYR", "alice", broken);
  ASSERT_FALSE(key.ok());
  // The text of the source's own error must arrive, not a new one.
  EXPECT_EQ(key.error().text(), "no entropy");
}

TEST(TOTP, AgreesWithOathtool) {
  auto key = GenerateTOTPKey("VYR", "alice");
  ASSERT_TRUE(key.ok());
  // 59 and 1111111109 are the last seconds of their steps (59 = 30 + 29), where rounding up
  // instead of down would show.
  for (std::int64_t t :
       {std::int64_t{59}, std::int64_t{1111111109}, std::int64_t{1700000000}, std::int64_t{2000000000}}) {
    EXPECT_EQ(TOTPCode(key->Secret, At(t)), OathtoolCode(key->Secret, t)) << t;
  }
}

TEST(TOTP, AcceptsOneStepEitherSideAndNoMore) {
  FixedRandom fixed("12345678901234567890");
  auto key = GenerateTOTPKey("VYR", "alice", fixed);
  ASSERT_TRUE(key.ok());
  // Twenty bytes are 160 bits, which makes exactly 32 characters; this literal is the secret of
  // the tests below as well.
  ASSERT_EQ(key->Secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  const std::int64_t now = 1700000015;  // the middle of a step
  struct Case {
    std::int64_t offsetSteps;
    bool accepted;
  } cases[] = {{0, true}, {-1, true}, {1, true}, {-2, false}, {2, false}, {-3, false}, {3, false}};
  for (const auto& c : cases) {
    // Only the time given to oathtool moves: offset -2 asks for the code of 60 seconds earlier,
    // while ValidateTOTP still gets now.
    const std::string code = OathtoolCode(key->Secret, now + 30 * c.offsetSteps);
    // A code of a far step may coincide with the current one by chance; skip that case.
    if (c.offsetSteps != 0 && !c.accepted && code == OathtoolCode(key->Secret, now)) continue;
    EXPECT_EQ(ValidateTOTP(code, key->Secret, At(now)), c.accepted) << c.offsetSteps;
  }
}

TEST(TOTP, MatchesTellTheStepSoAUsedCodeOpensNothingAgain) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const std::int64_t now = 1700000015;
  // Whole division drops the remainder: 1700000015 / 30 is 56666667, so the three codes must match
  // 56666666 to 56666668.
  const std::int64_t step = now / 30;
  for (std::int64_t offset : {-1, 0, 1}) {
    auto matched = MatchTOTPStep(OathtoolCode(secret, now + 30 * offset), secret, At(now));
    ASSERT_TRUE(matched.has_value()) << offset;
    EXPECT_EQ(*matched, step + offset) << offset;
  }
  // Built without a keeper, so the steps live in memory. The rows share this object and depend on
  // their order: the last is refused because step + 1 was claimed just before.
  UsedTOTPSteps used;
  struct Claim {
    std::uint64_t user;
    std::int64_t step;
    bool opens;
  } claims[] = {
      {1, step, true},     {1, step, false}, {1, step - 1, false},  // used, and older
      {2, step, true},                                              // another user's own
      {1, step + 1, true}, {1, step, false},
  };
  for (const auto& c : claims) EXPECT_EQ(used.Claim(c.user, c.step), c.opens) << c.user << " " << c.step;
}

TEST(TOTP, RefusesCodesOfTheWrongShape) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  const std::int64_t now = 1700000015;
  const std::string code = TOTPCode(secret, At(now));
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(ValidateTOTP(code, secret, At(now)));
  // Each string but the empty one and the letters is made from the accepted code, so its shape
  // alone explains the refusal. The line break shows that trimming is left to the caller.
  for (const std::string& bad :
       {std::string(), code.substr(0, 5), code + "0", "0" + code, " " + code, code + "\n", std::string("abcdef")}) {
    EXPECT_FALSE(ValidateTOTP(bad, secret, At(now))) << bad;
  }
  // The code is right here; the secret that does not decode is what refuses it.
  EXPECT_FALSE(ValidateTOTP(code, "not base32!", At(now)));
}

// Going through uint8_t stops a byte from 0x80 up from being sign-extended: 220 is 0xDC and would
// turn negative as a signed char. The caller makes sure that four bytes exist from `at`.
std::uint32_t BigEndian(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

TEST(QRCode, ZbarimgReadsTheKeyURIBackFromThe220PixelPNG) {
  auto key = GenerateTOTPKey("VYR", "a-rather-long_user-name-32-chars");
  ASSERT_TRUE(key.ok());
  auto png = QRCodePNG(key->URL(), 220);
  ASSERT_TRUE(png.ok()) << png.error().text();
  // Width and height are read from bytes 16 to 23, after the 8-byte signature and the length and
  // type of the first chunk.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(BigEndian(*png, 16), 220u);
  EXPECT_EQ(BigEndian(*png, 20), 220u);

  const fsutil::testing::TempDir dir("vyr-qr");
  const auto file = dir.path() / "qr.png";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // zbarimg opens it.
  std::ofstream(file, std::ios::binary) << *png;
  int status = -1;
  const std::string decoded = Shell("zbarimg -q --raw " + file.string() + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(decoded, key->URL());
}

// These two bytes need '/' and one '=', which tells the standard alphabet from the URL one, where
// '_' would stand.
TEST(QRCode, DataURLCarriesStandardBase64) { EXPECT_EQ(PNGDataURL("\xff\xfe"), "data:image/png;base64,//4="); }

// At level M, 2000 bytes still fit a QR code, but one with more than 100 modules a side, which 100
// pixels cannot show.
TEST(QRCode, TextTooLargeForTheImageIsAnError) { EXPECT_FALSE(QRCodePNG(std::string(2000, 'x'), 100).ok()); }

}  // namespace
}  // namespace vyr::core::services::identity
