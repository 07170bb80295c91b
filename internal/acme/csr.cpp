/*
 * Builds the PKCS#10 request for a certificate key with OpenSSL and returns its DER bytes.
 * BuildCSR fills in the subject, collects the names in one subjectAltName extension, adds the
 * public key and signs last, because the signature covers everything set before it. Each OpenSSL
 * failure ends the build through csrError(), which adds the library's own error text.
 */
#include "internal/acme/csr.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal/crypto/openssl_error.hpp"

namespace vyr::acme {
namespace {

errs::Error csrError() { return errs::Newf("certificate request: {}", crypto::OpenSSLErrorText()); }

// Frees the extensions along with the stack; freeing the stack alone would leak them.
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};

}  // namespace

errs::Result<std::string> BuildCSR(const PrivateKey& certificateKey, const std::vector<std::string>& domains) {
  if (domains.empty()) return errs::New("certificate request: no domains");
  auto* key = static_cast<EVP_PKEY*>(certificateKey.handle());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // Version 0 is the encoding of PKCS#10 version 1.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return csrError();

  // X.509 limits a common name to 64 characters. A longer first domain is left out here and
  // appears only among the alternative names.
  if (domains.front().size() <= 64) {
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    const auto& cn = domains.front();
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                   static_cast<int>(cn.size()), -1, 0) != 1) {
      return csrError();
    }
  }

  // Names are added as values, never parsed from a configuration text.
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
  if (!names) return csrError();
  for (const auto& domain : domains) {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (ia5 == nullptr || ASN1_STRING_set(ia5, domain.data(), static_cast<int>(domain.size())) != 1) {
      ASN1_IA5STRING_free(ia5);
      return csrError();
    }
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) {
      ASN1_IA5STRING_free(ia5);
      return csrError();
    }
    // Hands `ia5` over to `gn`, so from here on freeing `gn` frees both.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    // A successful push gives `gn` to the stack; only a failed one leaves it to be freed here.
    if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return csrError();
    }
  }
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> exts(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!exts || san == nullptr) return csrError();
  if (sk_X509_EXTENSION_push(exts.get(), san) == 0) {
    X509_EXTENSION_free(san);
    return csrError();
  }
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return csrError();
  if (X509_REQ_set_pubkey(req.get(), key) != 1) return csrError();
  // Returns the signature's size on success, hence the test for a positive value instead of 1.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return csrError();

  const int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return csrError();
  std::string der(static_cast<std::size_t>(len), '\0');
  // i2d moves the pointer it is given past the written bytes, so it gets this copy.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_REQ(req.get(), &out) != len) return csrError();
  return der;
}

}  // namespace vyr::acme
