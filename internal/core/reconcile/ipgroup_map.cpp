#include "internal/core/reconcile/ipgroup_map.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <set>

#include "internal/text/base64.hpp"

namespace vyr::core::reconcile {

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
  return key.size() > group.size() && key.substr(0, group.size()) == group && key[group.size()] == ':';
}

std::string AuthKeyUser(std::string_view key, std::string_view group) {
  if (!IsAuthKeyOf(key, group)) return "";
  auto credential = text::DecodeBase64(key.substr(group.size() + 1));
  if (!credential) return "";
  return credential->substr(0, credential->find(':'));
}

std::map<std::string, std::string> DesiredEntries(const IPGroupPayload& payload) {
  std::map<std::string, std::string> out;
  for (const auto& cidr : payload.CIDRs.value_or(std::vector<std::string>{})) out.emplace(cidr, payload.Name);
  return out;
}

}  // namespace vyr::core::reconcile
