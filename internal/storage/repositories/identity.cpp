/*
 * Stores users, roles, permissions, API keys, recovery codes and audit entries through the shared
 * record helpers, with hand-written SQL where a single conditional or partial write is needed.
 * Users are read in layers: the row, then its roles, then each role's permissions, so a returned
 * user can be used for permission checks without further queries. Because that costs many queries,
 * the full user list is kept in memory and dropped when a table watch reports a new generation.
 * Writes that touch a row and its links run in one transaction. The API key lookup goes through
 * the user repository to load a key's owner.
 */
#include "internal/storage/repositories/identity.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/storage/repositories/common.hpp"

namespace vyr::storage::repositories {

using domain::APIKey;
using domain::AuditEntry;
using domain::Permission;
using domain::RecoveryCode;
using domain::Role;
using domain::User;

namespace {

// The join table is looked up by name in the type's metadata, so these names have to match the
// ones declared there.
const JoinDesc& UserRoles() { return JoinOf(User::Meta(), "user_roles"); }
const JoinDesc& RolePermissions() { return JoinOf(Role::Meta(), "role_permissions"); }

// Replaces the role's permissions only after the query succeeded; on failure the role stays as it
// was.
errs::Error LoadPermissions(const Database& db, Role& role) {
  VYR_ASSIGN_OR_RETURN(auto perms, LoadLinked<Permission>(db, RolePermissions(), role.ID));
  role.Permissions = std::move(perms);
  return {};
}

// One query for the roles and one more per role: a user with three roles costs four. The user is
// changed only when all of them succeeded.
errs::Error LoadRoles(const Database& db, User& user) {
  VYR_ASSIGN_OR_RETURN(auto roles, LoadLinked<Role>(db, UserRoles(), user.ID));
  for (auto& r : roles) VYR_TRY(LoadPermissions(db, r));
  user.Roles = std::move(roles);
  return {};
}

// Takes a list of any type with an ID field. Order and duplicates are kept; a record not yet
// stored would pass on whatever ID it holds.
std::vector<std::uint64_t> IDs(const auto& list) {
  std::vector<std::uint64_t> ids;
  ids.reserve(list.size());
  for (const auto& x : list) ids.push_back(x.ID);
  return ids;
}

// Adds links that are missing; keeps every existing one.
errs::Error AddLinks(const Database& db, const JoinDesc& j, std::uint64_t owner,
                     const std::vector<std::uint64_t>& ids) {
  // One statement per link, without a transaction of its own. Create and Update call this inside
  // theirs, so a link that fails also undoes the row written before it.
  for (auto id : ids) {
    // Table and column names cannot be bound as parameters, so they are put into the text from the
    // join description; the ids are bound. OR IGNORE makes a link that already exists a no-op
    // instead of a constraint error.
    Query q(db, "INSERT OR IGNORE INTO \"" + std::string(j.table) + "\" (\"" + std::string(j.ownerColumn) + "\", \"" +
                    std::string(j.otherColumn) + "\") VALUES (?, ?)");
    VYR_TRY(q.bindAll(owner, id).exec());
  }
  return {};
}

// Besides the rows it holds the one cache in these repositories, the user list. The single-user
// lookups do not use it and always query.
class SQLUserRepository final : public UserRepository {
 public:
  // db_ is declared before watch_, so the handle is in place when Watch is called on it. The
  // watched tables have to cover everything loadAll reads, links included; a table left out would
  // let changes to it go unseen in the kept list.
  explicit SQLUserRepository(Database db)
      : db_(std::move(db)), watch_(db_.Watch({"users", "user_roles", "roles", "role_permissions", "permissions"})) {}

  // The list is read often and changes seldom: it is kept until any committed change of the
  // tables it is read from. A thread inside a transaction reads afresh, as it may see its own
  // changes before they count.
  errs::Result<std::vector<User>> FindAll() override {
    if (db_.Held()) return loadAll();
    // Taken before the read: a change committed meanwhile leaves a newer generation behind.
    const std::uint64_t generation = watch_->generation();
    {
      // Held just for the comparison and the copy, not during the load, so a slow read does not
      // block other callers. Two threads may then load at the same time, which costs queries but
      // not correctness.
      std::lock_guard lock(keptMu_);
      if (kept_ && keptGeneration_ == generation) return *kept_;
    }
    auto users = loadAll();
    if (!users) return users;
    std::lock_guard lock(keptMu_);
    kept_ = std::make_shared<const std::vector<User>>(*users);
    // Stores the generation taken before the load, not the current one. If it was 7 and a commit
    // raised it to 8 during the read, the list is kept as 7, and the next call sees 8 and loads
    // again.
    keptGeneration_ = generation;
    return users;
  }
  errs::Result<User> FindByID(std::uint64_t id) override { return loaded(FindOne<User>(db_, "WHERE \"id\" = ?", id)); }
  errs::Result<User> FindByUsername(std::string_view username) override {
    return loaded(FindOne<User>(db_, "WHERE \"username\" = ? ORDER BY \"id\" LIMIT 1", username));
  }
  errs::Error Create(User& user) override {
    return db_.Transaction([&]() -> errs::Error {
      VYR_TRY(Insert(db_, user));
      return AddLinks(db_, UserRoles(), user.ID, IDs(user.Roles));
    });
  }
  errs::Error Update(User& user) override {
    return db_.Transaction([&]() -> errs::Error {
      // The stored step is read inside the transaction that writes the row. With 55 in the passed
      // user and 57 stored, 57 is written; a plain write would bring back 55 and let the codes of
      // steps 56 and 57 be used again.
      VYR_ASSIGN_OR_RETURN(const std::int64_t claimed,
                           ScalarInt(db_, "SELECT \"totp_last_step\" FROM \"users\" WHERE \"id\" = ?", user.ID));
      user.TOTPLastStep = std::max(user.TOTPLastStep, claimed);
      VYR_TRY(storage::Update(db_, user));
      return AddLinks(db_, UserRoles(), user.ID, IDs(user.Roles));
    });
  }
  errs::Error SaveLastLogin(User& user) override { return UpdateColumns(db_, user, {"last_login_at"}); }
  errs::Error SavePassword(User& user) override { return UpdateColumns(db_, user, {"password_hash"}); }
  errs::Error SaveTOTP(User& user) override { return UpdateColumns(db_, user, {"totp_secret", "totp_enabled"}); }
  errs::Error SaveAdminEdit(User& user, bool password) override {
    if (password) return UpdateColumns(db_, user, {"first_name", "last_name", "email", "active", "password_hash"});
    return UpdateColumns(db_, user, {"first_name", "last_name", "email", "active"});
  }
  // The comparison sits in the WHERE clause, so checking and storing are one step. With 100
  // stored, step 101 changes one row and gives true; a second claim of 101 finds 101 < 101 false,
  // changes none and gives false. An unknown user also gives false.
  errs::Result<bool> ClaimTOTPStep(std::uint64_t userID, std::int64_t step) override {
    VYR_ASSIGN_OR_RETURN(
        const int changed,
        ExecCount(db_, "UPDATE \"users\" SET \"totp_last_step\" = ? WHERE \"id\" = ? AND \"totp_last_step\" < ?", step,
                  userID, step));
    return changed == 1;
  }
  // Can take roles away, unlike Update, which only adds links. An empty list removes all of them.
  errs::Error SetRoles(const User& user, const std::vector<Role>& roles) override {
    return ReplaceLinks(db_, UserRoles(), user.ID, IDs(roles));
  }
  errs::Result<std::int64_t> Count() override { return detail::CountAll<User>(db_); }
  errs::Error Delete(std::uint64_t id) override {
    // Role links and API keys reference the user without a delete action; they go first.
    return db_.Transaction([&]() -> errs::Error {
      VYR_TRY(DeleteLinks(db_, UserRoles(), id));
      VYR_TRY(ExecCount(db_, "DELETE FROM \"api_keys\" WHERE \"user_id\" = ?", id));
      return DeleteByID(db_, "users", id);
    });
  }

 private:
  // Passes a failed lookup on unchanged, ErrNotFound included, and otherwise adds roles and
  // permissions. If those cannot be loaded the whole lookup fails, so a caller never gets a user
  // whose roles are silently missing.
  errs::Result<User> loaded(errs::Result<User> user) {
    if (!user) return user;
    VYR_TRY(LoadRoles(db_, *user));
    return user;
  }
  // Fails as a whole when the roles of one user cannot be loaded, so FindAll never keeps a partial
  // list.
  errs::Result<std::vector<User>> loadAll() {
    auto users = FindMany<User>(db_, "ORDER BY \"id\"");
    if (!users) return users;
    for (auto& u : *users) VYR_TRY(LoadRoles(db_, u));
    return users;
  }
  Database db_;
  std::shared_ptr<const TableWatch> watch_;
  std::mutex keptMu_;  // guards kept_ and keptGeneration_
  std::shared_ptr<const std::vector<User>> kept_;
  std::uint64_t keptGeneration_ = 0;
};

class SQLRoleRepository final : public RoleRepository {
 public:
  explicit SQLRoleRepository(Database db) : db_(std::move(db)) {}

  errs::Result<std::vector<Role>> FindAll() override {
    auto roles = FindMany<Role>(db_, "ORDER BY \"id\"");
    if (!roles) return roles;
    for (auto& r : *roles) VYR_TRY(LoadPermissions(db_, r));
    return roles;
  }
  errs::Result<Role> FindByID(std::uint64_t id) override { return loaded(FindOne<Role>(db_, "WHERE \"id\" = ?", id)); }
  errs::Result<Role> FindByName(std::string_view name) override {
    return loaded(FindOne<Role>(db_, "WHERE \"name\" = ? ORDER BY \"id\" LIMIT 1", name));
  }
  errs::Error Create(Role& role) override {
    return db_.Transaction([&]() -> errs::Error {
      VYR_TRY(Insert(db_, role));
      return AddLinks(db_, RolePermissions(), role.ID, IDs(role.Permissions));
    });
  }
  errs::Result<Permission> EnsurePermission(std::string_view code, std::string_view description) override {
    auto found = FindOne<Permission>(db_, "WHERE \"code\" = ? ORDER BY \"id\" LIMIT 1", code);
    // Only "not found" leads to the insert. Another error is returned as it is, since it does not
    // tell whether the permission exists.
    if (found || !errs::Is(found.error(), ErrNotFound())) return found;
    Permission p;
    p.Code = std::string(code);
    p.Description = std::string(description);
    VYR_TRY(Insert(db_, p));
    return p;
  }
  errs::Error SetPermissions(const Role& role, const std::vector<Permission>& permissions) override {
    return ReplaceLinks(db_, RolePermissions(), role.ID, IDs(permissions));
  }

 private:
  errs::Result<Role> loaded(errs::Result<Role> role) {
    if (!role) return role;
    VYR_TRY(LoadPermissions(db_, *role));
    return role;
  }
  Database db_;
};

class SQLAPIKeyRepository final : public APIKeyRepository {
 public:
  // users_ is built from the member db_, not from the parameter, which has been moved from by
  // then. This relies on db_ being declared first.
  explicit SQLAPIKeyRepository(Database db) : db_(std::move(db)), users_(db_) {}

  errs::Result<std::vector<APIKey>> FindAll() override { return FindMany<APIKey>(db_, "ORDER BY \"id\""); }
  errs::Result<APIKey> FindByID(std::uint64_t id) override { return FindOne<APIKey>(db_, "WHERE \"id\" = ?", id); }
  errs::Error Create(APIKey& key) override { return Insert(db_, key); }
  errs::Result<APIKey> FindActiveByHash(std::string_view keyHash) override {
    auto key = FindOne<APIKey>(db_, "WHERE \"key_hash\" = ? AND \"revoked\" = 0 ORDER BY \"id\" LIMIT 1", keyHash);
    if (!key) return key;
    // Expiry is checked here and not in the query. An expired key gives the same ErrNotFound as an
    // unknown or revoked one, so the caller cannot tell them apart; a key without an expiry time
    // does not expire.
    if (key->ExpiresAt && *key->ExpiresAt < Now()) return ErrNotFound();
    auto owner = users_.FindByID(key->UserID);
    // A missing owner is no error: the key is returned without a loaded user, and callers must be
    // ready for that. Other failures end the lookup.
    if (owner) key->User = std::move(*owner);
    else if (!errs::Is(owner.error(), ErrNotFound())) return owner.error();
    return key;
  }
  errs::Error TouchLastUsed(std::uint64_t id) override {
    // Hand-written SQL has to set updated_at itself. The row count is dropped and only the error
    // is passed on.
    return ExecCount(db_, "UPDATE \"api_keys\" SET \"last_used_at\" = ?, \"updated_at\" = ? WHERE \"id\" = ?", Now(),
                     Now(), id)
        .error();
  }
  errs::Error Revoke(std::uint64_t id) override {
    VYR_ASSIGN_OR_RETURN(auto n,
                         ExecCount(db_, "UPDATE \"api_keys\" SET \"revoked\" = 1, \"updated_at\" = ? WHERE \"id\" = ?",
                                   Now(), id));
    // The statement matches by id alone, so revoking a key again still changes one row and
    // succeeds; zero rows means that there is no such key.
    return n == 0 ? ErrNotFound() : errs::Error();
  }

 private:
  Database db_;
  SQLUserRepository users_;
};

class SQLRecoveryCodeRepository final : public RecoveryCodeRepository {
 public:
  explicit SQLRecoveryCodeRepository(Database db) : db_(std::move(db)) {}

  errs::Error Create(std::uint64_t userID, const std::vector<std::string>& codeHashes) override {
    std::vector<RecoveryCode> rows;
    rows.reserve(codeHashes.size());
    for (const auto& h : codeHashes) rows.push_back(RecoveryCode{.UserID = userID, .CodeHash = h});
    return InsertAll(db_, rows);
  }
  // The user id is part of the match, so a code counts only for the user it was issued to. Used
  // codes stay in the table and are left out by the null check.
  errs::Result<RecoveryCode> FindPending(std::uint64_t userID, std::string_view codeHash) override {
    return FindOne<RecoveryCode>(
        db_, "WHERE \"user_id\" = ? AND \"code_hash\" = ? AND \"used_at\" IS NULL ORDER BY \"id\" LIMIT 1", userID,
        codeHash);
  }
  // The caller sets UsedAt before the call. A row whose used_at stays null would still count as
  // pending in FindPending and CountPending.
  errs::Error Invalidate(const RecoveryCode& code) override {
    return ExecCount(db_, "UPDATE \"recovery_codes\" SET \"used_at\" = ? WHERE \"id\" = ?", code.UsedAt, code.ID)
        .error();
  }
  errs::Result<std::int64_t> CountPending(std::uint64_t userID) override {
    return ScalarInt(db_, "SELECT count(*) FROM \"recovery_codes\" WHERE \"user_id\" = ? AND \"used_at\" IS NULL",
                     userID);
  }
  errs::Error DeleteForUser(std::uint64_t userID) override {
    return ExecCount(db_, "DELETE FROM \"recovery_codes\" WHERE \"user_id\" = ?", userID).error();
  }

 private:
  Database db_;
};

class SQLAuditRepository final : public AuditRepository {
 public:
  explicit SQLAuditRepository(Database db) : db_(std::move(db)) {}

  errs::Result<std::vector<AuditEntry>> FindAll(std::string_view entity, std::uint64_t entityID,
                                                std::int64_t limit) override {
    if (limit <= 0) limit = 200;
    return FindMany<AuditEntry>(db_,
                                "WHERE (? = '' OR \"entity\" = ?) AND (? = 0 OR \"entity_id\" = ?) "
                                "ORDER BY \"id\" DESC LIMIT ?",
                                entity, entity, entityID, entityID, limit);
  }
  errs::Result<AuditEntry> FindByID(std::uint64_t id) override {
    return FindOne<AuditEntry>(db_, "WHERE \"id\" = ?", id);
  }
  errs::Error Create(AuditEntry& entry) override { return Insert(db_, entry); }

 private:
  Database db_;
};

}  // namespace

// The classes above are local to this source, so callers get them through these functions and
// depend on the interfaces alone.
std::unique_ptr<UserRepository> NewUserRepository(Database db) {
  return std::make_unique<SQLUserRepository>(std::move(db));
}
std::unique_ptr<RoleRepository> NewRoleRepository(Database db) {
  return std::make_unique<SQLRoleRepository>(std::move(db));
}
std::unique_ptr<APIKeyRepository> NewAPIKeyRepository(Database db) {
  return std::make_unique<SQLAPIKeyRepository>(std::move(db));
}
std::unique_ptr<RecoveryCodeRepository> NewRecoveryCodeRepository(Database db) {
  return std::make_unique<SQLRecoveryCodeRepository>(std::move(db));
}
std::unique_ptr<AuditRepository> NewAuditRepository(Database db) {
  return std::make_unique<SQLAuditRepository>(std::move(db));
}

}  // namespace vyr::storage::repositories
