/*
 * Stores proxy hosts and backend pools together with the rows that belong to them: site links,
 * aliases and overrides for a host, members for a pool. Writes that touch several tables run in
 * one transaction, and dependent rows are replaced by deleting and inserting them anew, so their
 * ids change with every update. Reads assemble the full record again, and the list methods fetch
 * each related table once and distribute its rows by owner id. The alias table repeats names and
 * port of a host so that name clashes can be found by query.
 */
#include "internal/storage/repositories/hosts.hpp"

#include "internal/storage/repositories/common.hpp"

namespace vyr::storage::repositories {

using domain::BackendPool;
using domain::BackendPoolMember;
using domain::ProxyHost;
using domain::ProxyHostOverride;
using domain::SecurityProfile;
using domain::Site;

namespace {

const JoinDesc& HostSites() { return JoinOf(ProxyHost::Meta(), "proxy_host_sites"); }

// Keeps the order of the sites. Only their ids go into the links; other changes to the given sites
// are not stored.
std::vector<std::uint64_t> SiteIDs(const std::vector<Site>& sites) {
  std::vector<std::uint64_t> ids;
  ids.reserve(sites.size());
  for (const auto& s : sites) ids.push_back(s.ID);
  return ids;
}

}  // namespace

// These are the tables that SQLProxyHosts::FindAll reads, so a table added to that method belongs
// here too. The alias table is absent because the list takes its aliases from the host record
// itself.
std::vector<std::string> ProxyHostListTables() {
  return {std::string(ProxyHost::Meta().table), std::string(HostSites().table), std::string(Site::Meta().table),
          std::string(ProxyHostOverride::Meta().table), std::string(SecurityProfile::Meta().table)};
}

namespace {

class SQLProxyHosts final : public ProxyHostRepository {
 public:
  explicit SQLProxyHosts(Database db) : db_(std::move(db)) {}

  errs::Error Create(ProxyHost& host) override {
    // An error returned from the lambda undoes the host row along with its links, aliases and
    // overrides. The ID and time stamps are set on the caller's own object.
    return db_.Transaction([&]() -> errs::Error { return insert(host); });
  }

  errs::Error CreateAsEntered(ProxyHost& host) override {
    return db_.Transaction([&]() -> errs::Error {
      // The insert rule stores the column's default (on) for a false HTTP/2 switch; the
      // operator's choice is written in the same transaction, so no host exists with it lost.
      const bool http2 = host.HTTP2;
      VYR_TRY(insert(host));
      // A difference here means that the insert rule replaced the value: false went in and the
      // default, true, came back. Only then is a second write needed, limited to the one column.
      if (host.HTTP2 == http2) return {};
      host.HTTP2 = http2;
      return UpdateColumns(db_, host, {"http2"});
    });
  }

  // The new links and overrides come from the parameters, not from host.Sites and host.Overrides,
  // which are overwritten on success.
  errs::Error Update(ProxyHost& host, const std::vector<Site>& sites,
                     std::vector<ProxyHostOverride>& overrides) override {
    // Work on copies so that a rolled-back update leaves the caller's records as they were.
    ProxyHost row = host;
    std::vector<ProxyHostOverride> fresh = overrides;
    auto err = db_.Transaction([&]() -> errs::Error {
      // Going first, this ends the transaction with ErrNotFound for a missing host before any
      // dependent row is touched.
      VYR_TRY(storage::Update(db_, row));
      VYR_TRY(replaceAliases(row));
      VYR_TRY(ExecCount(db_, "DELETE FROM \"proxy_host_overrides\" WHERE \"host_id\" = ?", row.ID));
      VYR_TRY(insertOverrides(row.ID, fresh));
      return ReplaceLinks(db_, HostSites(), row.ID, SiteIDs(sites));
    });
    if (!err.ok()) return err;
    // Reached only after the transaction succeeded. The caller receives the new override ids and
    // the new change time, which it needs to compare against the stored row later.
    overrides = fresh;
    host.UpdatedAt = row.UpdatedAt;
    host.Overrides = fresh;
    host.Sites = sites;
    return {};
  }

  errs::Error Delete(std::uint64_t id) override {
    // Dependent rows go first and the host last. For an unknown id the first three steps delete
    // nothing and the last one returns ErrNotFound.
    return db_.Transaction([&]() -> errs::Error {
      VYR_TRY(DeleteLinks(db_, HostSites(), id));
      VYR_TRY(ExecCount(db_, "DELETE FROM \"proxy_host_overrides\" WHERE \"host_id\" = ?", id).error());
      VYR_TRY(ExecCount(db_, "DELETE FROM \"proxy_host_aliases\" WHERE \"host_id\" = ?", id).error());
      return DeleteByID(db_, "proxy_hosts", id);
    });
  }

  errs::Result<ProxyHost> FindByID(std::uint64_t id) override {
    auto host = FindOne<ProxyHost>(db_, "WHERE \"id\" = ?", id);
    if (!host) return host;
    VYR_ASSIGN_OR_RETURN(auto sites, LoadLinked<Site>(db_, HostSites(), id));
    host->Sites = std::move(sites);
    VYR_ASSIGN_OR_RETURN(auto overrides, FindMany<ProxyHostOverride>(db_, "WHERE \"host_id\" = ? ORDER BY \"id\"", id));
    host->Overrides = std::move(overrides);
    if (host->SecurityProfileID) {
      auto p = FindOne<SecurityProfile>(db_, "WHERE \"id\" = ?", *host->SecurityProfileID);
      // A profile that no longer exists leaves the field unfilled and the host still loads; other
      // errors are passed on.
      if (p) host->SecurityProfile = std::move(*p);
      else if (!errs::Is(p.error(), ErrNotFound())) return p.error();
    }
    Mirror(*host);
    return host;
  }

  // Loads the related rows of all hosts with three statements rather than three per host.
  errs::Result<std::vector<ProxyHost>> FindAll() override {
    auto hosts = FindAllCounted<ProxyHost>(db_, "ORDER BY \"hostname\"");
    if (!hosts) return hosts;
    std::map<std::uint64_t, std::vector<Site>> sites;
    {
      // Column 0 is the owning host, so the site's own columns start at 1, which is the offset
      // given to RowOf below. The inner join drops links whose site is missing.
      Query q(db_,
              "SELECT \"proxy_host_sites\".\"proxy_host_id\", " + SQLFor(Site::Meta()).qualifiedSelect +
                  " FROM \"sites\" JOIN \"proxy_host_sites\" ON \"proxy_host_sites\".\"site_id\" = \"sites\".\"id\" "
                  "ORDER BY \"sites\".\"id\"");
      for (;;) {
        VYR_ASSIGN_OR_RETURN(auto row, q.next());
        if (!row) break;
        sites[q.getUint(0)].push_back(RowOf<Site>(q, 1));
      }
    }
    VYR_ASSIGN_OR_RETURN(auto overrides, FindMany<ProxyHostOverride>(db_, "ORDER BY \"id\""));
    std::map<std::uint64_t, std::vector<ProxyHostOverride>> byHost;
    // The rows arrive sorted by id, and appending keeps that order within each host.
    for (auto& o : overrides) byHost[o.HostID].push_back(std::move(o));
    VYR_ASSIGN_OR_RETURN(auto profiles, FindMany<SecurityProfile>(db_, ""));
    std::map<std::uint64_t, SecurityProfile> profileByID;
    for (auto& p : profiles) profileByID[p.ID] = std::move(p);
    for (auto& h : *hosts) {
      // Each host id appears once: its lists move instead of being copied.
      if (auto it = sites.find(h.ID); it != sites.end()) h.Sites = std::move(it->second);
      if (auto it = byHost.find(h.ID); it != byHost.end()) h.Overrides = std::move(it->second);
      if (h.SecurityProfileID) {
        auto it = profileByID.find(*h.SecurityProfileID);
        // Copied, not moved, because several hosts may share one profile. An id without a profile
        // is skipped, as in FindByID.
        if (it != profileByID.end()) h.SecurityProfile = it->second;
      }
      Mirror(h);
    }
    return hosts;
  }

  errs::Result<HostsStamp> Stamp(const std::vector<std::uint64_t>& except) override {
    // From the top of the time index down, past the excepted hosts: a few steps, not a scan.
    std::string sql = "SELECT \"updated_at\" FROM \"proxy_hosts\"";
    // Builds one placeholder per id: two ids give `NOT IN (?, ?)`. An empty list adds no WHERE at
    // all, and the closing bracket depends on the same condition.
    for (std::size_t i = 0; i < except.size(); ++i) sql += i == 0 ? " WHERE \"id\" NOT IN (?" : ", ?";
    if (!except.empty()) sql += ")";
    sql += " ORDER BY \"updated_at\" DESC LIMIT 1";
    Query q(db_, sql);
    for (std::uint64_t id : except) q.bind(id);
    VYR_ASSIGN_OR_RETURN(auto row, q.next());
    HostsStamp out;
    // With no host left, or no time stored, the result is a default HostsStamp and not an error.
    if (!row || q.isNull(0)) return out;
    auto latest = ParseDBTime(q.getText(0));
    if (!latest) return errs::Newf("unreadable host change time {}", q.getText(0));
    out.latest = *latest;
    return out;
  }
  // A clash needs both the same name and the same port: a name used on port 8443 is still free on
  // 9443. Host names are checked first and aliases only if none matched. `excludeID` keeps a host
  // from clashing with itself when it is edited.
  errs::Result<bool> ExistsByAnyName(std::string_view name, std::int64_t customPort, std::uint64_t excludeID) override {
    {
      Query q(db_,
              "SELECT 1 FROM \"proxy_hosts\" WHERE \"hostname\" = ? AND \"custom_port\" = ? AND \"id\" <> ? "
              "LIMIT 1");
      q.bindAll(name, customPort, excludeID);
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (row) return true;
    }
    Query q(db_,
            "SELECT 1 FROM \"proxy_host_aliases\" WHERE \"name\" = ? AND \"custom_port\" = ? AND \"host_id\" <> ? "
            "LIMIT 1");
    q.bindAll(name, customPort, excludeID);
    VYR_ASSIGN_OR_RETURN(auto row, q.next());
    return row;
  }

  errs::Result<std::int64_t> CountBySite(std::uint64_t siteID) override {
    Query q(db_, "SELECT count(*) FROM \"proxy_host_sites\" WHERE \"site_id\" = ?");
    q.bind(siteID);
    VYR_ASSIGN_OR_RETURN(auto row, q.next());
    return row ? q.getInt(0) : 0;
  }

 private:
  // The host row, its site links and its overrides, inside the caller's transaction.
  errs::Error insert(ProxyHost& host) {
    // Must come first, since it assigns the host.ID that links, aliases and overrides refer to.
    VYR_TRY(Insert(db_, host));
    VYR_TRY(ReplaceLinks(db_, HostSites(), host.ID, SiteIDs(host.Sites)));
    VYR_TRY(replaceAliases(host));
    return insertOverrides(host.ID, host.Overrides);
  }
  // The alias table follows the host's list in the same transaction.
  errs::Error replaceAliases(const ProxyHost& host) {
    VYR_TRY(ExecCount(db_, "DELETE FROM \"proxy_host_aliases\" WHERE \"host_id\" = ?", host.ID).error());
    for (const auto& name : host.AliasList()) {
      domain::HostAlias a;
      a.HostID = host.ID;
      a.Name = name;
      // The port is repeated in each alias row because ExistsByAnyName compares name and port
      // within that table. A change of the host's port therefore has to pass through here as well.
      a.CustomPort = host.CustomPort;
      VYR_TRY(Insert(db_, a));
    }
    return {};
  }
  // Fills the in-memory lists from the stored form of the host. Both read paths call it, so a new
  // list field added here appears in single and list results alike.
  static void Mirror(ProxyHost& h) {
    h.Aliases = h.AliasList();
    h.Headers = h.HeaderList();
    h.Paths = h.PathList();
  }

  errs::Error insertOverrides(std::uint64_t hostID, std::vector<ProxyHostOverride>& overrides) {
    for (auto& o : overrides) {
      // Clearing the ID and time stamps makes each entry a new row, even when it was loaded
      // earlier or copied from another host; the owner is always set from `hostID`. The entries
      // are changed in place, so the caller sees the new ids.
      o.ID = 0;
      o.CreatedAt = o.UpdatedAt = {};
      o.HostID = hostID;
      VYR_TRY(Insert(db_, o));
    }
    return {};
  }

  Database db_;
};

class SQLBackendPools final : public BackendPoolRepository {
 public:
  explicit SQLBackendPools(Database db) : db_(std::move(db)) {}

  errs::Error Create(BackendPool& pool) override {
    return db_.Transaction([&]() -> errs::Error {
      // The pool row goes in first because its new ID becomes the PoolID of every member.
      VYR_TRY(Insert(db_, pool));
      return insertMembers(pool);
    });
  }

  errs::Error Update(BackendPool& pool) override {
    // The work is done on a copy, so a failure leaves the caller's pool with its old member ids
    // and time stamps.
    BackendPool row = pool;
    auto err = db_.Transaction([&]() -> errs::Error {
      VYR_TRY(ExecCount(db_, "DELETE FROM \"backend_pool_members\" WHERE \"pool_id\" = ?", row.ID).error());
      // For a missing pool this returns ErrNotFound, and the rollback also restores the members
      // deleted just before.
      VYR_TRY(storage::Update(db_, row));
      return insertMembers(row);
    });
    if (!err.ok()) return err;
    pool = std::move(row);
    return {};
  }

  errs::Error Delete(std::uint64_t id) override {
    return db_.Transaction([&]() -> errs::Error {
      VYR_TRY(ExecCount(db_, "DELETE FROM \"backend_pool_members\" WHERE \"pool_id\" = ?", id).error());
      return DeleteByID(db_, "backend_pools", id);
    });
  }

  errs::Result<BackendPool> FindByID(std::uint64_t id) override {
    auto pool = FindOne<BackendPool>(db_, "WHERE \"id\" = ?", id);
    if (!pool) return pool;
    VYR_ASSIGN_OR_RETURN(auto members, FindMany<BackendPoolMember>(db_, "WHERE \"pool_id\" = ? ORDER BY \"name\"", id));
    pool->Members = std::move(members);
    return pool;
  }

  errs::Result<std::vector<BackendPool>> FindAll() override {
    auto pools = FindMany<BackendPool>(db_, "ORDER BY \"name\"");
    if (!pools) return pools;
    VYR_ASSIGN_OR_RETURN(auto members, FindMany<BackendPoolMember>(db_, "ORDER BY \"name\""));
    std::map<std::uint64_t, std::vector<BackendPoolMember>> byPool;
    for (auto& m : members) byPool[m.PoolID].push_back(std::move(m));
    // The lookup creates an empty list for a pool without members, so no separate check is needed.
    for (auto& p : *pools) p.Members = byPool[p.ID];
    return pools;
  }

  errs::Result<bool> ExistsByName(std::string_view name, std::uint64_t id) override {
    return detail::ExistsByName<BackendPool>(db_, name, id);
  }
  errs::Result<std::int64_t> CountHosts(std::uint64_t poolID) override {
    return detail::CountWhere(db_, "proxy_hosts", "pool_id", poolID);
  }
  errs::Result<std::map<std::uint64_t, std::int64_t>> CountHostsPerPool() override {
    // Hosts without a pool would otherwise form a group of their own. Pools that no host uses are
    // absent from the map, so a caller must read a missing key as 0.
    Query q(db_,
            "SELECT \"pool_id\", count(*) FROM \"proxy_hosts\" WHERE \"pool_id\" IS NOT NULL GROUP BY \"pool_id\"");
    std::map<std::uint64_t, std::int64_t> out;
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) return out;
      out[q.getUint(0)] = q.getInt(1);
    }
  }

 private:
  errs::Error insertMembers(BackendPool& pool) {
    for (auto& m : pool.Members) {
      // Members are always inserted as new rows, whatever id they carried before, and are tied to
      // this pool even if they were taken from another one.
      m.ID = 0;
      m.CreatedAt = m.UpdatedAt = {};
      m.PoolID = pool.ID;
      VYR_TRY(Insert(db_, m));
    }
    return {};
  }

  Database db_;
};

}  // namespace

// The implementing classes are local to this source, so callers can reach them only through the
// interface returned here.
std::unique_ptr<ProxyHostRepository> NewProxyHostRepository(Database db) {
  return std::make_unique<SQLProxyHosts>(std::move(db));
}
std::unique_ptr<BackendPoolRepository> NewBackendPoolRepository(Database db) {
  return std::make_unique<SQLBackendPools>(std::move(db));
}

}  // namespace vyr::storage::repositories
