/*
 * Validates and stores access groups and returns them with the passwords emptied. Create and
 * Update both go through apply, which checks the input in a fixed order, seals new passwords and
 * only then changes the group; the repository write follows, and the planner runs last. After a
 * create or update a planning error travels beside the stored record, whereas Delete returns it as
 * its own result.
 */
#include "internal/core/services/ipgroup_service.hpp"

#include <algorithm>
#include <set>

#include "internal/core/domain/json.hpp"
#include "internal/core/services/hostnames.hpp"
#include "internal/core/services/name_rule.hpp"
#include "internal/core/services/path_rules.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/drivers/haproxy_paths/quoting.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {
namespace {

// Case counts, and an empty mode must have been replaced before this is asked.
bool ValidMode(const std::string& m) { return m == "ip_only" || m == "basic_only" || m == "and" || m == "or"; }

// A user kept for storage: its name, and either a new password or the stored sealed one.
struct KeptUser {
  std::string name;
  std::string password;
  // True when password already holds sealed text; sealing that again would mean one opening no
  // longer yields the password.
  bool sealed = false;
};

}  // namespace

bool IsCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == text.npos) return false;
  const std::string_view address = text.substr(0, slash);
  const std::string_view prefix = text.substr(slash + 1);
  // Three characters at most keep the number below 1000, so it cannot overflow.
  if (!IsIPAddress(address) || prefix.empty() || prefix.size() > 3) return false;
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  // Dotted text is an IPv4 network; any other address text is IPv6.
  const int max = address.find(':') == address.npos ? 32 : 128;
  return bits <= max;
}

domain::IPGroup IPGroupView(domain::IPGroup group) {
  auto users = group.UserList();
  if (users.empty()) {
    // Stored text that yields no users is not passed on as it stands, except for the "null" that
    // apply writes.
    if (group.BasicAuthUsers != "null") group.BasicAuthUsers = "[]";
    return group;
  }
  for (auto& u : users) u.Password.clear();
  group.BasicAuthUsers = domain::EncodeList(users);
  return group;
}

IPGroupService::IPGroupService(storage::repositories::IPGroupRepository& groups, crypto::Box box, Planner& planner)
    : groups_(groups), box_(std::move(box)), planner_(&planner) {}

// The group is left untouched until every check and every sealing has succeeded. An ID of 0 marks
// a new group.
errs::Error IPGroupService::apply(domain::IPGroup& group, const IPGroupInput& in) {
  auto name = TrimmedName(in.Name);
  VYR_TRY(name);
  // The name is a word of the node's rules and a key of its maps: it must reach them as written.
  if (name->find_first_of(" \t/:") != std::string::npos || !KeptLiteral(*name))
    return Invalid("errors.ipgroup.name_chars");
  if (!drivers::haproxy_paths::MapText(*name))
    return Invalid("errors.ipgroup.name_map_chars", "chars", std::string(drivers::haproxy_paths::kMapRefusedChars));
  // The group's own ID goes along so that an update can keep its name.
  VYR_TRY(CheckUnique(
      *name, group.ID, [this](std::string_view n, std::uint64_t id) { return groups_.ExistsByName(n, id); },
      "errors.ipgroup.name_taken"));

  std::string mode = text::TrimSpace(in.AuthMode);
  if (mode.empty()) mode = "ip_only";
  if (!ValidMode(mode)) return Invalid("errors.ipgroup.auth_mode_invalid", "mode", mode);

  std::vector<std::string> cidrs;
  std::set<std::string> seenCIDRs;
  for (const auto& given : in.CIDRs) {
    std::string cidr = text::TrimSpace(given);
    if (cidr.empty()) continue;
    if (!IsCIDR(cidr)) return Invalid("errors.ipgroup.cidr_invalid", "value", given);
    if (seenCIDRs.insert(cidr).second) cidrs.push_back(std::move(cidr));
  }

  // Read before the group is overwritten below, since these are the passwords that an update may
  // keep.
  const std::vector<domain::BasicAuthUser> stored = group.ID == 0 ? std::vector<domain::BasicAuthUser>{}
                                                                  : group.UserList();
  std::vector<KeptUser> users;
  std::set<std::string> seenUsers;
  for (const auto& given : in.BasicAuthUsers) {
    KeptUser u{text::TrimSpace(given.Username), text::TrimSpace(given.Password)};
    if (u.name.empty() && u.password.empty()) continue;
    if (u.name.empty()) return Invalid("errors.ipgroup.credentials_incomplete");
    // A password of blanks counts as empty too. The stored one is found by the exact trimmed name,
    // so a renamed or new user without a password is refused.
    if (u.password.empty()) {
      auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.Username == u.name; });
      if (it == stored.end()) return Invalid("errors.ipgroup.credentials_incomplete");
      u.password = it->Password;
      u.sealed = true;
    }
    if (u.name.find_first_of(" \t\r\n:") != std::string::npos) return Invalid("errors.ipgroup.username_chars");
    if (!seenUsers.insert(u.name).second) return Invalid("errors.ipgroup.username_duplicate", "name", u.name);
    users.push_back(std::move(u));
  }

  // Judged on the cleaned lists, so entries of blanks do not satisfy a mode. Extra data is
  // allowed: ip_only may carry users and basic_only networks.
  if (mode == "ip_only" && cidrs.empty()) return Invalid("errors.ipgroup.network_required");
  if (mode == "basic_only" && users.empty()) return Invalid("errors.ipgroup.user_required");
  if ((mode == "and" || mode == "or") && (cidrs.empty() || users.empty()))
    return Invalid("errors.ipgroup.both_required");

  std::vector<domain::BasicAuthUser> sealedUsers;
  for (auto& u : users) {
    // Kept passwords pass through unchanged; only newly typed ones are sealed.
    if (!u.sealed) {
      auto sealed = box_.Seal(u.password);
      VYR_TRY(sealed);
      u.password = std::move(*sealed);
    }
    sealedUsers.push_back({u.name, u.password});
  }
  group.Name = std::move(*name);
  group.CIDRs = domain::EncodeList(cidrs);
  group.AuthMode = mode;
  group.BasicAuthUsers = sealedUsers.empty() ? std::string("null") : domain::EncodeList(sealedUsers);
  return {};
}

errs::Result<std::vector<domain::IPGroup>> IPGroupService::List() {
  auto all = groups_.FindAll();
  VYR_TRY(all);
  for (auto& g : *all) g = IPGroupView(std::move(g));
  return all;
}

errs::Result<domain::IPGroup> IPGroupService::Get(std::uint64_t id) {
  auto group = groups_.FindByID(id);
  VYR_TRY(group);
  return IPGroupView(std::move(*group));
}

errs::Result<Planned<domain::IPGroup>> IPGroupService::Create(const IPGroupInput& input) {
  domain::IPGroup group;
  VYR_TRY(apply(group, input));
  // Another caller may store the name after the check in apply; a clash on the column is then
  // reported under the same key.
  VYR_TRY(TakenOnClash(groups_.Create(group), "ip_groups.name", "errors.ipgroup.name_taken", "name", group.Name));
  // The group is already stored at this point, so a planning error does not undo it.
  errs::Error plan = planner_->PlanChanges();
  return Planned<domain::IPGroup>{IPGroupView(std::move(group)), std::move(plan)};
}

errs::Result<Planned<domain::IPGroup>> IPGroupService::Update(std::uint64_t id, const IPGroupInput& input) {
  // Starting from the stored record keeps its ID and gives apply the sealed passwords.
  auto group = groups_.FindByID(id);
  VYR_TRY(group);
  VYR_TRY(apply(*group, input));
  VYR_TRY(TakenOnClash(groups_.Update(*group), "ip_groups.name", "errors.ipgroup.name_taken", "name", group->Name));
  errs::Error plan = planner_->PlanChanges();
  return Planned<domain::IPGroup>{IPGroupView(std::move(*group)), std::move(plan)};
}

errs::Error IPGroupService::Delete(std::uint64_t id) {
  auto count = groups_.CountHosts(id);
  VYR_TRY(count);
  // Refused before anything is deleted or planned.
  VYR_TRY(RefuseInUse(*count, "errors.ipgroup.in_use"));
  VYR_TRY(groups_.Delete(id));
  return planner_->PlanChanges();
}

}  // namespace vyr::core::services
