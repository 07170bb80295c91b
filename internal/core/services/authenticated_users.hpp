#pragma once
// The users that requests authenticate as, with their roles and permissions, kept between
// requests so that a token does not cost a user read each time. Every committed change of
// users, their roles, roles or role permissions drops them all, so a deactivated user or a
// revoked role is refused on the very next request.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/core/domain/identity.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::core::services {

class AuthenticatedUsers {
 public:
  using Load = std::function<errs::Result<domain::User>()>;

  explicit AuthenticatedUsers(const storage::Database& db, std::size_t capacity = 1024);

  // The kept user `id`, else what `load` gives (kept when found).
  errs::Result<domain::User> Find(std::uint64_t id, const Load& load);

 private:
  struct Kept {
    std::uint64_t generation;
    domain::User user;
  };
  std::shared_ptr<const storage::TableWatch> watch_;
  const std::size_t capacity_;
  std::mutex mu_;  // guards kept_
  std::unordered_map<std::uint64_t, Kept> kept_;
};

}  // namespace vyr::core::services
