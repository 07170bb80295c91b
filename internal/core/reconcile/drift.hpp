#pragma once
// Drift detection: what a reachable node holds compared with the objects recorded as applied.
// Only reads from the node; a DRIFT row is repaired by the next planning run, which makes it
// PENDING again. One reason per object, the first difference found, as a stored message.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/core/reconcile/node_status.hpp"
#include "internal/core/reconcile/payloads.hpp"
#include "internal/drivers/drivers.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/managed_objects.hpp"

namespace vyr::core::reconcile {

using lifecycle::Context;

// Object id → reason.
using DriftReasons = std::map<std::uint64_t, std::string>;

// Not deleting, and not PENDING or FAILED.
bool TakesPartInDrift(const domain::ManagedObject& row);

errs::Result<DriftReasons> DriftProxy(const Context& ctx, drivers::ProxyDriver& driver,
                                      const std::vector<domain::ManagedObject>& rows);
errs::Result<DriftReasons> DriftDNS(const Context& ctx, drivers::DNSDriver& driver,
                                    const std::vector<domain::ManagedObject>& rows, const drivers::DNSInfo& probe);

// Empty when the node's backend matches what is compared of the desired one.
std::string BackendDrift(const BackendPayload& desired, const drivers::Backend& actual);
std::string OptionsDrift(const BackendPayload& desired, const drivers::Backend& actual);
std::string HeaderDrift(const std::vector<drivers::HeaderRule>& desired,
                        const std::vector<drivers::HeaderRule>& actual);
// `group`: the node's records of the payload's name and type.
std::string RecordDrift(const RecordPayload& desired, const std::vector<drivers::Record>& group,
                        const drivers::DNSInfo& probe);

// Sets DRIFT with the reason, renews a changed reason, or returns a resolved row to SYNCED;
// rows that are deleting, PENDING, FAILED or CONFLICT are left alone.
void PersistDrift(storage::repositories::ManagedObjectRepository& objects,
                  const std::vector<domain::ManagedObject>& rows, const DriftReasons& reasons, const NodeLogger& log);

// The whole check of one node: read its rows, compare, store. A check that could not be
// made is logged and returned, so that the node's status can show it.
errs::Error FullReconcileProxy(const Context& ctx, drivers::ProxyDriver& driver,
                               storage::repositories::ManagedObjectRepository& objects, std::uint64_t nodeID,
                               const NodeLogger& log);
errs::Error FullReconcileDNS(const Context& ctx, drivers::DNSDriver& driver,
                             storage::repositories::ManagedObjectRepository& objects, std::uint64_t nodeID,
                             const NodeLogger& log, const drivers::DNSInfo& probe);

}  // namespace vyr::core::reconcile
