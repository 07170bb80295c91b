#pragma once
// Certificates that proxy hosts present: ACME certificates (checked and stored here, ordered
// and renewed by the engine in the background) and uploaded certificate and key pairs.
// Uploads never change; a certificate that hosts still use is not deleted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/certificates/engine.hpp"
#include "internal/core/certificates/order_queue.hpp"
#include "internal/core/domain/certificates.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/core/services/clock.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/errs/result.hpp"
#include "internal/json/fields.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::services {

struct CertInput {
  std::string Name;
  std::vector<std::string> Domains;
  std::optional<std::uint64_t> ACMEAccountID;
  std::string Challenge;  // "dns", "http" or empty (dns)
  std::optional<std::uint64_t> DNSProviderCredentialID;
  std::optional<std::uint64_t> HTTPProxyNodeID;
  std::string KeyType;
  std::string Profile;
  std::int64_t LifetimeDays = 0;
  std::optional<bool> AutoRenew;  // absent: true
  bool ShortlivedAcknowledged = false;
};
const json::Fields& FieldsOf(const CertInput*);

// The certificate as the API shows it (no PEM text, no key).
struct CertView {
  domain::Certificate Certificate;
  std::optional<std::vector<std::string>> DomainsList;  // absent when the stored list does not decode
  std::int64_t DaysLeft = 0;
  std::int64_t HostCount = 0;
};
std::string ToJSON(const CertView& view);

// The refusal of an order while the order queue is full: 429 with Retry-After.
class OrderQueueFull final : public errs::ErrorValue {
 public:
  std::string text() const override { return "the order queue is full"; }
  std::chrono::seconds RetryAfter = certificates::kOrderQueueRetryAfter;
};
const OrderQueueFull* AsOrderQueueFull(const errs::Error& err);

class CertService {
 public:
  // Background orders run one after another on the order queue's worker under `parent` (the
  // process's root context); each order's deadline starts when it holds the order lock.
  // `trigger` is woken after a background order succeeded; the engine, the planner and the
  // trigger must outlive the service.
  CertService(storage::repositories::CertificateRepository& certs, storage::repositories::ProxyNodeRepository& proxies,
              certificates::Engine& engine, Planner& planner, Triggerer& trigger, Clock clock = nullptr,
              lifecycle::Context parent = lifecycle::Context::Background());
  // Drops the orders still waiting, cancels the running one and waits for it.
  ~CertService();
  CertService(const CertService&) = delete;
  CertService& operator=(const CertService&) = delete;

  errs::Result<std::vector<CertView>> List();
  errs::Result<CertView> Get(std::uint64_t id);
  // Stores the certificate "pending" and queues its order; does not plan. Refused without a
  // row while the order queue is full. `audit`'s entry is written with the stored row, before
  // the order is queued or a plan runs (also below).
  errs::Result<CertView> Create(const CertInput& input, const ChangeAudit<CertView>& audit = {});
  // Keeps the issued certificate and its state; plans (a plan error is the error).
  errs::Result<CertView> Update(std::uint64_t id, const CertInput& input, const ChangeAudit<CertView>& audit = {});
  errs::Error Delete(std::uint64_t id, const DeletionAudit& audit = {});
  // Queues the order (or joins the one already waiting) and returns at once.
  errs::Error Order(std::uint64_t id);
  errs::Error Renew(std::uint64_t id) { return Order(id); }
  errs::Result<CertView> Upload(std::string_view name, std::string_view certPEM, std::string_view keyPEM,
                                const ChangeAudit<CertView>& audit = {});

  // Blocks until no background order waits or runs.
  void Wait();

 private:
  errs::Result<domain::Certificate> check(const CertInput& input, std::uint64_t id);
  errs::Result<CertView> view(domain::Certificate cert, domain::Time now);
  void runOrder(const lifecycle::Context& ctx, std::uint64_t id);

  storage::repositories::CertificateRepository& certs_;
  storage::repositories::ProxyNodeRepository& proxies_;
  certificates::Engine* engine_;
  Planner* planner_;
  Triggerer& trigger_;
  Clock clock_;

  // Last: its worker uses the members above and is stopped first.
  std::unique_ptr<certificates::OrderQueue> queue_;
};

}  // namespace vyr::core::services
