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
  EXPECT_TRUE(std::regex_match(*hash, std::regex(R"(\$argon2id\$v=19\$m=65536,t=1,p=4\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *hash;
  EXPECT_TRUE(VerifyPassword(*hash, "correct horse"));
  EXPECT_FALSE(VerifyPassword(*hash, "correct horse "));
  EXPECT_NE(*HashPassword("correct horse"), *hash);  // fresh salt
}

TEST(Password, MalformedHashesNeverVerify) {
  for (const std::string& encoded : {std::string(), std::string("plain"), std::string("$argon2id$"),
                                    std::string("$argon2i$v=19$m=65536,t=1,p=4$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA"),
                                    std::string("$argon2id$m=65536,t=1,p=4$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNo"),
                                    std::string("$argon2id$v=19$m=65536,t=1,p=4$!!!$???"),
                                    std::string("$argon2id$v=19$m=65536,t=1,p=4\0$x", 32)}) {
    EXPECT_FALSE(VerifyPassword(encoded, "")) << encoded;
    EXPECT_FALSE(VerifyPassword(encoded, "plain")) << encoded;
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
  for (size_t i = 0; i + 1 < theirs.out.size(); i += 2) encoded.push_back(static_cast<char>(std::stoi(theirs.out.substr(i, 2), nullptr, 16)));
  EXPECT_TRUE(encoded.rfind("$argon2id$v=19$m=8192,t=2,p=1$", 0) == 0) << encoded;
  EXPECT_TRUE(VerifyPassword(encoded, pw));
  EXPECT_FALSE(VerifyPassword(encoded, "other"));
}

}  // namespace
}  // namespace vyr::crypto
