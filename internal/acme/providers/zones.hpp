#pragma once
// Names and zones: which of a provider's zones holds a record name, and the record's name
// relative to that zone.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::acme::providers {

// Lower case, without a trailing dot.
std::string NormalizeName(std::string_view name);

// The index of the zone that is `fqdn` itself or its longest parent among `zones` (names in
// any case, with or without a trailing dot); nullopt when none is.
std::optional<std::size_t> LongestZone(std::string_view fqdn, const std::vector<std::string>& zones);

// `fqdn` without ".<zone>"; "" for the zone apex. Both already normalised, `zone` a suffix.
std::string RelativeName(std::string_view fqdn, std::string_view zone);

}  // namespace vyr::acme::providers
