#pragma once
// An ACME client (RFC 8555) for one account: directory, nonces, signed requests, account
// registration with optional external account binding, orders with HTTP-01 and DNS-01
// challenges through VYR's solvers, finalisation, certificate download and renewal
// information (RFC 9773). Requests go through the shared HTTP client (10 s per exchange)
// and end at once when the caller's context does. One order at a time per Client.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/keys.hpp"
#include "internal/acme/renewal_info.hpp"
#include "internal/acme/solver.hpp"
#include "internal/drivers/http/client.hpp"
#include "internal/errs/result.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/text/timefmt.hpp"

namespace vyr::acme {

struct Directory {
  std::string newNonce;
  std::string newAccount;
  std::string newOrder;
  std::string revokeCert;
  std::string keyChange;
  std::string renewalInfo;  // empty: the CA offers no renewal information
  std::string termsOfService;
  bool externalAccountRequired = false;
};

struct AccountRequest {
  std::vector<std::string> contact;  // "mailto:..." URLs
  bool termsOfServiceAgreed = true;
  // External account binding; an empty key id registers without one.
  std::string eabKid;
  std::string eabHMACKey;  // base64url, as the CA issued it
};

struct Registration {
  std::string accountURL;  // the key id of every later request
  std::string status;
  std::string body;  // the account object as the CA sent it
};

struct OrderRequest {
  std::vector<std::string> domains;  // "*.example.org" asks for a wildcard
  std::optional<text::Time> notAfter;
  std::string profile;   // empty: the CA's default
  std::string replaces;  // CertID of the certificate this one renews, or empty
};

struct Order {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  errs::Error problem;  // the order's "error" member, when it has one
};

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  errs::Error problem;
};

struct Authorization {
  std::string url;
  std::string status;
  std::string domain;  // without "*." for wildcards
  bool wildcard = false;
  std::vector<Challenge> challenges;
};

// The solvers an order may use; at least one must be given. With both, HTTP-01 is used for
// every name but wildcards.
struct Solvers {
  HTTP01Solver* http = nullptr;
  DNS01Solver* dns = nullptr;
};

struct CertificateRequest {
  OrderRequest order;
  const PrivateKey* certificateKey = nullptr;  // the key the certificate is issued for
  Solvers solvers;
  // A limit for the whole order (authorisations, finalisation, download); none when absent.
  std::optional<lifecycle::Context::Clock::duration> deadline;
};

struct IssuedCertificate {
  std::string pem;  // the certificate followed by its issuer chain
  std::string orderURL;
  std::string certificateURL;
  // A challenge answer that could not be withdrawn; the certificate is good, the caller
  // reports it.
  errs::Error cleanUpError;
};

// Waits between polls; returns false when the context ended first. Tests hand in a recorder.
using Sleeper = std::function<bool(const lifecycle::Context&, std::chrono::milliseconds)>;

struct ClientOptions {
  Sleeper sleep;  // default: the context's own sleep
  // Clean-up of challenges runs on a context of its own with this limit, so that it also
  // happens after the order's context has ended.
  std::chrono::milliseconds cleanUpTimeout{30'000};
};

class Client {
 public:
  using Options = ClientOptions;

  // Reads the directory. `accountURL` is the key id of a registered account (empty until
  // Register).
  static errs::Result<Client> Open(const lifecycle::Context& ctx, std::string_view directoryURL, PrivateKey accountKey,
                                   std::string accountURL = {}, Options options = {});

  const Directory& directory() const { return directory_; }
  const PrivateKey& accountKey() const { return key_; }
  const std::string& accountURL() const { return accountURL_; }

  // newAccount; the account URL becomes this client's key id.
  errs::Result<Registration> Register(const lifecycle::Context& ctx, const AccountRequest& request);

  errs::Result<Order> NewOrder(const lifecycle::Context& ctx, const OrderRequest& request);
  errs::Result<Order> FetchOrder(const lifecycle::Context& ctx, std::string_view url);
  errs::Result<Authorization> FetchAuthorization(const lifecycle::Context& ctx, std::string_view url);
  // Tells the CA to validate the challenge.
  errs::Result<Challenge> Respond(const lifecycle::Context& ctx, std::string_view challengeURL);
  // Sends the DER CSR and waits until the order is valid (or fails).
  errs::Result<Order> Finalize(const lifecycle::Context& ctx, const Order& order, std::string_view csrDER);
  // The PEM bundle at the order's certificate URL (POST-as-GET).
  errs::Result<std::string> DownloadCertificate(const lifecycle::Context& ctx, std::string_view url);

  // The whole order: new order, challenges through the solvers (always cleaned up),
  // finalisation with a CSR of the certificate key, download. A failed clean-up does not
  // fail an order that otherwise succeeds: it comes back in `cleanUpError`.
  errs::Result<IssuedCertificate> Obtain(const lifecycle::Context& ctx, const CertificateRequest& request);

  // The CA's suggested renewal window for `certID`; nullopt when the directory has no
  // renewalInfo.
  errs::Result<std::optional<RenewalInfo>> FetchRenewalInfo(const lifecycle::Context& ctx, std::string_view certID);

  // token "." thumbprint of the account key.
  std::string KeyAuthorization(std::string_view token) const;

  // Polling: 1 s first, doubled up to 10 s; a Retry-After of the CA replaces the wait.
  static std::chrono::milliseconds NextPollWait(std::chrono::milliseconds previous,
                                                std::optional<std::chrono::milliseconds> retryAfter);

 private:
  Client(std::string directoryURL, PrivateKey key, std::string accountURL, Options options);

  struct Reply {
    drivers::http::Answer answer;
    std::optional<std::chrono::milliseconds> retryAfter;
  };
  // A signed POST (a missing payload is POST-as-GET); badNonce answers are retried with the
  // fresh nonce up to three times. Answers outside 2xx become Problem errors.
  errs::Result<Reply> post(const lifecycle::Context& ctx, std::string_view url, std::optional<std::string_view> payload,
                           bool withJWK = false);
  errs::Result<std::string> nonce(const lifecycle::Context& ctx);
  void keepNonce(const drivers::http::Answer& answer);
  errs::Result<Order> pollOrder(const lifecycle::Context& ctx, Order order, std::string_view waitingStatus,
                                std::optional<std::chrono::milliseconds> retryAfter);
  bool sleep(const lifecycle::Context& ctx, std::chrono::milliseconds d) const;

  std::string directoryURL_;
  PrivateKey key_;
  std::string accountURL_;
  Options options_;
  Directory directory_;
  drivers::http::HTTPClient http_;
  std::string nonce_;
};

// The TXT value of a DNS-01 challenge: base64url(SHA-256(key authorisation)).
std::string DNS01Value(std::string_view keyAuthorization);

// Retry-After as seconds or an HTTP date (relative to `now`); nullopt when absent or unreadable.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, text::Time now);

}  // namespace vyr::acme
