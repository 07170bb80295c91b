/*
 * Tests the token code from both sides: against itself with fixed clocks, and against PyJWT run as
 * a separate Python process. Tokens made here must be accepted there and the reverse, so an error
 * shared by our signer and verifier would still show. The refusal tests compare exact error texts
 * where the cause matters, and otherwise check only that verification fails.
 */
#include "internal/core/services/identity/jwt.hpp"

#include <gtest/gtest.h>

#include "internal/crypto/crypto_test_support.hpp"
#include "internal/text/base64.hpp"

namespace vyr::core::services::identity {
namespace {

using crypto::testing::RunPython;

constexpr const char* kKey = "k3y-for-tests-0123456789-abcdefghijklmnop";

// Turns plain seconds into the clock value that VerifyHS256 takes, so tests can choose "now"
// freely.
Time At(std::int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

// Cut to whole seconds, so the same number can be written into a payload and compared exactly
// afterwards.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The parameters run iat, exp, while the struct holds ExpiresAt before IssuedAt; hence the swap in
// the initialiser.
Claims Sample(std::int64_t iat, std::int64_t exp) { return Claims{"alice", "vyr", "7", exp, iat}; }

// PyJWT as the independent implementation: "verify TOKEN KEY" prints the payload it accepts,
// "make ALG KEY PAYLOAD_JSON_HEX" prints a token it signs.
constexpr const char* kPythonJWT = R"(import sys, json, jwt
mode = sys.argv[1]
if mode == "verify":
    try:
        print(json.dumps(jwt.decode(sys.argv[2], sys.argv[3], algorithms=["HS256"]), sort_keys=True))
    except jwt.InvalidTokenError as e:
        print("refused:", type(e).__name__)
else:
    payload = json.loads(bytes.fromhex(sys.argv[4]).decode())
    alg = sys.argv[2]
    key = None if alg == "none" else sys.argv[3]
    print(jwt.encode(payload, key, algorithm=alg))
)";

std::string Hex(std::string_view s) { return text::EncodeHex(s); }

// The payload travels as hexadecimal, so its quotes and braces need no care on the command line. A
// failed run is reported here, but the output is returned all the same.
std::string PythonMakes(const std::string& alg, const std::string& key, const std::string& payload) {
  auto run = RunPython(kPythonJWT, {"make", alg, key, Hex(payload)});
  EXPECT_EQ(run.status, 0) << run.out;
  return run.out;
}

TEST(JWT, PayloadHoldsTheClaimsInTheirOrder) {
  auto token = SignHS256(Sample(1700000000, 1700003600), kKey);
  ASSERT_TRUE(token.ok()) << token.error().text();
  const auto first = token->find('.');
  const auto second = token->find('.', first + 1);
  EXPECT_EQ(*text::DecodeBase64(token->substr(0, first), text::Base64::RawURL), R"({"alg":"HS256","typ":"JWT"})");
  // Compares the decoded text byte for byte, so a changed member order or added white space fails
  // the test.
  EXPECT_EQ(*text::DecodeBase64(token->substr(first + 1, second - first - 1), text::Base64::RawURL),
            R"({"username":"alice","iss":"vyr","sub":"7","exp":1700003600,"iat":1700000000})");
  EXPECT_EQ(token->find('='), std::string::npos);
}

TEST(JWT, AnIndependentLibraryVerifiesOurTokens) {
  ASSERT_TRUE(crypto::testing::PythonHas("jwt")) << "python3-jwt is installed by install-deps.sh";
  // The real time is needed because the Python library checks exp against its own clock; a fixed
  // date would be refused as expired.
  const std::int64_t now = Now();
  auto token = SignHS256(Sample(now, now + 3600), kKey);
  ASSERT_TRUE(token.ok());
  auto run = RunPython(kPythonJWT, {"verify", *token, kKey});
  // Python prints the keys sorted and with a space after colons and commas, so this text differs
  // from the payload as signed.
  EXPECT_EQ(run.out, R"({"exp": )" + std::to_string(now + 3600) + R"(, "iat": )" + std::to_string(now) +
                         R"(, "iss": "vyr", "sub": "7", "username": "alice"})");
  run = RunPython(kPythonJWT, {"verify", *token, std::string(kKey) + "x"});
  EXPECT_EQ(run.out, "refused: InvalidSignatureError");
}

TEST(JWT, AcceptsHS256TokensOfAnIndependentLibrary) {
  ASSERT_TRUE(crypto::testing::PythonHas("jwt"));
  const std::int64_t now = Now();
  const std::string token = PythonMakes("HS256", kKey,
                                        R"({"username":"bob","iss":"vyr","sub":"12","exp":)" +
                                            std::to_string(now + 60) + R"(,"iat":)" + std::to_string(now) + "}");
  // The verifier's clock is set to the same second the token was made in, 60 seconds before it
  // expires.
  auto claims = VerifyHS256(token, kKey, At(now));
  ASSERT_TRUE(claims.ok()) << claims.error().text();
  EXPECT_EQ(claims->Username, "bob");
  EXPECT_EQ(claims->Subject, "12");
  EXPECT_EQ(claims->ExpiresAt, now + 60);
}

TEST(JWT, RefusesWhatAnIndependentLibraryMakesWrongly) {
  ASSERT_TRUE(crypto::testing::PythonHas("jwt"));
  const std::int64_t now = Now();
  // Valid for ten more minutes, so the cases built on it can fail only for the reason they name.
  const std::string live = R"({"sub":"1","exp":)" + std::to_string(now + 600) + "}";
  struct Case {
    const char* name;
    std::string token;
    std::string error;
  } cases[] = {
      {"HS512", PythonMakes("HS512", kKey, live), "unexpected signing method: HS512"},
      {"alg none", PythonMakes("none", kKey, live), "unexpected signing method: none"},
      {"expired", PythonMakes("HS256", kKey, R"({"sub":"1","exp":)" + std::to_string(now - 1) + "}"),
       "token has invalid claims: token is expired"},
      {"wrong key", PythonMakes("HS256", std::string(kKey) + "-other", live),
       "token signature is invalid: signature is invalid"},
      {"not yet valid",
       PythonMakes("HS256", kKey,
                   R"({"sub":"1","exp":)" + std::to_string(now + 600) + R"(,"nbf":)" + std::to_string(now + 300) + "}"),
       "token has invalid claims: token is not valid yet"},
      {"no expiry", PythonMakes("HS256", kKey, R"({"sub":"1"})"), "token has invalid claims: token has no expiry"},
  };
  // ASSERT comes before the error is read, since a token accepted by mistake would have no error
  // to compare.
  for (const auto& c : cases) {
    auto claims = VerifyHS256(c.token, kKey, At(now));
    ASSERT_FALSE(claims.ok()) << c.name;
    EXPECT_EQ(claims.error().text(), c.error) << c.name;
  }
}

TEST(JWT, ExpiryIsExclusive) {
  auto token = SignHS256(Sample(1000, 2000), kKey);
  ASSERT_TRUE(token.ok());
  // The second before exp is the last one accepted; at exp itself the token is already refused.
  EXPECT_TRUE(VerifyHS256(*token, kKey, At(1999)).ok());
  EXPECT_FALSE(VerifyHS256(*token, kKey, At(2000)).ok());
}

TEST(JWT, RefusesTamperedAndMalformedTokens) {
  auto token = SignHS256(Sample(1000, 2000), kKey);
  ASSERT_TRUE(token.ok());
  const auto first = token->find('.');
  const auto second = token->find('.', first + 1);
  const std::string otherPayload = text::EncodeBase64(
      R"({"username":"alice","iss":"vyr","sub":"1","exp":9999999999,"iat":1000})", text::Base64::RawURL);
  // Keeps the original header and signature around a payload with another sub and a far later exp;
  // the part taken from `second` starts with the dot.
  const std::string swapped = token->substr(0, first + 1) + otherPayload + token->substr(second);
  std::string flipped = *token;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The cut at `second` leaves two segments, ".x" makes four, and the cut at `second + 1` leaves
  // three with an empty signature.
  for (const std::string& bad : {swapped, flipped, token->substr(0, second), *token + ".x", std::string(),
                                 token->substr(0, second + 1), std::string("a.b.c")}) {
    // 1500 lies before the original exp of 2000, so expiry cannot be what refuses these tokens.
    EXPECT_FALSE(VerifyHS256(bad, kKey, At(1500)).ok()) << bad;
  }
}

TEST(JWT, EmptyKeyIsRefused) {
  EXPECT_FALSE(SignHS256(Sample(1, 2), "").ok());
  auto token = SignHS256(Sample(1000, 2000), kKey);
  // The token is valid at 1500 under its own key, which leaves the empty key as the cause.
  EXPECT_FALSE(VerifyHS256(*token, "", At(1500)).ok());
}

}  // namespace
}  // namespace vyr::core::services::identity
