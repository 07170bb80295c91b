/*
 * Builds the renewal identifier of a certificate and reads the window that the CA suggests for its
 * renewal. CertID parses the PEM text, then joins the encoded key identifier and serial;
 * ParseRenewalInfo takes the JSON body of the answer. Neither touches the network, and both report
 * bad input as an error.
 */
#include "internal/acme/renewal_info.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal/crypto/openssl_error.hpp"
#include "internal/json/reader.hpp"
#include "internal/text/base64.hpp"

namespace vyr::acme {

errs::Result<std::string> CertID(std::string_view certificatePEM) {
  // The BIO reads the caller's bytes in place without copying them.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(certificatePEM.data(),
                                                                static_cast<int>(certificatePEM.size())),
                                                BIO_free);
  if (!bio) return errs::Newf("certificate: {}", crypto::OpenSSLErrorText());
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return errs::Newf("certificate is unreadable: {}", crypto::OpenSSLErrorText());

  // The pointer belongs to `cert`, so the bytes are copied while it is alive.
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert.get());
  if (aki == nullptr || ASN1_STRING_length(aki) == 0) {
    return errs::New("certificate has no authority key identifier");
  }
  const std::string keyID(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)),
                          static_cast<std::size_t>(ASN1_STRING_length(aki)));

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr),
                                                     BN_free);
  if (!serial) return errs::Newf("certificate serial: {}", crypto::OpenSSLErrorText());
  // BIGNUM gives the magnitude without leading zeros, and no bytes at all for zero. Serial 0x80 is
  // the byte 80 and becomes 00 80 below; 0x7f stays one byte.
  std::string octets(static_cast<std::size_t>(BN_num_bytes(serial.get())), '\0');
  BN_bn2bin(serial.get(), reinterpret_cast<unsigned char*>(octets.data()));
  // DER integers are signed: a set top bit needs a leading zero byte; zero is one zero byte.
  if (octets.empty() || (static_cast<unsigned char>(octets.front()) & 0x80) != 0) octets.insert(octets.begin(), '\0');

  return text::EncodeBase64(keyID, text::Base64::RawURL) + "." + text::EncodeBase64(octets, text::Base64::RawURL);
}

errs::Result<RenewalInfo> ParseRenewalInfo(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return errs::Errorf(doc.error(), "renewal information is unreadable: {}", doc.error().text());
  const json::Value* window = json::Find(*doc, "suggestedWindow");
  if (window == nullptr || !window->is_object()) return errs::New("renewal information has no suggestedWindow");
  std::string start;
  std::string end;
  VYR_TRY(json::Read(*window, "start", start));
  VYR_TRY(json::Read(*window, "end", end));
  const auto s = text::ParseRFC3339(start);
  const auto e = text::ParseRFC3339(end);
  if (!s || !e) return errs::New("renewal information: suggestedWindow is not a pair of RFC 3339 times");
  // Retry-After is a response header and not in this body, so the field is left empty here.
  return RenewalInfo{*s, *e, std::nullopt};
}

}  // namespace vyr::acme
