/*
 * Compares CertID with an independent derivation in Python, on certificates that the openssl
 * command issues while the test runs. The fixture makes a CA and one signing request, from which
 * Leaf issues a certificate for each serial. Tests whose tools are missing or behave differently
 * are skipped. The window parser is tested on fixed JSON texts.
 */
#include "internal/acme/renewal_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace vyr::acme {
namespace {

// Captures standard output only, so commands add 2>&1 to get their errors into the failure
// message. A non-zero exit marks the test as failed but still returns the output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

// Certificates with chosen serials, issued by a throw-away CA.
class CertIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vyr-certid-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Shell(
        "cd " + dir_ +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=ca -keyout ca.key -out ca.pem 2>&1 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256"
        " -nodes -subj /CN=leaf -keyout leaf.key -out leaf.csr 2>&1 && printf 'authorityKeyIdentifier=keyid\\n' > ext.cnf");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Overwrites leaf.pem on every call, and Expected reads that file, so call Expected before
  // issuing the next leaf.
  std::string Leaf(const std::string& serial) {
    Shell("cd " + dir_ + " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial " + serial +
          " -days 1 -extfile ext.cnf -out leaf.pem 2>&1");
    std::ifstream in(dir_ + "/leaf.pem");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The identifier as python3-cryptography derives it.
  std::string Expected() {
    // The length (bits+8)//8 leaves room for the sign bit: 0x80 has 8 bits and gets 2 bytes, 0x7f
    // has 7 and gets 1.
    const std::string py = R"(
import base64,sys
from cryptography import x509
c=x509.load_pem_x509_certificate(open(sys.argv[1],'rb').read())
a=c.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value.key_identifier
n=c.serial_number
e=lambda b: base64.urlsafe_b64encode(b).rstrip(b'=').decode()
print(e(a)+'.'+e(n.to_bytes((n.bit_length()+8)//8,'big')),end='')
)";
    std::ofstream(dir_ + "/certid.py") << py;
    return Shell("/usr/bin/python3 " + dir_ + "/certid.py " + dir_ + "/leaf.pem");
  }
  std::string dir_;
};

TEST_F(CertIDTest, SerialsAreTheirDERContentOctets) {
  if (std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0) GTEST_SKIP();
  // High bit set (leading zero byte), high bit clear (unchanged), one byte.
  for (const std::string serial : {"0x87654321", "0x12345678", "0x7f", "0x80"}) {
    const std::string pem = Leaf(serial);
    auto id = CertID(pem);
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(*id, Expected()) << serial;
  }
  // Checked against a fixed text as well: the bytes 00 80 are "AIA" in unpadded base64url.
  auto id = CertID(Leaf("0x80"));
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->substr(id->find('.') + 1), "AIA");
}

TEST_F(CertIDTest, ACertificateWithoutAuthorityKeyIdentifierHasNoID) {
  // The self-signed CA made by openssl req carries an AKI; strip it by a fresh one without.
  Shell("cd " + dir_ +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=x"
        " -addext authorityKeyIdentifier=none -keyout n.key -out n.pem 2>&1 || true");
  std::ifstream n(dir_ + "/n.pem");
  const std::string noAKI(std::istreambuf_iterator<char>(n), {});
  // The command above ends in "|| true", so an openssl that refuses the option leaves no usable
  // file and leads to this skip.
  if (noAKI.empty() ||
      Shell("openssl x509 -noout -text -in " + dir_ + "/n.pem").find("Authority Key Identifier") != std::string::npos) {
    GTEST_SKIP() << "openssl adds an AKI anyway";
  }
  EXPECT_FALSE(CertID(noAKI).ok());
  EXPECT_FALSE(CertID("no certificate").ok());
}

TEST(RenewalInfo, TheSuggestedWindowIsRead) {
  auto info = ParseRenewalInfo(
      R"({"suggestedWindow":{"start":"2026-01-02T03:04:05Z","end":"2026-01-03T00:00:00Z"},"explanationURL":"x"})");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(text::FormatRFC3339(info->windowStart), "2026-01-02T03:04:05Z");
  EXPECT_EQ(text::FormatRFC3339(info->windowEnd), "2026-01-03T00:00:00Z");

  // In turn: no JSON, an array, no window, a start that is no time, and a window without an end.
  for (const char* bad : {"", "[]", "{}", R"({"suggestedWindow":{"start":"soon","end":"2026-01-03T00:00:00Z"}})",
                          R"({"suggestedWindow":{"start":"2026-01-02T03:04:05Z"}})"}) {
    EXPECT_FALSE(ParseRenewalInfo(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vyr::acme
