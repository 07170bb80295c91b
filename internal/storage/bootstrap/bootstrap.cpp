/*
 * Brings a database from its file to a state the server can run on, and tells whether a key fits
 * the secrets in it. OpenAndPrepare sets the order: note whether the file is new, open and check
 * it, migrate the schema, run the update migrations, write permissions and roles, then seed. Seed
 * looks up the roles admin and system, so EnsureRoles has to come before it. The two checks on
 * sealed values walk the table descriptors instead of naming columns, so a new sealed field is
 * covered by its flag.
 */
#include "internal/storage/bootstrap/bootstrap.hpp"

#include "internal/crypto/box.hpp"
#include "internal/storage/snapshot.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "internal/core/domain/records.hpp"
#include "internal/core/errorpages/errorpages.hpp"
#include "internal/crypto/password.hpp"
#include "internal/crypto/random.hpp"
#include "internal/storage/migrations/migrations.hpp"
#include "internal/storage/query.hpp"
#include "internal/storage/records.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/identity.hpp"
#include "internal/storage/schema.hpp"

namespace vyr::storage::bootstrap {

namespace domain = core::domain;
namespace repos = repositories;

// The third value is the read flag from which BuiltinRoles builds its lists; the wording of the
// code plays no part. users:read and roles:read carry false, so only admin gets them. Of the 27
// codes, 11 carry true. A new entry reaches admin by itself, and the other three roles too when
// its flag is true.
const std::vector<BuiltinPermission>& BuiltinPermissions() {
  static const std::vector<BuiltinPermission> all = {
      {"sites:read", "List and read sites", true},
      {"sites:write", "Create, change and delete sites", false},
      {"nodes:read", "Read proxy and DNS nodes", true},
      {"nodes:write", "Create, change and delete proxy and DNS nodes", false},
      {"hosts:read", "Read published services", true},
      {"hosts:write", "Create, change and delete services", false},
      {"pools:read", "Read backend pools", true},
      {"pools:write", "Create, change and delete backend pools", false},
      {"sync:read", "View the sync status", true},
      {"sync:write", "Retry failed jobs", false},
      {"users:read", "List and read users", false},
      {"users:write", "Create and delete users", false},
      {"roles:read", "List roles", false},
      {"roles:write", "Change role assignments", false},
      {"apikeys:manage", "Manage API keys", false},
      {"certs:read", "Read certificates, ACME accounts and DNS providers", true},
      {"certs:write", "Order, renew, upload and delete certificates and manage ACME accounts and DNS providers", false},
      {"ipgroups:read", "Read IP groups", true},
      {"ipgroups:write", "Create, change and delete IP groups", false},
      {"profiles:read", "Read performance profiles", true},
      {"profiles:write", "Create, change and delete performance profiles", false},
      {"audit:read", "Read the audit log", true},
      {"audit:rollback", "Roll back audit log entries", false},
      {"backup:read", "Read backups and their settings", true},
      {"backup:write", "Trigger, configure and restore backups", false},
      {"settings:read", "Read alert settings and export the configuration", true},
      {"settings:write", "Change and test alert settings", false},
  };
  return all;
}

const std::vector<BuiltinRole>& BuiltinRoles() {
  // Built once, at the first call. The string views point into the static permission list, which
  // lives until the process ends.
  static const std::vector<BuiltinRole> roles = [] {
    std::vector<std::string_view> all, reads;
    for (const auto& p : BuiltinPermissions()) {
      all.push_back(p.code);
      if (p.read) reads.push_back(p.code);
    }
    std::vector<std::string_view> manager = reads;
    // The manager has the 11 read codes and these four, 15 in all.
    for (std::string_view c : {"hosts:write", "pools:write", "certs:write", "sync:write"}) manager.push_back(c);
    return std::vector<BuiltinRole>{
        {"admin", "Full access to all functions", all},
        {"manager", "Manage services, read-only setup", manager},
        {"viewer", "May see everything but change nothing", reads},
        {"system", "Internal processes without user context", reads},
    };
  }();
  return roles;
}

// Writes the permissions first and keeps each row by its code, because roles are linked to rows,
// not to codes. Both go into one transaction. SetPermissions also runs for roles that exist
// already, so a code added to the lists above is passed on for the roles of an older database too.
errs::Error EnsureRoles(const Database& db) {
  auto roles = repos::NewRoleRepository(db);
  return db.Transaction([&]() -> errs::Error {
    std::map<std::string_view, domain::Permission> byCode;
    for (const auto& p : BuiltinPermissions()) {
      auto row = roles->EnsurePermission(p.code, p.description);
      if (!row) return errs::Errorf(row.error(), "permission {}: {}", p.code, row.error().text());
      byCode[p.code] = *row;
    }
    for (const auto& r : BuiltinRoles()) {
      auto role = roles->FindByName(r.name);
      if (!role) {
        domain::Role fresh;
        fresh.Name = std::string(r.name);
        fresh.Description = std::string(r.description);
        if (auto err = roles->Create(fresh); !err.ok()) return errs::Errorf(err, "rolle {}: {}", r.name, err.text());
        role = fresh;
      }
      std::vector<domain::Permission> perms;
      // byCode[code] would add an empty permission for an unknown code rather than fail, so the
      // role lists may use only codes from BuiltinPermissions.
      for (auto code : r.permissions) perms.push_back(byCode[code]);
      if (auto err = roles->SetPermissions(*role, perms); !err.ok())
        return errs::Errorf(err, "permissions of role {}: {}", r.name, err.text());
    }
    return {};
  });
}

namespace {

// Counts rows without any filter. The table name comes from the record descriptor and is put in as
// a quoted identifier, since SQL parameters can stand only for values.
errs::Result<bool> Empty(const Database& db, const domain::RecordDesc& d) {
  VYR_ASSIGN_OR_RETURN(auto n, ScalarInt(db, "SELECT count(*) FROM \"" + std::string(d.table) + "\""));
  return n == 0;
}

domain::IPGroup DefaultIPGroup() {
  domain::IPGroup g;
  g.Name = "Internal";
  g.CIDRs = R"(["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8"])";
  g.AuthMode = "ip_only";
  g.BasicAuthUsers = "[]";
  return g;
}

// Ten parameters are plain int64 values, so the compiler accepts two swapped ones; calls must keep
// exactly this order. Timeouts and the check interval are milliseconds: the 3600000 of the
// Standard profile is a tunnel timeout of one hour.
domain::PerformanceProfile Performance(std::string name, std::string description, std::int64_t connect,
                                       std::int64_t server, std::int64_t queue, std::int64_t request,
                                       std::int64_t keepAlive, std::int64_t tunnel, std::int64_t retries,
                                       bool redispatch, std::string reuse, bool compression, std::int64_t check,
                                       std::int64_t fall, std::int64_t rise) {
  domain::PerformanceProfile p;
  p.Name = std::move(name);
  p.Description = std::move(description);
  p.TimeoutConnectMs = connect;
  p.TimeoutServerMs = server;
  p.TimeoutQueueMs = queue;
  p.TimeoutHTTPRequestMs = request;
  p.TimeoutKeepAliveMs = keepAlive;
  p.TimeoutTunnelMs = tunnel;
  p.Retries = retries;
  p.Redispatch = redispatch;
  p.Reuse = std::move(reuse);
  p.Compression = compression;
  p.CheckIntervalMs = check;
  p.CheckFall = fall;
  p.CheckRise = rise;
  return p;
}

std::vector<domain::PerformanceProfile> DefaultPerformanceProfiles() {
  return {
      Performance("Standard", "Balanced defaults for web applications and websites", 5000, 60000, 5000, 10000, 10000,
                  3600000, 3, true, "safe", true, 2000, 3, 2),
      Performance("High load & API", "For high-throughput REST/GraphQL APIs and microservices", 2000, 15000, 2000, 5000,
                  30000, 60000, 2, true, "aggressive", false, 1000, 2, 2),
      Performance("Maximum protection / DDoS", "Strict timeouts against Slowloris and resource-hungry attacks", 1000,
                  10000, 1000, 3000, 5000, 30000, 1, false, "never", false, 1000, 2, 3),
      Performance("Uploads & WebSocket", "For large file uploads, streaming and long-lived WebSocket connections",
                  10000, 300000, 10000, 60000, 60000, 86400000, 3, true, "safe", false, 5000, 3, 2),
  };
}

// Switched on in every profile: the WAF with its SQLi, XSS and LFI rules, security headers and
// forced HTTPS. The parameters cover only what differs. Three of them are bool, so mind the order:
// scanners, geo, then hsts at the end.
domain::SecurityProfile Security(std::string name, std::string description, std::string wafMode, bool scanners,
                                 bool geo, std::string geoMode, std::string countries, bool hsts) {
  domain::SecurityProfile p;
  p.Name = std::move(name);
  p.Description = std::move(description);
  p.WAFEnabled = true;
  p.WAFMode = std::move(wafMode);
  p.WAFSQLi = p.WAFXSS = p.WAFLFI = true;
  p.WAFScanners = scanners;
  p.GeoBlockEnabled = geo;
  p.GeoBlockMode = std::move(geoMode);
  p.GeoCountries = std::move(countries);
  p.SecurityHeaders = true;
  p.ForceHTTPS = true;
  p.HSTS = hsts;
  return p;
}

std::vector<domain::SecurityProfile> DefaultSecurityProfiles() {
  return {
      Security("Standard protection",
               "WAF active (blocking), SQLi, XSS, LFI and scanner protection, HTTPS enforced, security headers",
               "block", true, false, "block", "", true),
      Security("Strict WAF (DACH only)", "WAF active + geoblocking (only DE, AT, CH allowed), maximum protection",
               "block", true, true, "allow", "DE, AT, CH", true),
      Security("API / Microservice",
               "WAF active (SQLi, XSS, LFI), scanner check off (for bots/tools), security headers", "block", false,
               false, "block", "", true),
      Security("WAF monitor (log only)", "WAF in log mode without blocking requests (ideal for testing)", "log", true,
               false, "block", "", false),
  };
}

// The two first users, hashed before the transaction so that it stays short.
struct FirstUsers {
  domain::User system;
  domain::User admin;
  std::string generatedPassword;  // empty when the configured one is used
};

errs::Result<FirstUsers> PrepareFirstUsers(std::string_view adminInitialPassword) {
  FirstUsers f;
  // The random secret is hashed and then dropped, so nobody knows a password for the system user.
  VYR_ASSIGN_OR_RETURN(auto systemHash, crypto::HashPassword(crypto::RandomSecret(32)));
  std::string adminPassword(adminInitialPassword);
  // Without a configured password one is generated and also kept in generatedPassword, which later
  // tells Seed to print it.
  if (adminPassword.empty()) adminPassword = f.generatedPassword = crypto::RandomSecret(12);
  VYR_ASSIGN_OR_RETURN(auto adminHash, crypto::HashPassword(adminPassword));

  f.system.Username = "system";
  f.system.Email = "system@vyr.local";
  f.system.FirstName = "System";
  f.system.IsSystem = true;
  f.system.Active = true;
  f.system.PasswordHash = std::move(systemHash);
  f.admin.Username = "admin";
  f.admin.Email = "admin@vyr.local";
  f.admin.FirstName = "Administrator";
  f.admin.Active = true;
  f.admin.PasswordHash = std::move(adminHash);
  return f;
}

void PrintBanner(std::ostream& out, const std::string& password) {
  // Parentheses matter: they give 56 equal signs, while braces would make a string of two
  // characters.
  const std::string rule(56, '=');
  out << "\n"
      << rule << "\n"
      << "  First start: administrator created\n"
      << "  User:     admin\n"
      << "  Password: " << password << "\n"
      << "  (Write it down — it will not be shown again.)\n"
      << rule << "\n\n";
  out.flush();
}

}  // namespace

// Fills each default table only when it is empty, so edited entries stay as they are, while a
// table emptied by hand gets its defaults back at the next call. For the users, a first count of
// zero has two hashed users prepared before the transaction opens; they are inserted only if the
// count inside it is still zero.
errs::Error Seed(const Database& db, std::string_view adminInitialPassword, std::ostream& out) {
  auto usersRepo = repos::NewUserRepository(db);
  auto rolesRepo = repos::NewRoleRepository(db);

  VYR_ASSIGN_OR_RETURN(auto userCount, usersRepo->Count());
  std::optional<FirstUsers> first;
  if (userCount == 0) {
    VYR_ASSIGN_OR_RETURN(auto prepared, PrepareFirstUsers(adminInitialPassword));
    first = std::move(prepared);
  }

  bool createdUsers = false;
  auto err = db.Transaction([&]() -> errs::Error {
    VYR_ASSIGN_OR_RETURN(auto none, Empty(db, domain::IPGroup::Meta()));
    if (none) {
      auto g = DefaultIPGroup();
      if (auto e = repos::NewIPGroupRepository(db)->Create(g); !e.ok())
        return errs::Errorf(e, "standard-ip-gruppe: {}", e.text());
    }

    VYR_ASSIGN_OR_RETURN(none, Empty(db, domain::ErrorProfile::Meta()));
    if (none) {
      domain::ErrorProfile p;
      p.Name = "Standard";
      p.Standard = true;
      p.SetPages(core::errorpages::Defaults());
      VYR_TRY(repos::NewErrorProfileRepository(db)->Create(p));
    }

    VYR_ASSIGN_OR_RETURN(none, Empty(db, domain::PerformanceProfile::Meta()));
    if (none) {
      auto repo = repos::NewProfileRepository(db);
      for (auto& p : DefaultPerformanceProfiles())
        if (auto e = repo->Create(p); !e.ok()) return errs::Errorf(e, "standard-profile: {}", e.text());
    }
    VYR_ASSIGN_OR_RETURN(none, Empty(db, domain::SecurityProfile::Meta()));
    if (none) {
      auto repo = repos::NewSecurityProfileRepository(db);
      for (auto& p : DefaultSecurityProfiles())
        if (auto e = repo->Create(p); !e.ok()) return errs::Errorf(e, "standard-profile: {}", e.text());
    }

    // Counted again inside the transaction: another start may have seeded meanwhile.
    VYR_ASSIGN_OR_RETURN(auto count, usersRepo->Count());
    // first is empty when users existed at the first count, even if they are gone now, so the test
    // for it also guards the accesses below.
    if (count > 0 || !first) return {};
    auto admin = rolesRepo->FindByName("admin");
    if (!admin) return errs::Errorf(admin.error(), "admin-rolle: {}", admin.error().text());
    auto system = rolesRepo->FindByName("system");
    if (!system) return errs::Errorf(system.error(), "system-rolle: {}", system.error().text());
    first->system.Roles = {*system};
    if (auto e = usersRepo->Create(first->system); !e.ok()) return errs::Errorf(e, "system-benutzer: {}", e.text());
    first->admin.Roles = {*admin};
    if (auto e = usersRepo->Create(first->admin); !e.ok()) return errs::Errorf(e, "admin-benutzer: {}", e.text());
    createdUsers = true;
    return {};
  });
  if (!err.ok()) return err;
  // Printed only after the transaction has succeeded, so no password is shown for users that were
  // not stored. A configured password leaves generatedPassword empty and is not printed.
  if (createdUsers && !first->generatedPassword.empty()) PrintBanner(out, first->generatedPassword);
  return {};
}

// True only when nothing exists at the path. lstat looks at a link itself, so a link whose target
// is missing counts as present, and errors other than ENOENT, such as a directory that may not be
// searched, also give false. A missing parent directory reports ENOENT and gives true.
bool IsFreshInstall(const std::string& dbPath) {
  if (dbPath == ":memory:") return false;
  struct stat st;
  return ::lstat(dbPath.c_str(), &st) != 0 && errno == ENOENT;
}

std::string VersionFilePath(const std::string& dbPath) {
  if (dbPath == ":memory:") return "version.json";
  auto slash = dbPath.rfind('/');
  if (slash == std::string::npos) return "version.json";
  // /data/vyr.db has its last slash at 5 and gives /data/version.json. /vyr.db has it at 0, where
  // the root slash is kept and no second one is added, giving /version.json.
  return dbPath.substr(0, slash == 0 ? 1 : slash) + (slash == 0 ? "" : "/") + "version.json";
}

errs::Result<Database> OpenAndPrepare(const std::string& dbPath, std::string_view adminInitialPassword,
                                      const logging::Logger& logger, std::ostream& out) {
  // Asked before Open, because opening may create the file and the answer would then be false.
  bool fresh = IsFreshInstall(dbPath);
  VYR_ASSIGN_OR_RETURN(auto db, Open(dbPath));
  // A damaged file would start and then fail its writes (audit entries, backups) in silence.
  if (auto damaged = QuickCheck(db); !damaged.ok()) {
    return errs::WithCause(dbPath + ": " + damaged.text() + " — restore the last good backup", damaged);
  }
  VYR_TRY(Migrate(db));
  VYR_TRY(migrations::RunUpdateMigrations(db, VersionFilePath(dbPath), fresh, logger));
  VYR_TRY(EnsureRoles(db));
  VYR_TRY(Seed(db, adminInitialPassword, out));
  return db;
}

}  // namespace vyr::storage::bootstrap

namespace vyr::storage::bootstrap {

// Stops at the first sealed column with a value in it. A NULL column does not count: NOT IN yields
// NULL for it, and WHERE drops the row. The texts [] and null are the JSON forms of a list with
// nothing in it.
errs::Result<bool> HoldsSealedSecrets(const Database& db) {
  for (const core::domain::RecordDesc* d : core::domain::AllTables()) {
    for (const auto& f : d->fields) {
      if (!f.stored() || !f.has(core::domain::Sealed)) continue;
      // Lists of sealed values are JSON text; an empty list holds nothing.
      Query q(db, "SELECT 1 FROM \"" + std::string(d->table) + "\" WHERE \"" + std::string(f.column) +
                      "\" NOT IN ('', '[]', 'null') LIMIT 1");
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (row) return true;
    }
  }
  return false;
}

}  // namespace vyr::storage::bootstrap

namespace vyr::storage::bootstrap {

// Tries the key on one sealed value only, the first found in the order of AllTables and its
// fields. Success there ends the search; failure becomes the error, which names the table and
// column. With no such value to try, the result is OK, so a database without secrets accepts
// whichever key is given.
errs::Error CheckKeyOpensSecrets(const Database& db, const crypto::Box& box) {
  for (const core::domain::RecordDesc* d : core::domain::AllTables()) {
    for (const auto& f : d->fields) {
      // Values that start with [ or { are passed over, because JSON around sealed texts is not
      // itself a sealed text. A column holding only such lists gives no row here, though
      // HoldsSealedSecrets counts it.
      if (!f.stored() || !f.has(core::domain::Sealed)) continue;
      // Lists of sealed values are JSON text; one sealed text is enough to tell the key.
      Query q(db, "SELECT \"" + std::string(f.column) + "\" FROM \"" + std::string(d->table) + "\" WHERE \"" +
                      std::string(f.column) + "\" NOT IN ('', '[]', 'null') AND substr(\"" + std::string(f.column) +
                      "\", 1, 1) NOT IN ('[', '{') LIMIT 1");
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) continue;
      auto opened = box.Open(q.getText(0));
      if (opened.ok()) return {};
      return errs::WithCause("the master key does not open the secrets in the database (" + std::string(d->table) +
                                 "." + std::string(f.column) +
                                 ") — start with the secret.key of this installation (or its VYR_SECRET_KEY / "
                                 "VYR_SECRET_KEY_FILE): " +
                                 opened.error().text(),
                             opened.error());
    }
  }
  return {};
}

}  // namespace vyr::storage::bootstrap
