// Signatures checked by an independent implementation (python3-cryptography).

#include "internal/acme/jws.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "internal/acme/client.hpp"
#include "internal/json/reader.hpp"
#include "internal/text/base64.hpp"

namespace vyr::acme {
namespace {

const std::string kPython = "/usr/bin/python3";

// Runs the verifier; the decoded result, or nullopt when it refused the signature.
std::optional<json::Value> Verify(const std::string& mode, const std::string& jws, const std::string& arg) {
  char tmpl[] = "/tmp/vyr-jws-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  EXPECT_EQ(::write(fd, jws.data(), jws.size()), static_cast<ssize_t>(jws.size()));
  ::close(fd);
  const std::string cmd = kPython + " " + VYR_SOURCE_DIR "/internal/acme/testdata/verify_jws.py " + mode + " " + tmpl +
                          " '" + arg + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  ::unlink(tmpl);
  if (status != 0) {
    ADD_FAILURE() << out;
    return std::nullopt;
  }
  auto v = json::Parse(out);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

bool HaveCryptography() { return std::system((kPython + " -c 'import cryptography' >/dev/null 2>&1").c_str()) == 0; }

std::string WritePEM(const PrivateKey& key) {
  char tmpl[] = "/tmp/vyr-key-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ::close(fd);
  auto pem = key.toPEM();
  EXPECT_TRUE(pem.ok());
  std::ofstream(tmpl) << *pem;
  return tmpl;
}

TEST(JWS, SignaturesOfEveryAccountKeyTypeVerifyIndependently) {
  if (!HaveCryptography()) GTEST_SKIP() << "python3-cryptography missing";
  const struct {
    KeyType type;
    const char* alg;
  } cases[] = {{KeyType::EC256, "ES256"}, {KeyType::EC384, "ES384"}, {KeyType::RSA2048, "RS256"}};
  for (const auto& c : cases) {
    auto key = PrivateKey::Generate(c.type);
    ASSERT_TRUE(key.ok());
    auto jws = SignJWS(*key, "https://ca.test/new-acct", "nonce-1", "", R"({"termsOfServiceAgreed":true})");
    ASSERT_TRUE(jws.ok()) << jws.error().text();
    const std::string pemFile = WritePEM(*key);
    auto checked = Verify("jwk", *jws, pemFile);
    ::unlink(pemFile.c_str());
    ASSERT_TRUE(checked.has_value()) << c.alg;
    const auto& h = (*checked)["header"];
    EXPECT_EQ(h["alg"], c.alg);
    EXPECT_EQ(h["nonce"], "nonce-1");
    EXPECT_EQ(h["url"], "https://ca.test/new-acct");
    EXPECT_FALSE(h.contains("kid"));
    EXPECT_EQ((*checked)["payload"], R"({"termsOfServiceAgreed":true})");
    // RFC 7638 thumbprint, computed by the other side from the same public key.
    EXPECT_EQ((*checked)["thumbprint"], key->thumbprint()) << c.alg;
  }
}

TEST(JWS, AfterRegistrationTheHeaderNamesTheAccountAndPostAsGetHasAnEmptyPayload) {
  auto key = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(key.ok());
  auto jws = SignJWS(*key, "https://ca.test/order/1", "n2", "https://ca.test/acct/7", std::nullopt);
  ASSERT_TRUE(jws.ok());
  auto doc = json::Parse(*jws);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["payload"], "");
  auto header = json::Parse(*text::DecodeBase64((*doc)["protected"].get<std::string>(), text::Base64::RawURL));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ((*header)["kid"], "https://ca.test/acct/7");
  EXPECT_FALSE(header->contains("jwk"));
}

TEST(JWS, ExternalAccountBindingIsAnHS256SignatureOverTheAccountKey) {
  if (!HaveCryptography()) GTEST_SKIP() << "python3-cryptography missing";
  auto key = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(key.ok());
  const std::string hmacKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";
  auto eab = ExternalAccountBinding("kid-1", hmacKey, key->jwk(), "https://ca.test/new-acct");
  ASSERT_TRUE(eab.ok()) << eab.error().text();
  auto checked = Verify("hmac", *eab, hmacKey);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ((*checked)["header"]["alg"], "HS256");
  EXPECT_EQ((*checked)["header"]["kid"], "kid-1");
  EXPECT_EQ((*checked)["header"]["url"], "https://ca.test/new-acct");
  EXPECT_FALSE((*checked)["header"].contains("nonce"));
  EXPECT_EQ((*checked)["payload"], key->jwk());

  auto bad = ExternalAccountBinding("kid-1", "not base64!", key->jwk(), "https://ca.test/new-acct");
  EXPECT_FALSE(bad.ok());
}

TEST(JWS, AccountKeysSurviveTheirPEMForm) {
  for (KeyType t : {KeyType::EC256, KeyType::RSA2048}) {
    auto key = PrivateKey::Generate(t);
    ASSERT_TRUE(key.ok());
    auto pem = key->toPEM();
    ASSERT_TRUE(pem.ok());
    EXPECT_THAT(*pem, ::testing::HasSubstr(t == KeyType::EC256 ? "BEGIN EC PRIVATE KEY" : "BEGIN RSA PRIVATE KEY"));
    auto back = PrivateKey::FromPEM(*pem);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->jwk(), key->jwk());
  }
  EXPECT_FALSE(PrivateKey::FromPEM("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n").ok());
}

TEST(Challenges, KeyAuthorizationAndDNSValueFollowTheDocumentedForms) {
  // RFC 8555 section 8.4 uses SHA-256 over the key authorisation; the test vector is
  // checked with openssl.
  const std::string keyAuth = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA.nP1qzpXGymHBrUEepNY9HCsQk7K8KhOypzEt62jcerQ";
  const std::string cmd = "printf '%s' '" + keyAuth +
                          "' | openssl dgst -sha256 -binary | basenc --base64url | tr -d '=\\n'";
  std::string expected;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) expected.append(buf, n);
  ::pclose(p);
  ASSERT_EQ(expected.size(), 43u);
  EXPECT_EQ(DNS01Value(keyAuth), expected);
}

}  // namespace
}  // namespace vyr::acme
