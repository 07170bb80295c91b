#pragma once
// What every controller shares: path ids and query numbers, success replies, and the audit
// entry of a change, which the service writes in the change's own transaction. Service errors
// are returned as they are: the central handler (apierr::Resolve) answers each by its kind.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/router/routes.hpp"
#include "internal/core/domain/topology.hpp"
#include "internal/core/services/change_audit.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/records.hpp"

namespace vyr::api::controllers {

class AuditLog;

// The path parameter `id` as a decimal number of at most 32 bits, else 400 `errors.api.invalid_id`.
errs::Result<std::uint64_t> ParamID(const Context& c);

// A decimal query number of at most `bits` bits; absent or empty gives nullopt, anything
// else that does not parse 400 `errors.api.invalid_param` {param}.
errs::Result<std::optional<std::uint64_t>> QueryNumber(const Context& c, std::string_view name, unsigned bits);

// The text member `name` of the JSON body; nullopt when absent or null, 400 when no text.
errs::Result<std::optional<std::string>> LoadedMember(const Context& c, std::string_view name);
// 409 `errors.api.changed_meanwhile`.
errs::Error ChangedMeanwhile();

// A decimal unsigned number of at most `bits` bits (no sign, no blanks).
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, unsigned bits);

// A change made against the version the caller loaded (the body's `updated_at`, as the GET
// answers carry it): 409 `errors.api.changed_meanwhile` when `stored` (the record's version
// as read now, if it was read) is another, 400 when the member is no time. The result holds
// the update of row `id` of `table` to the same comparison inside its write transaction, so
// that of two saves of one loaded version only one is written. A body without the member
// changes as before.
errs::Result<storage::LoadedVersion> RefuseChangedMeanwhile(const Context& c, const core::domain::RecordDesc& table,
                                                            std::uint64_t id,
                                                            const std::chrono::system_clock::time_point* stored);

// The same for a node, whose version is its `version` (the digest of what operators edit:
// the reconciler's status saves move its `updated_at` all the time).
template <typename N>
errs::Result<storage::LoadedVersion> RefuseEditedMeanwhile(const Context& c, std::uint64_t id,
                                                           const std::string* stored) {
  VYR_ASSIGN_OR_RETURN(auto loaded, LoadedMember(c, "version"));
  if (!loaded) return storage::LoadedVersion();
  if (stored && *stored != *loaded) return ChangedMeanwhile();
  return storage::LoadedMatching<N>(id, [v = *loaded](const N& n) { return core::domain::EditVersion(n) == v; });
}

// Success replies.
errs::Error ReplyJSON(Context& c, int status, std::string body);
errs::Error ReplyNoContent(Context& c);

// One audit entry for the current user and client address when `audit` is set; before and
// after are JSON texts (empty = none).
void Record(const Context& c, AuditLog* audit, std::string_view action, std::string_view entity, std::uint64_t entityID,
            std::string beforeJSON = {}, std::string afterJSON = {});

// What an entry says of what the change stored: the record's id and its state after (empty: none).
struct EntryState {
  std::uint64_t entityID = 0;
  std::string afterJSON;
};

// The transaction of `audit`'s store that a change and its entry share.
core::services::Transaction AuditTransaction(AuditLog& audit, std::string_view action, std::string_view entity);

// The entry of one change for the service to write in the change's transaction, for the current
// user and client address; `after` gives the EntryState of what the change stored. No audit
// log: the change is not audited.
template <typename T, typename After>
core::services::ChangeAudit<T> EntryFor(const Context& c, AuditLog* audit, std::string_view action,
                                        std::string_view entity, std::string beforeJSON, After after) {
  if (audit == nullptr) return {};
  return {AuditTransaction(*audit, action, entity),
          [&c, audit, action = std::string(action), entity = std::string(entity), before = std::move(beforeJSON),
           after = std::move(after)](const T& stored) {
            EntryState state = after(stored);
            Record(c, audit, action, entity, state.entityID, before, std::move(state.afterJSON));
          }};
}

// The entry of a deletion: action "delete", the record read before, nothing after.
core::services::DeletionAudit DeletionEntry(const Context& c, AuditLog* audit, std::string_view entity,
                                            std::string beforeJSON);

}  // namespace vyr::api::controllers
