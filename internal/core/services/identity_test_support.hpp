#pragma once
// Fixture of the identity service tests: a migrated database through the real repositories,
// the built-in roles, a settable clock and a cheap stand-in for the Argon2id hasher (the real
// one costs 64 MiB and 0.1 s per hash; the tests that need it use it directly).

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/services/clock.hpp"
#include "internal/core/services/identity/password_hasher.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/crypto/box.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/identity.hpp"

namespace vyr::core::services::testing {

namespace repos = storage::repositories;

class PlainHasher final : public identity::PasswordHasher {
 public:
  errs::Result<std::string> Hash(std::string_view password) override { return "plain$" + std::string(password); }
  errs::Result<bool> Check(std::string_view encoded, std::string_view password) override {
    if (encoded.substr(0, 6) != "plain$") return errs::New("invalid hash format");
    return encoded == "plain$" + std::string(password);
  }
};

// Stands for a password check or hash that takes its time: `meanwhile` runs during the first, once.
class SlowHasher final : public identity::PasswordHasher {
 public:
  SlowHasher(identity::PasswordHasher& inner, std::function<void()> meanwhile)
      : inner_(inner), meanwhile_(std::move(meanwhile)) {}
  errs::Result<std::string> Hash(std::string_view password) override {
    if (meanwhile_) std::exchange(meanwhile_, nullptr)();
    return inner_.Hash(password);
  }
  errs::Result<bool> Check(std::string_view encoded, std::string_view password) override {
    if (meanwhile_) std::exchange(meanwhile_, nullptr)();
    return inner_.Check(encoded, password);
  }

 private:
  identity::PasswordHasher& inner_;
  std::function<void()> meanwhile_;
};

inline crypto::Box TestBox() {
  auto box = crypto::NewBox(std::string(32, 'k'));
  if (!box.ok()) std::abort();
  return *box;
}

// The key under which a catalogue or validation error speaks, or the plain text.
inline std::string KeyOf(const errs::Error& err) {
  if (const auto* v = AsValidationError(err)) return v->message().Key;
  if (const auto* m = i18n::AsMessageError(err)) return m->message().Key;
  return err.text();
}

struct IdentityFixture : ::testing::Test {
  // A file database so that concurrent callers really use several connections.
  storage::testing::TempDir dir;
  storage::Database db = storage::testing::OpenMigrated(dir.file("vyr.db"));
  std::shared_ptr<repos::UserRepository> users = repos::NewUserRepository(db);
  std::shared_ptr<repos::RoleRepository> roles = repos::NewRoleRepository(db);
  std::shared_ptr<repos::APIKeyRepository> keys = repos::NewAPIKeyRepository(db);
  std::shared_ptr<repos::RecoveryCodeRepository> codes = repos::NewRecoveryCodeRepository(db);
  PlainHasher hasher;
  domain::Time now = std::chrono::system_clock::now();
  Clock clock = [this] { return now; };

  void SetUp() override {
    for (const char* name : {"admin", "manager", "viewer", "system"}) {
      domain::Role role;
      role.Name = name;
      auto perm = roles->EnsurePermission(std::string(name) + ":read", "");
      ASSERT_TRUE(perm.ok()) << perm.error().text();
      role.Permissions.push_back(*perm);
      ASSERT_OK(roles->Create(role)) << name;
    }
  }

  domain::Role Role(const std::string& name) {
    auto role = roles->FindByName(name);
    EXPECT_TRUE(role.ok()) << name;
    return role.ok() ? *role : domain::Role{};
  }

  // A stored user with the plain hasher's hash of `password`.
  domain::User AddUser(const std::string& username, const std::string& password = "correct horse",
                       std::vector<std::string> roleNames = {"viewer"}, bool system = false) {
    domain::User u;
    u.Username = username;
    u.Email = username + "@example.test";
    u.PasswordHash = "plain$" + password;
    u.Active = true;
    u.IsSystem = system;
    for (const auto& r : roleNames) u.Roles.push_back(Role(r));
    EXPECT_OK(users->Create(u)) << username;
    return u;
  }

  // A hasher whose first check or hash stores `edit`, applied to the user as stored then.
  SlowHasher EditedDuringHash(std::uint64_t id, std::function<void(domain::User&)> edit) {
    return SlowHasher(hasher, [this, id, edit = std::move(edit)] {
      domain::User u = Reload(id);
      edit(u);
      EXPECT_OK(users->Update(u));
    });
  }

  domain::User Reload(std::uint64_t id) {
    auto u = users->FindByID(id);
    EXPECT_TRUE(u.ok());
    return u.ok() ? *u : domain::User{};
  }
};

}  // namespace vyr::core::services::testing
