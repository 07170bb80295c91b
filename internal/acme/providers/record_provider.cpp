/*
 * Implements Present and CleanUp once for providers with one record per TXT value. Both normalise
 * the name, find its zone and list its records before they write, and they reach the API only
 * through the subclass's zones, records, add and remove. Errors are wrapped with the provider code
 * and the name.
 */
#include "internal/acme/providers/record_provider.hpp"

#include "internal/acme/providers/backend.hpp"
#include "internal/acme/providers/zones.hpp"

namespace vyr::acme::providers {

errs::Result<Zone> RecordProvider::zoneOf(const lifecycle::Context& ctx, const std::string& fqdn) const {
  VYR_ASSIGN_OR_RETURN(auto all, zones(ctx));
  std::vector<std::string> names;
  names.reserve(all.size());
  for (const auto& z : all) names.push_back(z.name);
  const auto best = LongestZone(fqdn, names);
  if (!best) return NoZone(fqdn);
  // `names` was filled in the order of `all`, so the index fits both.
  return (all)[*best];
}

errs::Error RecordProvider::Present(const lifecycle::Context& ctx, std::string_view fqdn, std::string_view value) {
  const std::string name = NormalizeName(fqdn);
  auto zone = zoneOf(ctx, name);
  if (!zone.ok()) return PresentFailed(code_, name, zone.error());
  auto existing = records(ctx, *zone, name);
  if (!existing.ok()) return PresentFailed(code_, name, existing.error());
  for (const auto& r : *existing) {
    // Already published: returning before add() makes a repeated Present harmless.
    if (r.value == value) return {};
  }
  if (errs::Error err = add(ctx, *zone, name, value); !err.ok()) return PresentFailed(code_, name, err);
  return {};
}

errs::Error RecordProvider::CleanUp(const lifecycle::Context& ctx, std::string_view fqdn, std::string_view value) {
  const std::string name = NormalizeName(fqdn);
  auto zone = zoneOf(ctx, name);
  if (!zone.ok()) return CleanUpFailed(code_, name, zone.error());
  auto existing = records(ctx, *zone, name);
  if (!existing.ok()) return CleanUpFailed(code_, name, existing.error());
  for (const auto& r : *existing) {
    // The loop does not stop at the first match, so duplicates of the value go too; no match at
    // all is success.
    if (r.value != value) continue;
    if (errs::Error err = remove(ctx, *zone, r); !err.ok()) return CleanUpFailed(code_, name, err);
  }
  return {};
}

std::string IDText(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  // Unsigned comes first because ids above the signed 64-bit maximum would not fit the next
  // branch.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return "";
}

std::string Unquoted(std::string_view value) {
  // The size check keeps a lone quote intact and size() - 2 from wrapping.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::string StringMember(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return "";
  const auto it = object.find(std::string(name));
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace vyr::acme::providers
