#pragma once
// The IP-group and auth map entries of an IP group. An IP-group map value lists the groups
// whose networks contain the entry's network, joined by "/" (group names never hold one), so
// that the longest matching prefix still admits every group that covers the address. A group
// owns the auth-map keys that begin with its name and a colon.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/reconcile/payloads.hpp"

namespace vyr::core::reconcile {

// The separator of the groups in an IP-group map value.
inline constexpr char kGroupListSeparator = '/';

std::vector<std::string> GroupList(std::string_view value);
std::string JoinGroupList(const std::vector<std::string>& groups);
// True when `group` is one whole member of the value's list.
bool ListsGroup(std::string_view value, std::string_view group);
// The value without `group`; empty when no other group is left.
std::string WithoutGroup(std::string_view value, std::string_view group);

// True when the auth-map key belongs to the group ("<group>:<token>").
bool IsAuthKeyOf(std::string_view key, std::string_view group);
// The user name inside an auth-map key of the group; empty when the token does not read.
std::string AuthKeyUser(std::string_view key, std::string_view group);

// The IP-group map entries the group wants on a node: network → value. A payload written
// before the values listed several groups names only the group itself under each network.
std::map<std::string, std::string> DesiredEntries(const IPGroupPayload& payload);

// True when network `outer` contains network `inner` (both in CIDR notation, same family;
// a text that does not read as a network contains only itself).
bool NetworkContains(std::string_view outer, std::string_view inner);

// A group as the planner places it: its name and its networks.
struct GroupNetworks {
  std::string Name;
  std::vector<std::string> CIDRs;
};
// For every group, the entries it writes: each network of any group that one of its own
// networks contains, valued with the sorted names of all groups that contain that network.
std::vector<std::map<std::string, std::string>> GroupEntries(const std::vector<GroupNetworks>& groups);

}  // namespace vyr::core::reconcile
