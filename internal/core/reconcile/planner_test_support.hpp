/*
 * Prepares stored input for planner runs in two layers. The free functions fill a record with
 * defaults and touch no database; the matching builders of `World` call them, store the result
 * through a repository and return the record as it stands after `Create`. A test stores what it
 * needs, hands `deps()` to a planner, then looks at the managed rows through `rows` or marks them
 * with `markAllSynced` before another run. A failing step ends the process through `Must`, so
 * builders report no errors. `deps()` gives out raw pointers into the `World`, which therefore has
 * to outlive their user.
 */
#pragma once
// A planner over a fresh in-memory database with real repositories, and small builders of the
// records it plans from; shared by the planner tests and the planner benchmark.

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/reconcile/planner.hpp"
#include "internal/crypto/box.hpp"
#include "internal/drivers/factory.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace vyr::core::reconcile::testing {

namespace domain = core::domain;

// The records the builders of `World` store, for tests that store them themselves.

inline domain::ProxyNode ProxyRecord(const std::string& name, std::uint64_t siteID, const std::string& v4 = "",
                                     const std::string& v6 = "") {
  domain::ProxyNode n;
  n.Name = name;
  n.SiteID = siteID;
  n.Type = std::string(drivers::kTypeHAProxy);
  n.EndpointURL = "http://" + name;
  n.AdvertisedIPv4 = v4;
  n.AdvertisedIPv6 = v6;
  return n;
}

inline domain::DNSNode DNSRecord(const std::string& name, std::uint64_t siteID) {
  domain::DNSNode n;
  n.Name = name;
  n.SiteID = siteID;
  n.Type = std::string(drivers::kTypeAdGuard);
  n.EndpointURL = "http://" + name;
  return n;
}

inline domain::BackendPool PoolRecord(const std::string& name, std::vector<domain::BackendPoolMember> members = {}) {
  domain::BackendPool p;
  p.Name = name;
  p.Balance = "roundrobin";
  p.BackendProtocol = "http";
  p.Members = std::move(members);
  return p;
}

// An enabled host with its own target on all sites.
inline domain::ProxyHost HostRecord(const std::string& name) {
  domain::ProxyHost h;
  h.Hostname = name;
  h.Protocol = "http";
  h.Enabled = true;
  h.AllSites = true;
  h.TargetAddress = "10.0.0.10";
  h.TargetPort = 8080;
  h.BackendProtocol = "http";
  h.HTTP2 = true;
  h.DNSEnabled = true;
  h.DNSTTLSeconds = 300;
  // The empty lists go through the setters too, so the record holds the setters' own form of an
  // empty list instead of the field defaults.
  h.SetAliasList(std::vector<std::string>{});
  h.SetHeaderList(std::vector<domain::HostHeader>{});
  h.SetPathList(std::vector<domain::PathRule>{});
  return h;
}

inline domain::ErrorProfile ErrorProfileRecord(const std::string& name, bool standard,
                                               const std::map<std::string, std::string>& pages = {}) {
  domain::ErrorProfile p;
  p.Name = name;
  p.Standard = standard;
  p.SetPages(pages);
  return p;
}

// Users as (name, password), their passwords sealed by `box` as the IP-group service stores them.
inline domain::IPGroup IPGroupRecord(const std::string& name, const std::string& cidrs, const std::string& mode,
                                     const std::vector<std::pair<std::string, std::string>>& users,
                                     const crypto::Box& box) {
  domain::IPGroup g;
  g.Name = name;
  g.CIDRs = cidrs;
  g.AuthMode = mode;
  // The JSON array is put together by hand: no users gives "[]", and two users give two objects
  // with one comma between them. User names are inserted as they are, so pass plain ones that need
  // no JSON escaping.
  std::string list = "[";
  for (const auto& [user, password] : users) {
    auto sealed = box.Seal(password);
    if (!sealed) std::abort();
    // Beyond the opening bracket, a length above 1 means an entry is already there and a separator
    // is due.
    if (list.size() > 1) list += ",";
    list += "{\"username\":\"" + user + "\",\"password\":\"" + *sealed + "\"}";
  }
  g.BasicAuthUsers = list + "]";
  return g;
}

struct World {
  // Declared first because members are initialised in declaration order and every repository below
  // is built from it. Destruction runs in reverse, so the repository pointers are released before
  // the database goes.
  storage::Database db;
  std::shared_ptr<repos::ProxyHostRepository> hosts;
  std::shared_ptr<repos::BackendPoolRepository> pools;
  std::shared_ptr<repos::ProxyNodeRepository> proxyNodes;
  std::shared_ptr<repos::DNSNodeRepository> dnsNodes;
  std::shared_ptr<repos::SiteRepository> sites;
  std::shared_ptr<repos::ManagedObjectRepository> objects;
  std::shared_ptr<repos::CertificateRepository> certificates;
  std::shared_ptr<repos::IPGroupRepository> ipGroups;
  std::shared_ptr<repos::ErrorProfileRepository> errorProfiles;
  std::shared_ptr<repos::RecordVersionRepository> versions;
  // The key is `kKeySize` copies of one character, hence identical in each `World`: what one
  // seals, another can open, for instance when both use the same database file.
  crypto::Box box;

  // `path`: ":memory:" or a database file.
  explicit World(const std::string& path = ":memory:")
      : db(storage::testing::OpenMigrated(path)),
        hosts(repos::NewProxyHostRepository(db)),
        pools(repos::NewBackendPoolRepository(db)),
        proxyNodes(repos::NewProxyNodeRepository(db)),
        dnsNodes(repos::NewDNSNodeRepository(db)),
        sites(repos::NewSiteRepository(db)),
        objects(repos::NewManagedObjectRepository(db)),
        certificates(repos::NewCertificateRepository(db)),
        ipGroups(repos::NewIPGroupRepository(db)),
        errorProfiles(repos::NewErrorProfileRepository(db)),
        versions(repos::NewRecordVersionRepository(db)),
        box(Must(crypto::NewBox(std::string(crypto::kKeySize, 'k')))) {}

  PlannerDeps deps() const {
    // Filled by position, so the order has to follow the fields of `PlannerDeps`, not the members
    // above: here `objects` comes before `sites`. Each call also makes a new watch on the shared
    // input tables. The pointers stay owned by this `World`, so keep it in place while they are in
    // use.
    return {hosts.get(),
            pools.get(),
            proxyNodes.get(),
            dnsNodes.get(),
            objects.get(),
            sites.get(),
            certificates.get(),
            ipGroups.get(),
            errorProfiles.get(),
            &box,
            db.Watch(SharedInputTables()),
            versions.get()};
  }

  // Returns by value, moved out of the parameter, so a loop can run directly over `Must(...)`
  // without the list dying with the temporary result. Aborting works outside a test framework and,
  // unlike `assert`, also in builds with `NDEBUG`.
  template <typename T>
  static T Must(errs::Result<T> r) {
    if (!r) std::abort();
    return std::move(*r);
  }
  static void Must(const errs::Error& err) {
    if (!err.ok()) std::abort();
  }

  // `emergency` stays unset unless given.
  domain::Site site(const std::string& name, const std::string& mode = "active_active",
                    std::optional<std::uint64_t> emergency = std::nullopt) {
    domain::Site s;
    s.Name = name;
    s.FailoverMode = mode;
    s.EmergencySiteID = emergency;
    Must(sites->Create(s));
    return s;
  }

  // `siteID` is stored as passed, with no check here that such a site exists.
  domain::ProxyNode proxy(const std::string& name, std::uint64_t siteID, const std::string& v4 = "",
                          const std::string& v6 = "") {
    domain::ProxyNode n = ProxyRecord(name, siteID, v4, v6);
    Must(proxyNodes->Create(n));
    return n;
  }

  domain::DNSNode dns(const std::string& name, std::uint64_t siteID) {
    domain::DNSNode n = DNSRecord(name, siteID);
    Must(dnsNodes->Create(n));
    return n;
  }

  domain::BackendPool pool(const std::string& name, std::vector<domain::BackendPoolMember> members = {}) {
    domain::BackendPool p = PoolRecord(name, std::move(members));
    Must(pools->Create(p));
    return p;
  }

  // A `HostRecord`; `edit` adjusts it before it is stored.
  template <typename Edit>
  domain::ProxyHost host(const std::string& name, Edit edit) {
    domain::ProxyHost h = HostRecord(name);
    edit(h);
    Must(hosts->Create(h));
    return h;
  }
  domain::ProxyHost host(const std::string& name) {
    return host(name, [](domain::ProxyHost&) {});
  }

  // Users as (name, password); passwords are sealed as the IP-group service stores them.
  domain::IPGroup ipGroup(const std::string& name, const std::string& cidrs, const std::string& mode = "ip_only",
                          const std::vector<std::pair<std::string, std::string>>& users = {}) {
    // Sealed with the same box that `deps()` passes on, so the planner is given the key that opens
    // these passwords.
    domain::IPGroup g = IPGroupRecord(name, cidrs, mode, users, box);
    Must(ipGroups->Create(g));
    return g;
  }

  domain::ErrorProfile errorProfile(const std::string& name, bool standard,
                                    const std::map<std::string, std::string>& pages = {}) {
    domain::ErrorProfile p = ErrorProfileRecord(name, standard, pages);
    Must(errorProfiles->Create(p));
    return p;
  }

  // The rows of one node as "kind/key" → row.
  std::map<std::string, domain::ManagedObject> rows(std::string_view nodeKind, std::uint64_t nodeID) const {
    std::map<std::string, domain::ManagedObject> out;
    // A row of kind "a" and key "b" lands under "a/b"; if two rows shared both, the later one
    // would replace the earlier.
    for (auto& r : Must(objects->ForNode(nodeKind, nodeID))) out[r.Kind + "/" + r.Key] = r;
    return out;
  }

  // Every row applied, as the reconciler records it.
  void markAllSynced() {
    // The list is fetched once, before the first `Done`, and the first failure aborts with the
    // earlier rows already marked.
    for (auto& r : Must(objects->All())) Must(objects->Done(r));
  }
};

}  // namespace vyr::core::reconcile::testing
