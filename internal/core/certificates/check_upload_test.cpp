#include "internal/core/certificates/check_upload.hpp"

#include <gtest/gtest.h>

#include "internal/core/certificates/pki_test_support.hpp"
#include "internal/i18n/error.hpp"

namespace vyr::core::certificates {
namespace {

// "key" or "key name=value ..." of a catalogue error; "ok" for none.
std::string Refusal(const errs::Error& err) {
  if (err.ok()) return "ok";
  const auto* m = i18n::AsMessageError(err);
  if (!m) return err.text();
  std::string out = m->message().Key;
  for (const auto& [name, value] : m->message().Params) out += " " + name + "=" + value.String();
  return out;
}

class CheckUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki = new testing::PKI;
    pki->Key("ca.key", "ec");
    pki->SelfSigned("ca.pem", "ca.key", "/CN=Test-CA");
    for (const char* kind : {"rsa", "rsa1", "ec", "sec1", "ed25519", "x25519"})
      pki->Key(std::string(kind) + ".key", kind);
    for (const char* kind : {"rsa", "ec", "ed25519"}) {
      pki->Issued(std::string(kind) + ".pem", std::string(kind) + ".key", "/CN=" + std::string(kind) + ".example",
                  "ca.pem", "ca.key", "", "",
                  "-addext subjectAltName=DNS:" + std::string(kind) + ".example,DNS:www." + kind + ".example");
    }
    pki->Issued("rsa1.pem", "rsa1.key", "/CN=only-cn.example", "ca.pem", "ca.key");
    pki->Issued("sec1.pem", "sec1.key", "/O=No-Name", "ca.pem", "ca.key");
    pki->Issued("expired.pem", "ec.key", "/CN=expired.example", "ca.pem", "ca.key", "20200101000000Z",
                "20200201120000Z");
    pki->Issued("future.pem", "ec.key", "/CN=future.example", "ca.pem", "ca.key", "20990101000000Z", "20991231000000Z");
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  static std::string Pem(const std::string& name) { return pki->Read(name); }

  static testing::PKI* pki;
};
testing::PKI* CheckUpload::pki = nullptr;

TEST_F(CheckUpload, PairsOfEveryKeyKindAndFormat) {
  struct Case {
    std::string cert, key, want;
  } cases[] = {
      {"rsa.pem", "rsa.key", "ok"},
      {"rsa1.pem", "rsa1.key", "ok"},  // PKCS #1
      {"ec.pem", "ec.key", "ok"},
      {"sec1.pem", "sec1.key", "ok"},  // SEC 1
      {"ed25519.pem", "ed25519.key", "ok"},
      {"ec.pem", "sec1.key", "errors.upload.key_mismatch"},  // an ECDSA key of another certificate
      {"rsa.pem", "rsa1.key", "errors.upload.key_mismatch"},
      {"ed25519.pem", "x25519.key", "errors.upload.key_mismatch"},  // X25519 cannot sign
      {"expired.pem", "ec.key", "errors.upload.expired date=2020-02-01"},
      {"future.pem", "ec.key", "ok"},  // not yet valid is accepted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(Parse(Pem(c.cert), Pem(c.key)).error()), c.want) << c.cert << " + " << c.key;
  }
}

TEST_F(CheckUpload, FaultsInCheckOrder) {
  const std::string garbageBlock = "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n";
  const std::string garbageCert = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(Refusal(Parse("no pem here", "nor here").error()), "errors.cert.pem_missing");
  EXPECT_EQ(Refusal(Parse(Pem("rsa.pem"), "nor here").error()), "errors.upload.key_no_pem");
  EXPECT_EQ(Refusal(Parse(Pem("rsa.pem"), garbageBlock).error()),
            "errors.upload.key_unreadable detail=Unknown key format (expected PKCS #8, PKCS #1 or SEC 1)");
  auto unreadable = Parse(garbageCert, Pem("rsa.key"));
  ASSERT_FALSE(unreadable.ok());
  const auto* m = i18n::AsMessageError(unreadable.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->message().Key, "errors.cert.unreadable");
  EXPECT_TRUE(m->message().Params.contains("detail"));
  // The first block counts whatever its type.
  EXPECT_EQ(Refusal(Parse(Pem("rsa.key") + Pem("rsa.pem"), Pem("rsa.key")).error()).substr(0, 22),
            "errors.cert.unreadable");
}

TEST_F(CheckUpload, FillsTheResultFromTheLeaf) {
  const std::string chain = Pem("ec.pem") + Pem("ca.pem");
  auto up = Parse(chain, Pem("ec.key"));
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_EQ(up->CertPEM, chain);
  EXPECT_EQ(up->KeyPEM, Pem("ec.key"));
  EXPECT_EQ(up->Domains, (std::vector<std::string>{"ec.example", "www.ec.example"}));
  EXPECT_LT(up->NotBefore, up->NotAfter);
  EXPECT_FALSE(up->SerialNumber.empty());

  auto cnOnly = Parse(Pem("rsa1.pem"), Pem("rsa1.key"));
  ASSERT_TRUE(cnOnly.ok());
  EXPECT_EQ(cnOnly->Domains, std::vector<std::string>{"only-cn.example"});
  auto noName = Parse(Pem("sec1.pem"), Pem("sec1.key"));
  ASSERT_TRUE(noName.ok());
  EXPECT_TRUE(noName->Domains.empty());
}

TEST_F(CheckUpload, SerialInDecimalAndDates) {
  pki->OpenSSL(
      "req -x509 -new -key ec.key -subj /CN=serial -days 3 -set_serial 1234567890123456789012 -out serial.pem");
  auto leaf = ParseLeaf(Pem("serial.pem"));
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->SerialNumber(), "1234567890123456789012");
  EXPECT_EQ(leaf->SubjectCN(), "serial");
  auto expired = ParseLeaf(Pem("expired.pem"));
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(expired->NotAfter()), 1580558400);  // 2020-02-01T12:00:00Z
  EXPECT_EQ(expired->IssuerCN(), "Test-CA");
}

TEST_F(CheckUpload, FingerprintOfTheJoinedTexts) {
  const std::string a = Fingerprint(Pem("ec.pem"), Pem("ec.key"));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Fingerprint(Pem("ec.pem"), Pem("ec.key")), a);
  EXPECT_NE(Fingerprint(Pem("ec.key"), Pem("ec.pem")), a);
  // SHA-256 of "abc".
  EXPECT_EQ(Fingerprint("a", "bc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vyr::core::certificates
