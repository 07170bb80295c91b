#pragma once
// IP groups (access lists): networks and basic-authentication users, used by hosts and by
// restrict path rules. Passwords are sealed with the box and never leave the service: every
// group it returns shows each user with an empty password. Every change plans.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/publishing.hpp"
#include "internal/core/services/planned.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::core::services {

struct IPGroupInput {
  std::string Name;
  std::vector<std::string> CIDRs;
  std::string AuthMode;                               // empty: ip_only
  std::vector<domain::BasicAuthUser> BasicAuthUsers;  // an empty password on update keeps the stored one
};

// True for an IPv4 or IPv6 network in CIDR notation ("10.0.0.1/8" included).
bool IsCIDR(std::string_view text);

// The group as shown outside: every user's password emptied.
domain::IPGroup IPGroupView(domain::IPGroup group);

class IPGroupService {
 public:
  IPGroupService(storage::repositories::IPGroupRepository& groups, crypto::Box box, Planner& planner);

  errs::Result<std::vector<domain::IPGroup>> List();
  errs::Result<domain::IPGroup> Get(std::uint64_t id);
  errs::Result<Planned<domain::IPGroup>> Create(const IPGroupInput& input);
  errs::Result<Planned<domain::IPGroup>> Update(std::uint64_t id, const IPGroupInput& input);
  errs::Error Delete(std::uint64_t id);

 private:
  errs::Error apply(domain::IPGroup& group, const IPGroupInput& input);

  storage::repositories::IPGroupRepository& groups_;
  crypto::Box box_;
  Planner* planner_;
};

}  // namespace vyr::core::services
