#pragma once
// The parts of a planning run that work per backend rather than per host: the error plan
// (pages of every error profile as files on each proxy node, one error backend per error
// case, the error-route entries, and the profile each generated backend uses) and the path
// rules of all enabled hosts grouped by the backend that serves them.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/domain/desired.hpp"
#include "internal/core/domain/publishing.hpp"
#include "internal/core/reconcile/object_names.hpp"
#include "internal/drivers/records.hpp"
#include "internal/errs/result.hpp"

namespace vyr::core::reconcile {

using PoolIndex = std::unordered_map<std::uint64_t, const domain::BackendPool*>;
using IPGroupIndex = std::unordered_map<std::uint64_t, const domain::IPGroup*>;
using PathRulesByBackend = std::unordered_map<std::string, std::vector<drivers::PathRule>>;
using ProfileByBackend = std::unordered_map<std::string, const domain::ErrorProfile*>;

// The backend name of a host: its pool's backend, or its own; a pool that is gone gives
// "host <name> points to a pool that does not exist".
errs::Result<std::string> BackendNameFor(const domain::ProxyHost& host, const PoolIndex& pools,
                                         const ObjectNames& names);

class ErrorPlan {
 public:
  ErrorPlan() = default;
  // `profiles` in the repository's order (standard ones first, then by name): when several
  // carry the standard flag, the last of them is the standard profile.
  explicit ErrorPlan(std::vector<domain::ErrorProfile> profiles);
  // Holds pointers into its own profiles.
  ErrorPlan(const ErrorPlan&) = delete;
  ErrorPlan& operator=(const ErrorPlan&) = delete;

  // Only a plan with a standard profile produces error objects, files, pages and references.
  bool active() const { return standard_ != nullptr; }
  const domain::ErrorProfile* standard() const { return standard_; }
  // The profile a host names when it exists, else the standard one; null when inactive.
  const domain::ErrorProfile* ProfileOf(const domain::ProxyHost& host) const;
  // The rate-limit reference: empty when inactive or for the standard profile, else the id.
  std::string MapRef(const domain::ErrorProfile* profile) const;
  // Status code → page path for the eight error statuses; empty when inactive.
  std::map<std::int64_t, std::string> BackendFiles(const domain::ErrorProfile* profile) const;
  // Every restrict rule, and every deny rule with status 403, gets the profile's
  // forbidden_internal page.
  void WithInternalPages(std::vector<drivers::PathRule>& rules, const domain::ErrorProfile* profile) const;
  // The profile of every backend that an enabled host builds: hosts sharing a backend keep
  // their common profile, and get the standard one as soon as they differ.
  ProfileByBackend BackendProfiles(const std::vector<domain::ProxyHost>& hosts, const PoolIndex& pools,
                                   const ObjectNames& names) const;
  // The error pages, error backends and error routes that every proxy node carries, with
  // their payloads encoded once; none when inactive.
  std::vector<domain::DesiredObject> NodeObjects() const;

 private:
  std::vector<domain::ErrorProfile> profiles_;
  std::unordered_map<std::uint64_t, const domain::ErrorProfile*> byID_;
  const domain::ErrorProfile* standard_ = nullptr;
};

// The driver path rules of every enabled host, grouped by backend name in host order. Every
// IP group that a restrict rule admits joins `inUse`. Fails with the missing-pool text or
// "host <name>: path rule <path> uses an ip group that does not exist".
errs::Result<PathRulesByBackend> PathRulesPerBackend(const std::vector<domain::ProxyHost>& hosts,
                                                     const PoolIndex& pools, const ObjectNames& names,
                                                     const IPGroupIndex& groups, std::set<std::uint64_t>& inUse);

}  // namespace vyr::core::reconcile
