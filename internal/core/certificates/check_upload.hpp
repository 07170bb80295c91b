#pragma once
// The check of an uploaded certificate and private key, the certificate fingerprint, and the
// parsing of a PEM text's leaf certificate. Work on PEM text alone; failures meant for users
// are catalogue errors (errors.cert.*, errors.upload.*).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/record.hpp"
#include "internal/errs/result.hpp"

struct x509_st;

namespace vyr::core::certificates {

using domain::Time;

// A parsed X.509 certificate; cheap to copy (shared, immutable).
class ParsedCertificate {
 public:
  explicit ParsedCertificate(std::shared_ptr<x509_st> cert) : cert_(std::move(cert)) {}

  // The last common name of the subject or issuer; empty when there is none.
  std::string SubjectCN() const;
  std::string IssuerCN() const;
  // Decimal, "<nil>" when the certificate carries none.
  std::string SerialNumber() const;
  Time NotBefore() const;
  Time NotAfter() const;
  std::vector<std::string> DNSNames() const;
  std::string DER() const;
  const x509_st* x509() const { return cert_.get(); }

 private:
  std::shared_ptr<x509_st> cert_;
};

// The first PEM block of any type parsed as a certificate: errors.cert.pem_missing without a
// block, errors.cert.unreadable {detail} when it does not parse.
errs::Result<ParsedCertificate> ParseLeaf(std::string_view pem);

struct Uploaded {
  std::string CertPEM;  // the inputs byte for byte
  std::string KeyPEM;
  // The DNS names; without any, the common name alone when there is one.
  std::vector<std::string> Domains;
  std::string SerialNumber;
  Time NotBefore{};
  Time NotAfter{};
};

// The uploaded pair checked: readable certificate, a PKCS #8, PKCS #1 or SEC 1 key of type
// ECDSA, RSA or Ed25519 that belongs to it, not expired at `now`.
errs::Result<Uploaded> Parse(std::string_view certPEM, std::string_view keyPEM, Time now);
errs::Result<Uploaded> Parse(std::string_view certPEM, std::string_view keyPEM);

// Lower-case hex SHA-256 of the certificate PEM immediately followed by the key PEM.
std::string Fingerprint(std::string_view certPEM, std::string_view keyPEM);

}  // namespace vyr::core::certificates
