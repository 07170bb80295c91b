#pragma once
// Private keys of ACME accounts and certificates: generation, PEM in and out, the public key
// as a JWK with its RFC 7638 thumbprint, and signatures in the JWS forms (ES256/ES384 as raw
// r||s, RS256 as PKCS #1 v1.5).

#include <memory>
#include <string>
#include <string_view>

#include "internal/errs/result.hpp"

namespace vyr::acme {

enum class KeyType { EC256, EC384, RSA2048, RSA3072, RSA4096, RSA8192 };

class PrivateKey {
 public:
  // A fresh key from the system's secure random source.
  static errs::Result<PrivateKey> Generate(KeyType type);
  // The first private key of a PEM text ("EC PRIVATE KEY", "RSA PRIVATE KEY" or PKCS #8).
  static errs::Result<PrivateKey> FromPEM(std::string_view pem);

  // "EC PRIVATE KEY" for EC keys, "RSA PRIVATE KEY" for RSA keys.
  errs::Result<std::string> toPEM() const;
  // The public key as compact JWK JSON with its required members in lexicographic order,
  // which is also the input of the thumbprint.
  const std::string& jwk() const { return jwk_; }
  // Unpadded base64url of the SHA-256 of jwk() (RFC 7638).
  std::string thumbprint() const;
  // "ES256", "ES384" or "RS256".
  const std::string& algorithm() const { return alg_; }
  // The JWS signature of `data` with algorithm().
  errs::Result<std::string> sign(std::string_view data) const;

  // The OpenSSL key (EVP_PKEY*), for the CSR builder; kept opaque to the header's readers.
  void* handle() const { return key_.get(); }

 private:
  explicit PrivateKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  static errs::Result<PrivateKey> Wrap(std::shared_ptr<void> key);
  std::shared_ptr<void> key_;
  std::string jwk_;
  std::string alg_;
};

}  // namespace vyr::acme
