/*
 * Implements the node, site and node-transaction repositories on SQL through one Database handle
 * per object. Whole-row saves go through Insert and Update, while the narrower saves pass
 * UpdateColumns a list of column names, so each writer touches just its own part of a row. Node
 * reads and edit saves also compute the version that callers later hold a save to. The edit saves
 * write and read back in one transaction, which is how the caller's object picks up what other
 * writers stored meanwhile. Callers get these classes only as interfaces, from the factory
 * functions at the end.
 */
#include "internal/storage/repositories/nodes.hpp"

#include "internal/storage/repositories/common.hpp"

namespace vyr::storage::repositories {

using domain::DNSNode;
using domain::NodeTransaction;
using domain::ProxyNode;
using domain::Site;

namespace {

// Serves both node kinds: N supplies the table through Meta(), Interface the methods to override.
// Where the kinds store different columns, if constexpr picks the list at compile time.
template <typename N, typename Interface>
class SQLNodes : public Interface {
 public:
  explicit SQLNodes(Database db) : db_(std::move(db)) {}

  // The insert runs before the body of versioned, so the version is computed from the node as the
  // write left it.
  errs::Error Create(N& node) override { return versioned(node, Insert(db_, node)); }
  errs::Error Update(N& node) override { return versioned(node, storage::Update(db_, node)); }
  errs::Error Delete(std::uint64_t id) override { return DeleteByID(db_, N::Meta().table, id); }
  errs::Result<N> FindByID(std::uint64_t id) override {
    VYR_ASSIGN_OR_RETURN(auto node, FindOne<N>(db_, "WHERE \"id\" = ?", id));
    node.Version = domain::EditVersion(node);
    return node;
  }
  errs::Result<std::vector<N>> FindAll() override {
    VYR_ASSIGN_OR_RETURN(auto nodes, FindMany<N>(db_, "ORDER BY \"name\""));
    for (auto& n : nodes) n.Version = domain::EditVersion(n);
    return nodes;
  }
  errs::Result<std::int64_t> CountBySite(std::uint64_t siteID) override {
    return detail::CountWhere(db_, N::Meta().table, "site_id", siteID);
  }
  // Leaves node.Version alone: the version covers operator columns, and none of those is written
  // here.
  errs::Error SaveStatus(N& node) override {
    if constexpr (std::is_same_v<N, ProxyNode>) {
      return UpdateColumns(db_, node,
                           {"status", "last_seen", "last_error", "service_version", "base_config_ok",
                            "base_config_hint"});
    } else {
      return UpdateColumns(db_, node,
                           {"status", "last_seen", "last_error", "service_version", "ttl_per_record",
                            "server_ttl_seconds"});
    }
  }
  // Last seen and service version keep their stored values, whatever node holds: a row with
  // version "3.0" still has it after the node stops answering.
  errs::Error SaveUnreachable(N& node) override { return UpdateColumns(db_, node, {"status", "last_error"}); }
  // The update comes first, so a deleted row ends the transaction with its error before node is
  // overwritten. Reading back inside the same transaction keeps another writer from slipping in
  // between.
  errs::Error SaveEdit(N& node) override {
    return db_.Transaction([&]() -> errs::Error {
      if constexpr (std::is_same_v<N, ProxyNode>) {
        VYR_TRY(UpdateColumns(db_, node,
                              {"site_id", "name", "type", "endpoint_url", "credentials", "tls_verify",
                               "advertised_ipv4", "advertised_ipv6", "public_ipv4", "public_ipv6",
                               "advertised_ipv4_secondary", "advertised_ipv6_secondary", "failover_disabled"}));
      } else {
        VYR_TRY(UpdateColumns(db_, node, {"site_id", "name", "type", "endpoint_url", "credentials", "tls_verify"}));
      }
      VYR_ASSIGN_OR_RETURN(N stored, FindOne<N>(db_, "WHERE \"id\" = ?", node.ID));
      // Must precede the assignment below, which would otherwise wipe the name.
      stored.Username = std::move(node.Username);  // no column: the caller's
      node = std::move(stored);
      node.Version = domain::EditVersion(node);
      return {};
    });
  }

 protected:
  // After a failed write the node keeps the version it came with.
  static errs::Error versioned(N& node, errs::Error written) {
    if (written.ok()) node.Version = domain::EditVersion(node);
    return written;
  }

  // Protected because SQLProxyNodes writes its own column sets through it.
  Database db_;
};

class SQLProxyNodes final : public SQLNodes<ProxyNode, ProxyNodeRepository> {
 public:
  using SQLNodes::SQLNodes;
  errs::Error SaveFailover(ProxyNode& node) override {
    return UpdateColumns(db_, node, {"failed_over_since", "healthy_since"});
  }
  // One update carries the switch and both stamps, so they change together. SaveEdit leaves
  // maintenance_mode out, so an edit from an older form cannot flip it back.
  errs::Error SaveMaintenance(ProxyNode& node) override {
    return UpdateColumns(db_, node, {"maintenance_mode", "failed_over_since", "healthy_since"});
  }
};

class SQLSites final : public SiteRepository {
 public:
  explicit SQLSites(Database db) : db_(std::move(db)) {}

  errs::Error Create(Site& site) override { return Insert(db_, site); }
  errs::Error Update(Site& site) override { return storage::Update(db_, site); }
  errs::Error SaveEdit(Site& site) override {
    return db_.Transaction([&]() -> errs::Error {
      VYR_TRY(UpdateColumns(db_, site,
                            {"name", "description", "failover_mode", "failover_threshold_seconds",
                             "grace_period_seconds", "emergency_site_id"}));
      // Unlike a node, a site has no computed version or unstored field to restore here, so the
      // row is read straight into it.
      VYR_ASSIGN_OR_RETURN(site, FindOne<Site>(db_, "WHERE \"id\" = ?", site.ID));
      return {};
    });
  }
  errs::Error Delete(std::uint64_t id) override { return DeleteByID(db_, "sites", id); }
  errs::Result<Site> FindByID(std::uint64_t id) override { return FindOne<Site>(db_, "WHERE \"id\" = ?", id); }
  errs::Result<std::vector<Site>> FindAll() override { return FindMany<Site>(db_, "ORDER BY \"name\""); }
  // The row with the given id does not count, so a site can keep its own name on an edit; 0
  // exempts none. The match is case-sensitive: "berlin" does not find "Berlin".
  errs::Result<bool> ExistsByName(std::string_view name, std::uint64_t id) override {
    return detail::ExistsByName<Site>(db_, name, id);
  }
  // Sites without nodes of a kind are absent from that map, so a missing key means zero. Two
  // proxies in site 1 and one DNS node in site 2 give {1: 2} and {2: 1}.
  errs::Result<std::pair<std::map<std::uint64_t, std::int64_t>, std::map<std::uint64_t, std::int64_t>>> CountNodes()
      override {
    VYR_ASSIGN_OR_RETURN(auto proxies, countPerSite("proxy_nodes"));
    VYR_ASSIGN_OR_RETURN(auto dns, countPerSite("dns_nodes"));
    return std::make_pair(std::move(proxies), std::move(dns));
  }
  errs::Error SaveFailover(Site& site) override {
    return UpdateColumns(db_, site, {"failover_active", "failover_since"});
  }

 private:
  // A table name cannot be a bound parameter, so it is joined into the SQL text; pass only fixed
  // names, as CountNodes does.
  errs::Result<std::map<std::uint64_t, std::int64_t>> countPerSite(std::string_view table) {
    Query q(db_, "SELECT \"site_id\", count(*) FROM \"" + std::string(table) + "\" GROUP BY \"site_id\"");
    std::map<std::uint64_t, std::int64_t> out;
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) return out;
      out[q.getUint(0)] = q.getInt(1);
    }
  }

  Database db_;
};

class SQLNodeTransactions final : public NodeTransactionRepository {
 public:
  explicit SQLNodeTransactions(Database db) : db_(std::move(db)) {}

  errs::Error Add(std::uint64_t nodeID, std::string_view transactionID) override {
    NodeTransaction t;
    t.NodeID = nodeID;
    t.TransactionID = std::string(transactionID);
    return Insert(db_, t);
  }
  errs::Error Remove(std::uint64_t nodeID, std::string_view transactionID) override {
    // The count of deleted rows is dropped and only the error passed on, so removing an unknown
    // transaction succeeds.
    return ExecCount(db_, "DELETE FROM \"node_transactions\" WHERE \"node_id\" = ? AND \"transaction_id\" = ?", nodeID,
                     transactionID)
        .error();
  }
  errs::Result<std::vector<std::string>> ForNode(std::uint64_t nodeID) override {
    // Ordering by row id gives the order of noting: "tx-2" noted before "tx-1" comes back first.
    VYR_ASSIGN_OR_RETURN(auto rows, FindMany<NodeTransaction>(db_, "WHERE \"node_id\" = ? ORDER BY \"id\"", nodeID));
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (auto& r : rows) ids.push_back(std::move(r.TransactionID));
    return ids;
  }
  // The notes serve a process killed while its transactions are open: they need to outlive the
  // process. One lost with the machine leaves a transaction the drift check's sweep of stale
  // transactions removes once the node's configuration moved on.
  errs::Error Change(const std::vector<NodeTransaction>& opened, const std::vector<NodeTransaction>& closed) override {
    // An error returned from the lambda rolls back everything, removals included. With tx-1 and
    // tx-2 noted, closing tx-1 and opening tx-3 and tx-4 leaves tx-2, tx-3, tx-4.
    return db_.Transaction(
        [&]() -> errs::Error {
          // Removals go first, so a transaction in both lists ends up noted.
          for (const auto& t : closed) VYR_TRY(Remove(t.NodeID, t.TransactionID));
          for (const auto& t : opened) {
            // A fresh row is needed because Insert fills in the record it is given, and `opened`
            // is const.
            NodeTransaction row{.NodeID = t.NodeID, .TransactionID = t.TransactionID};
            VYR_TRY(Insert(db_, row));
          }
          return {};
        },
        Durability::Process);
  }

 private:
  Database db_;
};

}  // namespace

std::unique_ptr<NodeTransactionRepository> NewNodeTransactionRepository(Database db) {
  return std::make_unique<SQLNodeTransactions>(std::move(db));
}

std::unique_ptr<ProxyNodeRepository> NewProxyNodeRepository(Database db) {
  return std::make_unique<SQLProxyNodes>(std::move(db));
}
// DNS nodes need no subclass: their interface adds nothing to the shared one.
std::unique_ptr<DNSNodeRepository> NewDNSNodeRepository(Database db) {
  return std::make_unique<SQLNodes<DNSNode, DNSNodeRepository>>(std::move(db));
}
std::unique_ptr<SiteRepository> NewSiteRepository(Database db) { return std::make_unique<SQLSites>(std::move(db)); }

}  // namespace vyr::storage::repositories
