#pragma once
// The two driver interfaces through which everything else reaches nodes. Every operation runs
// synchronously on the caller's thread, ends when the caller's context ends, logs nothing and
// never retries. Drivers keep no state between calls, with one exception for speed: a DNS
// driver reads the node's record list once in its life (a driver serves one node for one
// reconciler cycle or one request) and keeps that copy current with its own writes; a proxy
// driver may be handed the ledger where it notes the transactions it opens.

#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/errors.hpp"
#include "internal/drivers/records.hpp"
#include "internal/errs/error.hpp"
#include "internal/errs/result.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::lifecycle {
class Context;
}

namespace vyr::drivers {

using lifecycle::Context;

// Where a proxy driver notes each configuration transaction it opens on the node: its id
// before the first change in it, and its end once committed or removed. What a process
// killed in between left open is known by its id, and only VYR's own ids are ever noted.
class TransactionLedger {
 public:
  virtual ~TransactionLedger() = default;
  // A failure ends the change before it uses the transaction, which is then removed.
  virtual errs::Error Opened(std::string_view id) = 0;
  virtual void Closed(std::string_view id) = 0;
};

// A reverse-proxy node (HAProxy through its Data Plane API).
class ProxyDriver {
 public:
  virtual ~ProxyDriver() = default;

  // The backend, its rules and its servers equal the record after one transaction.
  virtual errs::Error ApplyBackend(const Context& ctx, const Backend& backend) = 0;
  virtual errs::Error ApplyBind(const Context& ctx, std::string_view frontend, const Bind& bind) = 0;
  virtual errs::Result<std::vector<Backend>> Backends(const Context& ctx) = 0;
  virtual errs::Result<std::vector<Bind>> Binds(const Context& ctx, std::string_view frontend) = 0;
  virtual errs::Result<std::vector<CertificateInfo>> Certificates(const Context& ctx) = 0;
  // Deletes succeed when the object is already gone.
  virtual errs::Error DeleteBackend(const Context& ctx, std::string_view name) = 0;
  virtual errs::Error DeleteBind(const Context& ctx, std::string_view frontend, std::string_view name) = 0;
  virtual errs::Error DeleteCertificate(const Context& ctx, std::string_view storageName) = 0;
  virtual errs::Error DeleteGeneralFile(const Context& ctx, std::string_view storageName) = 0;
  virtual errs::Error DeleteMapEntry(const Context& ctx, std::string_view map, std::string_view key) = 0;
  virtual errs::Error DeleteRoute(const Context& ctx, std::string_view host) = 0;
  virtual errs::Result<std::vector<std::string>> GeneralFiles(const Context& ctx) = 0;
  virtual errs::Result<std::vector<Route>> MapEntries(const Context& ctx, std::string_view map) = 0;
  virtual errs::Result<std::vector<BackendStat>> NativeStats(const Context& ctx) = 0;
  virtual errs::Result<ProxyInfo> Probe(const Context& ctx) = 0;
  virtual errs::Result<std::vector<Route>> Routes(const Context& ctx) = 0;
  virtual errs::Error SetCertificate(const Context& ctx, std::string_view storageName, std::string_view pem) = 0;
  virtual errs::Error SetGeneralFile(const Context& ctx, std::string_view storageName, std::string_view content) = 0;
  virtual errs::Error SetMapEntry(const Context& ctx, std::string_view map, std::string_view key,
                                  std::string_view value) = 0;
  virtual errs::Error SetRoute(const Context& ctx, const Route& route) = 0;
  virtual errs::Error SetServerState(const Context& ctx, std::string_view backend, std::string_view server,
                                     std::string_view state) = 0;
  // Removes the node's open configuration transactions that can never commit any more (a
  // killed writer's): those opened at a configuration version that has moved on since.
  virtual errs::Error DiscardStaleTransactions(const Context& ctx) { return {}; }
  // Notes every transaction the driver opens from now on in `ledger`, which must outlive it.
  virtual void NoteTransactionsIn(TransactionLedger& ledger) {}
  // Removes the node's transaction of that id (one VYR opened and left open); one that is
  // already gone is no error.
  virtual errs::Error DiscardTransaction(const Context& ctx, std::string_view id) { return {}; }
};

// A DNS node (AdGuard Home or RouterOS).
class DNSDriver {
 public:
  virtual ~DNSDriver() = default;

  // The records of that name and type that the driver may touch are gone.
  virtual errs::Error DeleteRecordSet(const Context& ctx, std::string_view name, std::string_view type) = 0;
  // Only the records of that name and type whose value is one of `values` are gone: on a node
  // without comments the caller knows its records by the values it wrote, and the others
  // are the operator's. Drivers of such nodes implement it.
  virtual errs::Error DeleteRecordValues(const Context& ctx, std::string_view name, std::string_view type,
                                         const std::vector<std::string>& values) {
    (void)ctx, (void)name, (void)type, (void)values;
    return ErrNotSupported();
  }
  virtual errs::Result<DNSInfo> Probe(const Context& ctx) = 0;
  // All records of the node, VYR's and others, in the node's order.
  virtual errs::Result<std::vector<Record>> Records(const Context& ctx) = 0;
  // The records of `name` (any letter case) and `type`, in the node's order: those of
  // Records, which drivers with a copy of the list find without copying all of it.
  virtual errs::Result<std::vector<Record>> RecordsOf(const Context& ctx, std::string_view name,
                                                      std::string_view type) {
    auto all = Records(ctx);
    if (!all.ok()) return all.error();
    std::vector<Record> matching;
    for (auto& r : *all) {
      if (text::EqualFold(r.Name, name) && r.Type == type) matching.push_back(std::move(r));
    }
    return matching;
  }
  // The node's records of the set's name and type equal the set.
  virtual errs::Error SetRecordSet(const Context& ctx, const RecordSet& set) = 0;
};

}  // namespace vyr::drivers
