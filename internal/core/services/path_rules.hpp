#pragma once
// A proxy host's path rules (deny, redirect, restrict to an IP group): limits, patterns,
// actions, statuses and redirect targets, checked and normalised before the host is stored.
// Also the test that operator text reaching HAProxy rules stays exactly as written.

#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "internal/core/domain/publishing.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::core::services {

inline constexpr std::size_t kMaxPathRules = 50;
inline const std::set<std::int64_t> kDenyStatuses = {403, 404, 410, 500};
inline const std::set<std::int64_t> kRedirectStatuses = {301, 302, 307, 308};

// True when HAProxy's rule quoting hands `text` to the node unchanged. Only control
// characters other than tab are lost there; input holding them is refused, since the rule
// the node would run is not the one the operator wrote.
bool KeptLiteral(std::string_view text);

// The rules with blank-path rules dropped, paths trimmed and actions normalised, in input
// order; or the first fault as a ValidationError.
errs::Result<std::vector<domain::PathRule>> ValidatedPathRules(const std::vector<domain::PathRule>& rules,
                                                               storage::repositories::IPGroupRepository& groups);

// The pattern of one rule (the path already trimmed).
errs::Error ValidPathPattern(std::string_view match, std::string_view path);

// The action of one rule, normalising status, group and location in place.
errs::Error ValidPathAction(domain::PathRule& rule, storage::repositories::IPGroupRepository& groups);

// A path beginning with "/", or an absolute http(s) URL with a host.
bool ValidLocation(std::string_view location);

}  // namespace vyr::core::services
