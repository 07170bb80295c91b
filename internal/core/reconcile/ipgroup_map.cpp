/*
 * Converts between group lists, auth keys and network entries in the string forms that the IP
 * group maps use. GroupEntries builds on the CIDR helpers: it finds for every network all groups
 * that contain it and joins their names into one list value. The list functions read and edit such
 * values, and DesiredEntries picks the entries of a payload.
 */
#include "internal/core/reconcile/ipgroup_map.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>

#include "internal/text/base64.hpp"

namespace vyr::core::reconcile {

namespace {

// An IPv4 address fills the first four bytes and leaves the rest zero.
struct Network {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  int prefix = 0;
};

// Needs an explicit prefix: a bare address gives nothing, as do trailing characters after the
// number and a prefix beyond 32 or 128. Host bits are kept as written.
std::optional<Network> ParseNetwork(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string address(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  Network n;
  if (inet_pton(AF_INET, address.c_str(), n.bytes.data()) == 1) {
    n.v6 = false;
  } else if (inet_pton(AF_INET6, address.c_str(), n.bytes.data()) == 1) {
    n.v6 = true;
  } else {
    return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n.prefix);
  if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty()) return std::nullopt;
  if (n.prefix < 0 || n.prefix > (n.v6 ? 128 : 32)) return std::nullopt;
  return n;
}

// The first `bits` bits of both addresses are equal.
bool SamePrefix(const Network& a, const Network& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // For a /20 the first two bytes compare whole; the third has 4 bits left and uses mask 0xF0.
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

// Empty items are dropped, so doubled, leading or trailing separators don't matter.
std::vector<std::string> GroupList(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    const auto at = value.find(kGroupListSeparator);
    const std::string_view item = value.substr(0, at);
    if (!item.empty()) out.emplace_back(item);
    if (at == std::string_view::npos) break;
    value.remove_prefix(at + 1);
  }
  return out;
}

std::string JoinGroupList(const std::vector<std::string>& groups) {
  std::string out;
  for (const auto& g : groups) {
    if (!out.empty()) out += kGroupListSeparator;
    out += g;
  }
  return out;
}

// Compares whole names, so a group whose name merely begins with `group` doesn't match.
bool ListsGroup(std::string_view value, std::string_view group) {
  const auto list = GroupList(value);
  return std::find(list.begin(), list.end(), group) != list.end();
}

std::string WithoutGroup(std::string_view value, std::string_view group) {
  auto list = GroupList(value);
  list.erase(std::remove(list.begin(), list.end(), group), list.end());
  return JoinGroupList(list);
}

bool IsAuthKeyOf(std::string_view key, std::string_view group) {
  // The size check comes first so that the index stays in range; a key equal to the bare group
  // name is not one.
  return key.size() > group.size() && key.substr(0, group.size()) == group && key[group.size()] == ':';
}

std::string AuthKeyUser(std::string_view key, std::string_view group) {
  if (!IsAuthKeyOf(key, group)) return "";
  // Keys are written without padding; padded ones are left from older releases.
  const std::string_view token = key.substr(group.size() + 1);
  auto credential = text::DecodeBase64(token, text::Base64::RawStd);
  if (!credential) credential = text::DecodeBase64(token);
  if (!credential) return "";
  // A decoded `alice:pw` gives `alice`; without a colon the whole text is the user.
  return credential->substr(0, credential->find(':'));
}

std::map<std::string, std::string> DesiredEntries(const IPGroupPayload& payload) {
  // Entries win; the CIDRs, each mapped to the payload's own name, serve only when there are none.
  if (!payload.Entries.empty()) return payload.Entries;
  std::map<std::string, std::string> out;
  for (const auto& cidr : payload.CIDRs.value_or(std::vector<std::string>{})) out.emplace(cidr, payload.Name);
  return out;
}

bool NetworkContains(std::string_view outer, std::string_view inner) {
  // Equal texts match even if they don't parse as networks.
  if (outer == inner) return true;
  const auto o = ParseNetwork(outer);
  const auto i = ParseNetwork(inner);
  // A wider network has the smaller prefix: a /8 can contain a /16, never the reverse.
  if (!o || !i || o->v6 != i->v6 || o->prefix > i->prefix) return false;
  return SamePrefix(*o, *i, o->prefix);
}

std::vector<std::map<std::string, std::string>> GroupEntries(const std::vector<GroupNetworks>& groups) {
  std::set<std::string> networks;
  for (const auto& g : groups) networks.insert(g.CIDRs.begin(), g.CIDRs.end());
  // network → the sorted names of the groups that contain it
  std::map<std::string, std::vector<std::string>> covering;
  for (const auto& n : networks) {
    // The set sorts the names and merges duplicates, so the joined value doesn't depend on the
    // order of the groups.
    std::set<std::string> names;
    for (const auto& g : groups) {
      if (std::any_of(g.CIDRs.begin(), g.CIDRs.end(), [&](const std::string& c) { return NetworkContains(c, n); })) {
        names.insert(g.Name);
      }
    }
    covering[n].assign(names.begin(), names.end());
  }
  std::vector<std::map<std::string, std::string>> out(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    for (const auto& [network, names] : covering) {
      if (std::find(names.begin(), names.end(), groups[i].Name) != names.end()) out[i][network] = JoinGroupList(names);
    }
  }
  return out;
}

}  // namespace vyr::core::reconcile
