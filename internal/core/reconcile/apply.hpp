#pragma once
// Carries one managed object to its node through the node's driver: creates or replaces it,
// or removes it when the row is deleting. On DNS nodes records that VYR does not own block
// the write until an operator approves the take-over. Nothing here keeps state or retries.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/core/reconcile/payloads.hpp"
#include "internal/crypto/box.hpp"
#include "internal/drivers/drivers.hpp"
#include "internal/drivers/haproxy/base_config.hpp"
#include "internal/errs/result.hpp"
#include "internal/i18n/message.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::core::reconcile {

using lifecycle::Context;

// The frontend and the runtime maps of the base configuration (the host map is reached
// through routes).
using drivers::haproxy::kAuthMap;
using drivers::haproxy::kErrorsMap;
using drivers::haproxy::kFrontend;
using drivers::haproxy::kIPGroupsMap;
using drivers::haproxy::kRateLimitsMap;

// A DNS record set that meets records VYR does not own.
class ConflictError final : public errs::ErrorValue {
 public:
  ConflictError(std::string name, std::string type, std::vector<std::string> foreign)
      : Name(std::move(name)), Type(std::move(type)), Foreign(std::move(foreign)) {}

  // "foreign records for <name> <type>: <v1>, <v2>"
  std::string text() const override;
  // sync.conflict_foreign with name, type and the values joined by ", ".
  i18n::Message Message() const;

  std::string Name;
  std::string Type;
  std::vector<std::string> Foreign;  // in the node's order
};

errs::Error NewConflictError(std::string name, std::string type, std::vector<std::string> foreign);

// The bundle HAProxy receives for a certificate object.
using BundleSource = std::function<errs::Result<std::string>(std::uint64_t certificateID)>;

errs::Error ApplyProxy(const Context& ctx, drivers::ProxyDriver& driver, const domain::ManagedObject& object,
                       const BundleSource& bundle);
// `probe` is the answer of this cycle's probe of the node. On a node that keeps no record
// comments, a written set leaves in `written` (when given) what VYR wrote, the row's remote id:
// the next write of the set tells VYR's values from an operator's by it.
errs::Error ApplyDNS(const Context& ctx, drivers::DNSDriver& driver, const domain::ManagedObject& object,
                     const drivers::DNSInfo& probe, std::string* written = nullptr);

// The values of the node's records of the payload's name and type that VYR does not own.
errs::Result<std::vector<std::string>> ForeignRecords(const Context& ctx, drivers::DNSDriver& driver,
                                                      const domain::ManagedObject& object,
                                                      const drivers::DNSInfo& probe, const RecordPayload& payload);

// Certificate PEM, then the private key; a line break always separates them, so that a PEM
// stored without its final newline still gives a file HAProxy reads.
std::string Bundle(std::string_view certificatePEM, std::string_view privateKeyPEM);
// The stored certificate's bundle with its key opened.
errs::Result<std::string> CertificateBundle(storage::repositories::CertificateRepository& certs, const crypto::Box& box,
                                            std::uint64_t certificateID);

// Apply order: 0 files and certificates, 1 route removals, 2 backends new on the node, 3 other
// objects, 4 backends already on the node, 5 routes to a backend of rank 4 in the same pass,
// 6 removals, 7 file removals. Files are in place before the backends and binds that use them
// and are removed only after them. A backend name can pass from one source to another (names
// that slug alike): routes leave it for a new backend before it is rewritten, and move to it
// only after, so no host's traffic reaches another source's servers.
int ApplyRank(const domain::ManagedObject& object);
// Stable by rank, routes to a backend rewritten in the same list moved to rank 5; the queue's
// id order stays within a rank.
void SortForApply(std::vector<domain::ManagedObject>& objects);

// One pass over a proxy node's jobs in apply order. A route whose backend failed earlier in
// the pass is held back with an error: that name may still carry another source's servers.
class ProxyPass {
 public:
  ProxyPass(drivers::ProxyDriver& driver, BundleSource bundle) : driver_(driver), bundle_(std::move(bundle)) {}
  errs::Error Apply(const Context& ctx, const domain::ManagedObject& object);

 private:
  drivers::ProxyDriver& driver_;
  BundleSource bundle_;
  std::vector<std::string> failedBackends_;
};

}  // namespace vyr::core::reconcile
