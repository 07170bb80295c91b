#pragma once
// The audit entry of a change, written in the change's own database transaction, so that a
// process killed at any moment keeps the change and its entry together or neither. The caller
// says what the entry holds; the service writes it from what it stored, before it plans.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "internal/errs/result.hpp"

namespace vyr::core::services {

// Runs a function in one write transaction of the database that keeps the audit log.
using Transaction = std::function<errs::Error(const std::function<errs::Error()>&)>;

// Empty: the change is not audited.
template <typename T>
struct ChangeAudit {
  Transaction transaction;
  // Writes the entry of what the change stored; runs inside `transaction`. A failed write is
  // logged by the audit log, never reported: the change stands.
  std::function<void(const T& stored)> write;

  explicit operator bool() const { return transaction != nullptr && write != nullptr; }
};

// The entry of a deletion: what it stored is the id of the removed record.
using DeletionAudit = ChangeAudit<std::uint64_t>;

// Runs `change` and, once it succeeded, the entry's write in one transaction; an error of
// `change` stores neither. Without an audit, `change` alone.
template <typename T, typename Change>
errs::Result<T> StoreAudited(const ChangeAudit<T>& audit, Change&& change) {
  if (!audit) return change();
  std::optional<T> stored;
  VYR_TRY(audit.transaction([&]() -> errs::Error {
    errs::Result<T> done = change();
    VYR_TRY(done);
    audit.write(*done);
    stored.emplace(std::move(*done));
    return {};
  }));
  return std::move(*stored);
}

}  // namespace vyr::core::services
