/*
 * Tests the one-time recovery codes and the API keys of this namespace. Form and uniqueness are
 * checked on real random output, while exact values are checked with a fixed random source, which
 * makes the encoding repeatable. A failing source shows how an error travels to the caller.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "internal/core/services/identity/api_key.hpp"
#include "internal/core/services/identity/recovery_code.hpp"
#include "internal/core/services/identity/totp_test_support.hpp"
#include "internal/crypto/crypto_test_support.hpp"

namespace vyr::core::services::identity {
namespace {

using testing::FixedRandom;

TEST(RecoveryCode, HasTheFormFiveDashFive) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto code = NewRecoveryCode();
    ASSERT_TRUE(code.ok());
    EXPECT_TRUE(std::regex_match(*code, std::regex("[a-z2-7]{5}-[a-z2-7]{5}"))) << *code;
    seen.insert(*code);
  }
  // Ten base32 characters carry 50 random bits, so a repeat among fifty codes would point to a
  // broken source rather than to chance.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RecoveryCode, IsBase32OfSevenBytesWithoutTheLastTwoCharacters) {
  // "foobar!" in base32 is MZXW6YTBOIQQ (plus padding).
  FixedRandom fixed("foobar!");
  // Seven bytes are 56 bits, hence twelve base32 characters; the first ten are kept, lower-cased
  // and split by a dash.
  EXPECT_EQ(*NewRecoveryCode(fixed), "mzxw6-ytboi");
  crypto::testing::FailingRandom broken(errs::New("no entropy"));
  EXPECT_EQ(NewRecoveryCode(broken).error().text(), "no entropy");
}

TEST(RecoveryCode, CleaningRemovesBlanksTrimsAndLowerCases) {
  // The dash survives cleaning and is not added when missing, so "12 34 56" becomes "123456".
  struct Case {
    const char* typed;
    const char* cleaned;
  } cases[] = {
      {"abcde-fghij", "abcde-fghij"},
      {" ABCDE - FGHIJ ", "abcde-fghij"},
      {"\tAb cDe-fGh ij\n", "abcde-fghij"},
      {"\xc2\xa0"
       "abcde-fghij\xc2\xa0",
       "abcde-fghij"},  // NBSP at both ends is white space
      {"12 34 56", "123456"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanCode(c.typed), c.cleaned) << c.typed;
}

TEST(RecoveryCode, HashIsSHA256HexOfTheCleanedCode) {
  EXPECT_EQ(HashRecoveryCode("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(APIKey, FormPrefixAndHash) {
  const NewAPIKey k = MakeAPIKey();
  // 32 bytes are 256 bits, which take 43 base64url characters at six bits each; the four of "vyr_"
  // make 47.
  EXPECT_EQ(k.Key.size(), 47u);
  EXPECT_TRUE(std::regex_match(k.Key, std::regex("vyr_[A-Za-z0-9_-]{43}"))) << k.Key;
  EXPECT_EQ(k.Prefix, k.Key.substr(0, 12));
  EXPECT_EQ(k.Hash, HashAPIKey(k.Key));
  EXPECT_TRUE(std::regex_match(k.Hash, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(MakeAPIKey().Key, k.Key);

  FixedRandom fixed(std::string(32, '\0'));
  const NewAPIKey zero = MakeAPIKey(fixed);
  EXPECT_EQ(zero.Key, "vyr_" + std::string(43, 'A'));
  EXPECT_EQ(zero.Prefix, "vyr_AAAAAAAA");
}

}  // namespace
}  // namespace vyr::core::services::identity
