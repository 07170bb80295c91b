/*
 * Stores the catalog records, the events and the settings in SQL tables and hands each store out
 * through its abstract interface. The named kinds share one template that supplies reading,
 * writing and the name check; a subclass adds its sort order and, where needed, reference counts
 * or a Load hook that completes every record read. Events and settings stand apart, since events
 * are filtered and flagged, while settings are a single row created on demand. No method here
 * opens a transaction around several statements.
 */
#include "internal/storage/repositories/catalog.hpp"

#include "internal/storage/repositories/common.hpp"

namespace vyr::storage::repositories {

using domain::ACMEAccount;
using domain::AlertSettings;
using domain::BackupSettings;
using domain::Certificate;
using domain::DNSProviderCredential;
using domain::ErrorProfile;
using domain::Event;
using domain::IPGroup;
using domain::PerformanceProfile;
using domain::SecurityProfile;

namespace {

// The shared implementation of a named record kind: `order` sorts FindAll, `Load` fills the
// in-memory fields of every row read.
template <typename T, typename Interface>
class SQLNamed : public Interface {
 public:
  // `order` is the whole tail that FindAll places after the table name, so it must be a complete
  // clause and hold no placeholders: no arguments are bound for it.
  SQLNamed(Database db, std::string order) : db_(std::move(db)), order_(std::move(order)) {}

  errs::Result<std::vector<T>> FindAll() override {
    auto rows = FindMany<T>(db_, order_);
    if (!rows) return rows;
    // One failing Load gives up the whole list rather than returning partly filled records. The
    // hook runs once per row, so its queries add up: 10 certificates with both links set cost 20
    // more lookups.
    for (auto& r : *rows) VYR_TRY(Load(r));
    return rows;
  }
  errs::Result<T> FindByID(std::uint64_t id) override { return loaded(FindOne<T>(db_, "WHERE \"id\" = ?", id)); }
  errs::Error Create(T& rec) override { return Insert(db_, rec); }
  // The qualifier is needed because this member hides the free function of the same name. That
  // function inserts a record whose ID is 0.
  errs::Error Update(T& rec) override { return storage::Update(db_, rec); }
  // Issues the delete without counting references; the subclasses' Count methods give the caller
  // that answer beforehand.
  errs::Error Delete(std::uint64_t id) override { return DeleteByID(db_, T::Meta().table, id); }
  errs::Result<bool> ExistsByName(std::string_view name, std::uint64_t id) override {
    return detail::ExistsByName<T>(db_, name, id);
  }

 protected:
  // Runs after reads only. Create and Update do not call it, so the in-memory fields of a record
  // just written stay as the caller left them.
  virtual errs::Error Load(T&) { return {}; }
  // Passes a failed lookup through unchanged, so ErrNotFound reaches the caller, and otherwise
  // applies the hook. A subclass with its own single-row lookup must go through here too, as
  // FindStandard does.
  errs::Result<T> loaded(errs::Result<T> rec) {
    if (!rec) return rec;
    VYR_TRY(Load(*rec));
    return rec;
  }
  Database db_;
  std::string order_;
};

class SQLCertificates final : public SQLNamed<Certificate, CertificateRepository> {
 public:
  explicit SQLCertificates(Database db) : SQLNamed(std::move(db), "ORDER BY \"name\"") {}
  errs::Result<std::int64_t> CountHosts(std::uint64_t id) override {
    return detail::CountWhere(db_, "proxy_hosts", "certificate_id", id);
  }

 protected:
  errs::Error Load(Certificate& c) override {
    // Both references are optional; an unset id costs no query and leaves its linked record alone.
    if (c.ACMEAccountID) VYR_TRY(linked(c.ACMEAccount, *c.ACMEAccountID));
    if (c.DNSProviderCredentialID) VYR_TRY(linked(c.DNSProviderCredential, *c.DNSProviderCredentialID));
    return {};
  }

 private:
  template <typename L>
  errs::Error linked(std::optional<L>& out, std::uint64_t id) {
    auto row = FindOne<L>(db_, "WHERE \"id\" = ?", id);
    // A reference whose row is gone does not fail the certificate: `out` is simply not filled. Any
    // other error stops the load.
    if (row) out = std::move(*row);
    else if (!errs::Is(row.error(), ErrNotFound())) return row.error();
    return {};
  }
};

class SQLACMEAccounts final : public SQLNamed<ACMEAccount, ACMEAccountRepository> {
 public:
  explicit SQLACMEAccounts(Database db) : SQLNamed(std::move(db), "ORDER BY \"name\"") {}
  errs::Result<std::int64_t> CountCertificates(std::uint64_t id) override {
    return detail::CountWhere(db_, "certificates", "acme_account_id", id);
  }
};

class SQLDNSProviders final : public SQLNamed<DNSProviderCredential, DNSProviderCredentialRepository> {
 public:
  explicit SQLDNSProviders(Database db) : SQLNamed(std::move(db), "ORDER BY \"name\"") {}
  errs::Result<std::int64_t> CountCertificates(std::uint64_t id) override {
    return detail::CountWhere(db_, "certificates", "dns_provider_credential_id", id);
  }
};

class SQLIPGroups final : public SQLNamed<IPGroup, IPGroupRepository> {
 public:
  explicit SQLIPGroups(Database db) : SQLNamed(std::move(db), "ORDER BY \"name\"") {}
  errs::Result<std::int64_t> CountHosts(std::uint64_t id) override {
    // The stored path rules hold the id as a bare number followed by '}' or ','; the
    // underscores of the member name are escaped so that LIKE reads them literally.
    std::string member = "%\"ip\\_group\\_id\":" + std::to_string(id);
    // For id 5 the patterns end in `5}%` and `5,%`, so a stored 57 matches neither. Joining the
    // three conditions with OR in one count keeps a host that meets several of them from being
    // counted twice.
    return ScalarInt(db_,
                     "SELECT count(*) FROM \"proxy_hosts\" WHERE \"ip_group_id\" = ? OR \"path_entries\" LIKE ? "
                     "ESCAPE '\\' OR \"path_entries\" LIKE ? ESCAPE '\\'",
                     id, member + "}%", member + ",%");
  }
};

class SQLProfiles final : public SQLNamed<PerformanceProfile, ProfileRepository> {
 public:
  explicit SQLProfiles(Database db) : SQLNamed(std::move(db), "ORDER BY \"name\"") {}
};

class SQLSecurityProfiles final : public SQLNamed<SecurityProfile, SecurityProfileRepository> {
 public:
  explicit SQLSecurityProfiles(Database db) : SQLNamed(std::move(db), "ORDER BY \"name\"") {}
};

class SQLErrorProfiles final : public SQLNamed<ErrorProfile, ErrorProfileRepository> {
 public:
  // DESC puts rows with `standard` 1 ahead of those with 0.
  explicit SQLErrorProfiles(Database db) : SQLNamed(std::move(db), "ORDER BY \"standard\" DESC, \"name\"") {}
  errs::Result<ErrorProfile> FindStandard() override {
    // Should several rows carry the flag, the lowest id wins, so the answer is stable; with none
    // the result is ErrNotFound.
    return loaded(FindOne<ErrorProfile>(db_, "WHERE \"standard\" = 1 ORDER BY \"id\" LIMIT 1"));
  }
  errs::Result<std::int64_t> CountHosts(std::uint64_t id) override {
    return detail::CountWhere(db_, "proxy_hosts", "error_profile_id", id);
  }

 protected:
  errs::Error Load(ErrorProfile& p) override {
    p.Pages = p.PageList();
    return {};
  }
};

class SQLEvents final : public EventRepository {
 public:
  explicit SQLEvents(Database db) : db_(std::move(db)) {}

  errs::Result<std::vector<Event>> FindAll(std::string_view type, std::uint64_t siteID, bool unconfirmedOnly,
                                           std::int64_t limit) override {
    // Each filter is bound twice: the first placeholder switches it off, the second compares. With
    // siteID 0 the test `0 = 0` holds for every row; with siteID 3 only rows of site 3 pass. The
    // arguments must keep this order. A limit of 0 becomes -1, which SQLite reads as no limit.
    return FindMany<Event>(
        db_,
        "WHERE (? = '' OR \"type\" = ?) AND (? = 0 OR \"site_id\" = ?) AND (? = 0 OR \"confirmed\" = 0) "
        "ORDER BY \"id\" DESC LIMIT ?",
        type, type, siteID, siteID, unconfirmedOnly, limit > 0 ? limit : std::int64_t{-1});
  }
  errs::Result<Event> FindByID(std::uint64_t id) override { return FindOne<Event>(db_, "WHERE \"id\" = ?", id); }
  errs::Error Create(Event& event) override { return Insert(db_, event); }
  errs::Error Confirm(std::uint64_t id) override {
    // The condition names the id alone, not the current flag, so an event that is already
    // confirmed still counts as changed and 0 can only mean that the id does not exist.
    VYR_ASSIGN_OR_RETURN(auto n, ExecCount(db_, "UPDATE \"events\" SET \"confirmed\" = 1 WHERE \"id\" = ?", id));
    return n == 0 ? ErrNotFound() : errs::Error();
  }
  errs::Result<std::vector<Event>> Unalerted() override {
    // An event comes back in each batch until its flag is set through Alerted, so a caller must
    // mark what it has handled to reach the events after the first 50.
    return FindMany<Event>(db_, "WHERE \"alerted\" = 0 ORDER BY \"id\" LIMIT 50");
  }
  errs::Error Alerted(std::uint64_t id) override {
    return ExecCount(db_, "UPDATE \"events\" SET \"alerted\" = 1 WHERE \"id\" = ?", id).error();
  }
  errs::Result<std::map<std::string, std::int64_t>> CountPerType() override {
    Query q(db_, "SELECT \"type\", count(*) FROM \"events\" GROUP BY \"type\"");
    std::map<std::string, std::int64_t> out;
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) return out;
      // Types without any event are absent from the map rather than present with 0.
      out[q.getText(0)] = q.getInt(1);
    }
  }

 private:
  Database db_;
};

template <typename T>
class SQLSettings final : public SettingsRepository<T> {
 public:
  // The fixed ID makes the first insert land on the row that Fetch and Save address, and makes a
  // second insert collide instead of adding another row.
  SQLSettings(Database db, T defaults) : db_(std::move(db)), defaults_(std::move(defaults)) { defaults_.ID = 1; }

  errs::Result<T> Fetch() override {
    auto row = FindOne<T>(db_, "WHERE \"id\" = 1");
    if (row || !errs::Is(row.error(), ErrNotFound())) return row;
    // Insert writes to the record it is given, so it gets a copy and the defaults stay as
    // constructed.
    T fresh = defaults_;
    auto err = Insert(db_, fresh);
    // Another first read inserted the row in the meantime: that row is the answer.
    if (!err.ok() && IsUniqueViolation(err)) return FindOne<T>(db_, "WHERE \"id\" = 1");
    if (!err.ok()) return err;
    return fresh;
  }
  errs::Error Save(T& settings) override {
    // Must come before the update, which would turn into an insert for ID 0. The insert below
    // covers a Save that happens before any Fetch has created the row.
    settings.ID = 1;
    auto err = storage::Update(db_, settings);
    if (errs::Is(err, ErrNotFound())) return Insert(db_, settings);
    return err;
  }

 private:
  Database db_;
  T defaults_;
};

}  // namespace

std::unique_ptr<CertificateRepository> NewCertificateRepository(Database db) {
  return std::make_unique<SQLCertificates>(std::move(db));
}
std::unique_ptr<ACMEAccountRepository> NewACMEAccountRepository(Database db) {
  return std::make_unique<SQLACMEAccounts>(std::move(db));
}
std::unique_ptr<DNSProviderCredentialRepository> NewDNSProviderCredentialRepository(Database db) {
  return std::make_unique<SQLDNSProviders>(std::move(db));
}
std::unique_ptr<IPGroupRepository> NewIPGroupRepository(Database db) {
  return std::make_unique<SQLIPGroups>(std::move(db));
}
std::unique_ptr<ProfileRepository> NewProfileRepository(Database db) {
  return std::make_unique<SQLProfiles>(std::move(db));
}
std::unique_ptr<SecurityProfileRepository> NewSecurityProfileRepository(Database db) {
  return std::make_unique<SQLSecurityProfiles>(std::move(db));
}
std::unique_ptr<ErrorProfileRepository> NewErrorProfileRepository(Database db) {
  return std::make_unique<SQLErrorProfiles>(std::move(db));
}
std::unique_ptr<EventRepository> NewEventRepository(Database db) { return std::make_unique<SQLEvents>(std::move(db)); }
// The values set here matter only when row 1 is first created; a stored row is returned as it is,
// so changing them does not affect existing data.
std::unique_ptr<AlertRepository> NewAlertRepository(Database db) {
  AlertSettings d;
  d.SMTPPort = 587;
  return std::make_unique<SQLSettings<AlertSettings>>(std::move(db), d);
}
std::unique_ptr<BackupRepository> NewBackupRepository(Database db) {
  BackupSettings d;
  d.IntervalHours = 24;
  d.Retention = 14;
  d.Target = "path";
  return std::make_unique<SQLSettings<BackupSettings>>(std::move(db), d);
}

}  // namespace vyr::storage::repositories
