/*
 * Generates a fresh P-256 key and a certificate signed with it, and returns both as PEM text for a
 * TLS server. The certificate is filled in, signed, then written out through memory buffers.
 * Failed steps that are checked throw.
 */
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "tests/fakes/fake_server.hpp"

namespace vyr::fakes {
namespace {

std::string bioText(BIO* b) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(b, &data);
  // The buffer belongs to the BIO, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(len));
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

}  // namespace

TLSIdentity SelfSignedIdentity() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  check(cert != nullptr, "allocation");
  // Versions are encoded from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting a minute in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  check(san != nullptr, "subject alternative name");
  X509_add_ext(cert.get(), san, -1);
  // X509_add_ext stores its own copy, so this one still has to be freed.
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers every field set above.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  TLSIdentity id;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(cb.get(), cert.get()) == 1, "certificate PEM");
  id.certificatePEM = bioText(cb.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  // The null cipher writes the key unencrypted, so no passphrase is needed to load it.
  check(PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  id.privateKeyPEM = bioText(kb.get());
  return id;
}

}  // namespace vyr::fakes
