#include "internal/crypto/password.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "internal/crypto/crypto_test_support.hpp"

namespace vyr::crypto {
namespace {

// Each hash costs 64 MiB and about 0.1 s: one hash serves several checks.
TEST(Password, HashesInTheStoredFormAndVerifies) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.ok()) << hash.error().text();
  EXPECT_TRUE(
      std::regex_match(*hash, std::regex(R"(\$argon2id\$v=19\$m=65536,t=1,p=4\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *hash;
  EXPECT_TRUE(VerifyPassword(*hash, "correct horse"));
  EXPECT_FALSE(VerifyPassword(*hash, "correct horse "));
  EXPECT_NE(*HashPassword("correct horse"), *hash);  // fresh salt
}

TEST(Password, MalformedHashesNeverVerify) {
  for (const std::string& encoded :
       {std::string(), std::string("plain"), std::string("$argon2id$"),
        std::string("$argon2i$v=19$m=65536,t=1,p=4$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA"),
        std::string("$argon2id$m=65536,t=1,p=4$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNo"),
        std::string("$argon2id$v=19$m=65536,t=1,p=4$!!!$???"), std::string("$argon2id$v=19$m=65536,t=1,p=4\0$x", 32)}) {
    EXPECT_FALSE(VerifyPassword(encoded, "")) << encoded;
    EXPECT_FALSE(VerifyPassword(encoded, "plain")) << encoded;
  }
}

class FixedRandom final : public RandomSource {
 public:
  errs::Result<std::string> Bytes(std::size_t n) const override { return std::string(n, '\x5a'); }
};

// The lanes are the hash's parameter; how many threads compute them changes only the time.
TEST(Password, OneThreadGivesTheHashOfAThreadPerLane) {
  const FixedRandom fixed;
  auto perLane = HashPassword("pw", fixed);
  auto oneThread = HashPassword("pw", fixed, 1);
  auto twoThreads = HashPassword("pw", fixed, 2);
  ASSERT_TRUE(perLane.ok() && oneThread.ok() && twoThreads.ok());
  EXPECT_EQ(*oneThread, *perLane);
  EXPECT_EQ(*twoThreads, *perLane);
  EXPECT_TRUE(*CheckPassword(*perLane, "pw", 1));
  EXPECT_FALSE(*CheckPassword(*perLane, "pW", 1));
  EXPECT_TRUE(*CheckPassword(*oneThread, "pw"));
}

// The stored form is read by the library's rules: anything it would refuse is an error, never
// a mismatch and never a match.
TEST(Password, UnreadableFormsAreErrors) {
  const FixedRandom fixed;
  const std::string good = *HashPassword("pw", fixed);
  const std::string salt = "$WlpaWlpaWlpaWlpaWlpaWg$";  // 16 bytes of 0x5a
  ASSERT_NE(good.find(salt), std::string::npos) << good;
  const std::string key = good.substr(good.rfind('$') + 1);
  ASSERT_TRUE(*CheckPassword("$argon2id$v=19$m=65536,t=1,p=4" + salt + key, "pw"));
  for (const std::string& broken : {
           "$argon2id$v=019$m=65536,t=1,p=4" + salt + key,  // leading zero
           "$argon2id$v=19$m=065536,t=1,p=4" + salt + key,
           "$argon2id$v=19$m=4294967361,t=1,p=4" + salt + key,  // over 32 bits
           "$argon2id$v=19$m=+65536,t=1,p=4" + salt + key,
           "$argon2id$v=18$m=65536,t=1,p=4" + salt + key,                   // no such version
           "$argon2id$v=19$m=65536,p=4,t=1" + salt + key,                   // fields out of order
           "$argon2id$v=19$m=65536,t=1,p=4" + salt + key + "=",             // padding
           "$argon2id$v=19$m=65536,t=1,p=4" + salt + key + "$",             // trailing field
           "$argon2id$v=19$m=65536,t=1,p=4$WlpaWlpaWlpaWlpaWlpaWh$" + key,  // stray low bits
           "$argon2id$v=19$m=65536,t=1,p=4$$" + key,                        // no salt
           "$argon2id$v=19$m=65536,t=1,p=4" + salt,                         // no key
           "$argon2id$v=19$m=65536,t=1,p=0" + salt + key,                   // no lanes
           "$argon2id$v=19$m=65536,t=1,p=4$WlpaWg$" + key,                  // salt too short
       }) {
    SCOPED_TRACE(broken);
    auto r = CheckPassword(broken, "pw");
    EXPECT_FALSE(r.ok());
    auto one = CheckPassword(broken, "pw", 1);
    EXPECT_FALSE(one.ok());
  }
}

TEST(Password, SaltComesFromTheRandomSource) {
  const errs::Error boom = errs::New("entropy gone");
  const testing::FailingRandom failing(boom);
  auto hash = HashPassword("pw", failing);
  ASSERT_FALSE(hash.ok());
  EXPECT_TRUE(errs::Is(hash.error(), boom));
}

// Python's argon2-cffi as the independent implementation, in both directions.
constexpr const char* kPythonArgon2 = R"(import sys, argon2
mode, pw = sys.argv[1], bytes.fromhex(sys.argv[2]).decode()
if mode == "verify":
    try:
        argon2.PasswordHasher().verify(bytes.fromhex(sys.argv[3]).decode(), pw)
        print("match")
    except argon2.exceptions.VerifyMismatchError:
        print("mismatch")
else:
    print(argon2.PasswordHasher(time_cost=2, memory_cost=8192, parallelism=1).hash(pw).encode().hex())
)";

TEST(Password, AgreesWithAnIndependentImplementation) {
  if (!testing::PythonHas("argon2")) GTEST_SKIP() << "python3-argon2 missing";
  const std::string pw = "pässwörd with spaces";
  auto hash = HashPassword(pw);
  ASSERT_TRUE(hash.ok());

  auto ok = testing::RunPython(kPythonArgon2, {"verify", text::EncodeHex(pw), text::EncodeHex(*hash)});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "match");
  auto wrong = testing::RunPython(kPythonArgon2, {"verify", text::EncodeHex("other"), text::EncodeHex(*hash)});
  EXPECT_EQ(wrong.out, "mismatch");

  // A hash with other costs still verifies: the parameters come from the text.
  auto theirs = testing::RunPython(kPythonArgon2, {"hash", text::EncodeHex(pw)});
  ASSERT_EQ(theirs.status, 0);
  std::string encoded;
  for (size_t i = 0; i + 1 < theirs.out.size(); i += 2)
    encoded.push_back(static_cast<char>(std::stoi(theirs.out.substr(i, 2), nullptr, 16)));
  EXPECT_TRUE(encoded.rfind("$argon2id$v=19$m=8192,t=2,p=1$", 0) == 0) << encoded;
  EXPECT_TRUE(VerifyPassword(encoded, pw));
  EXPECT_FALSE(VerifyPassword(encoded, "other"));
}

}  // namespace
}  // namespace vyr::crypto
