/*
 * Compares DNS names in one normal form, lower case and without trailing dots, to find the zone
 * that holds a record.
 */
#include "internal/acme/providers/zones.hpp"

namespace vyr::acme::providers {

std::string NormalizeName(std::string_view name) {
  std::string out(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  // DNS names are ASCII; case folding of other bytes would change the name.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::size_t> LongestZone(std::string_view fqdn, const std::vector<std::string>& zones) {
  const std::string name = NormalizeName(fqdn);
  std::optional<std::size_t> best;
  std::size_t bestLength = 0;
  for (std::size_t i = 0; i < zones.size(); ++i) {
    const std::string zone = NormalizeName(zones[i]);
    if (zone.empty()) continue;
    // The character before the suffix must be a dot: "notexample.com" ends with "example.com" but
    // has a "t" there.
    const bool matches = name == zone || (name.size() > zone.size() && name.ends_with(zone) &&
                                          name[name.size() - zone.size() - 1] == '.');
    // Strictly longer, so the first of two equal names wins.
    if (matches && zone.size() > bestLength) {
      best = i;
      bestLength = zone.size();
    }
  }
  return best;
}

std::string RelativeName(std::string_view fqdn, std::string_view zone) {
  if (fqdn.size() <= zone.size()) return "";
  // The extra one drops the dot between name and zone.
  return std::string(fqdn.substr(0, fqdn.size() - zone.size() - 1));
}

}  // namespace vyr::acme::providers
