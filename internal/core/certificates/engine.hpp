#pragma once
// The certificate engine: orders and renews the ACME certificates stored as Certificate rows.
// One Order gathers what the ACME conversation needs into a Job, runs it through the ACME
// client (HTTP-01 through a proxy node's ChallengeStore, DNS-01 through a DNS-provider client
// chosen by code), stores a newly registered account and writes the issued certificate,
// its sealed key and its renewal date back into the row. A failed order marks the row.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/client.hpp"
#include "internal/acme/providers/registry.hpp"
#include "internal/core/certificates/challenge_store.hpp"
#include "internal/core/certificates/check_upload.hpp"
#include "internal/core/certificates/variable_overlay.hpp"
#include "internal/core/domain/certificates.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::core::certificates {

// An order as a whole (client, registration, challenges, issuance) ends after this long, so
// that one hung CA never holds the order lock for good.
inline constexpr std::chrono::minutes kOrderDeadline{10};

// Everything one order needs.
struct Job {
  std::string DirectoryURL;
  std::string Email;
  std::string EABKid;         // empty: no external account binding
  std::string EABHMAC;        // opened, as the CA issued it
  std::string AccountKeyPEM;  // opened; empty when the account is not registered yet
  std::optional<acme::Registration> Registration;
  std::string Challenge;  // "http" or "dns"
  std::string ProviderName;
  acme::providers::Variables ProviderValues;
  std::uint64_t HTTPNodeID = 0;
  std::vector<std::string> Domains;
  std::string KeyType;
  std::string Profile;
  std::int64_t LifetimeDays = 0;
  std::string ReplacesCertID;
};

// What an ACME order gives back.
struct OrderResult {
  std::string CertPEM;  // the certificate followed by its issuer chain
  std::string KeyPEM;
  std::string AccountKeyPEM;                       // set only when this order made a new account key
  std::optional<acme::Registration> Registration;  // set together with AccountKeyPEM
};

using OrderFunc = std::function<errs::Result<OrderResult>(const lifecycle::Context&, const Job&)>;
// The start of the CA's suggested renewal window; nullopt when the CA offers none.
using ARIWindowFunc = std::function<errs::Result<std::optional<domain::Time>>(
    const lifecycle::Context&, std::string_view directoryURL, const ParsedCertificate& leaf)>;
using DNSProviderFactory = std::function<errs::Result<std::unique_ptr<acme::providers::DNSProvider>>(
    std::string_view code, const acme::providers::Variables& variables)>;

struct EngineDeps {
  // Required, each; they must outlive the engine.
  storage::repositories::CertificateRepository* certs = nullptr;
  storage::repositories::ACMEAccountRepository* accounts = nullptr;
  storage::repositories::DNSProviderCredentialRepository* provider = nullptr;
  std::optional<crypto::Box> box;  // required
  // Where HTTP-01 answers are published; without it the HTTP challenge is not available.
  ChallengeStore* challenges = nullptr;
  // Absent: the system clock.
  std::function<domain::Time()> now;
  // Absent: the engine's own ACME order.
  OrderFunc order;
  // Absent: QueryARIWindow.
  ARIWindowFunc ariWindow;
  // Absent: the DNS-provider registry.
  DNSProviderFactory dnsProviders;
  // The DNS providers' API addresses (<CODE>_BASE_URL); absent: the process environment's,
  // read here once. A stored credential never sets them.
  std::optional<acme::providers::Variables> providerEndpoints;
  // Absent: the process-wide default logger.
  std::shared_ptr<const logging::Logger> logger;
  std::chrono::steady_clock::duration orderDeadline = kOrderDeadline;
};

class Engine {
 public:
  explicit Engine(EngineDeps deps);

  // Orders or renews one certificate and records the outcome in its row. An order cut short
  // because `ctx` ended (the process stopping) leaves the row as it was.
  errs::Error Order(const lifecycle::Context& ctx, std::uint64_t id);
  // ACME certificates with auto-renewal whose renewal date has come and that have not expired.
  errs::Result<std::vector<domain::Certificate>> Due();

  // The key sealed with the box (uploads).
  errs::Result<std::string> EncryptKey(std::string_view keyPEM) const;
  errs::Result<std::string> open(std::string_view sealed) const;

  // The ACME conversation of one job, under the process-wide order lock.
  errs::Result<OrderResult> OrderACME(const lifecycle::Context& ctx, const Job& job);
  errs::Result<Job> BuildJob(const domain::Certificate& row);
  // The CA's window start when it offers one, else two thirds of the validity.
  domain::Time ComputeRenewAfter(const lifecycle::Context& ctx, std::string_view directoryURL,
                                 const ParsedCertificate& leaf);

  domain::Time Now() const { return now_(); }
  storage::repositories::CertificateRepository& Certificates() const { return *certs_; }
  storage::repositories::ACMEAccountRepository& ACMEAccounts() const { return *accounts_; }
  storage::repositories::DNSProviderCredentialRepository& DNSProviderCredentials() const { return *provider_; }
  // The DNS-provider variables of the order in progress (empty between orders).
  const VariableOverlay& Variables() const { return overlay_; }
  VariableOverlay& Variables() { return overlay_; }

 private:
  errs::Error fail(domain::Certificate& row, const errs::Error& err);
  errs::Error saveAccount(std::optional<std::uint64_t> accountID, const OrderResult& result);
  errs::Error addChallenge(Job& job, const domain::Certificate& row);

  storage::repositories::CertificateRepository* certs_ = nullptr;
  storage::repositories::ACMEAccountRepository* accounts_ = nullptr;
  storage::repositories::DNSProviderCredentialRepository* provider_ = nullptr;
  crypto::Box box_;
  ChallengeStore* challenges_;
  std::function<domain::Time()> now_;
  OrderFunc order_;
  ARIWindowFunc ariWindow_;
  DNSProviderFactory dnsProviders_;
  acme::providers::Variables providerEndpoints_;
  std::shared_ptr<const logging::Logger> logger_;
  std::chrono::steady_clock::duration orderDeadline_;
  VariableOverlay overlay_;
};

// The renewal-information lookup: the directory's renewalInfo URL, then the window for the
// certificate's identifier. No time and no error when the directory offers none.
errs::Result<std::optional<domain::Time>> QueryARIWindow(const lifecycle::Context& ctx, std::string_view directoryURL,
                                                         const ParsedCertificate& leaf);

// nb + (na - nb) * 2 / 3 on the span in nanoseconds, truncated; never overflows.
domain::Time TwoThirds(domain::Time notBefore, domain::Time notAfter);

// The stored registration and back.
std::string EncodeRegistration(const acme::Registration& reg);
errs::Result<acme::Registration> DecodeRegistration(std::string_view text);

// "ec256" → EC P-256, "ec384" → EC P-384, "rsa4096", "rsa8192"; anything else RSA 2048.
acme::KeyType CertificateKeyType(std::string_view keyType);

}  // namespace vyr::core::certificates
