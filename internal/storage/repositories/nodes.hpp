#pragma once
// Proxy and DNS nodes (one repository type for both kinds) and sites. The services' edits, the
// reconciler and the failover each save only the columns they own, so an operator's edit and a
// status save that come together both survive. Every update of a row that is gone gives
// ErrNotFound and never re-inserts it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::repositories {

namespace domain = core::domain;

template <typename N>
class NodeRepository {
 public:
  virtual ~NodeRepository() = default;
  virtual errs::Error Create(N& node) = 0;
  virtual errs::Error Update(N& node) = 0;
  // An operator's edit: the columns its version covers (site, name, type, endpoint,
  // credentials, TLS check; for proxy nodes the addresses and the failover switch). `node`
  // becomes the stored row, with the status a cycle saved meanwhile.
  virtual errs::Error SaveEdit(N& node) = 0;
  // The row only; the node's managed objects are removed by the caller.
  virtual errs::Error Delete(std::uint64_t id) = 0;
  virtual errs::Result<N> FindByID(std::uint64_t id) = 0;
  // Ordered by name.
  virtual errs::Result<std::vector<N>> FindAll() = 0;
  virtual errs::Result<std::int64_t> CountBySite(std::uint64_t siteID) = 0;
  // The reconciler's cycle result: status, last seen, last error, service version, and the
  // probe findings of the kind (base-configuration flag and hint; TTL per record and server TTL).
  virtual errs::Error SaveStatus(N& node) = 0;
  // Status and last error alone (the node did not answer).
  virtual errs::Error SaveUnreachable(N& node) = 0;
};

class ProxyNodeRepository : public NodeRepository<domain::ProxyNode> {
 public:
  // The failover's stamps: failed-over since and healthy since.
  virtual errs::Error SaveFailover(domain::ProxyNode& node) = 0;
  // The operator's maintenance switch with the stamps it sets.
  virtual errs::Error SaveMaintenance(domain::ProxyNode& node) = 0;
};

using DNSNodeRepository = NodeRepository<domain::DNSNode>;

class SiteRepository {
 public:
  virtual ~SiteRepository() = default;
  virtual errs::Error Create(domain::Site& site) = 0;
  virtual errs::Error Update(domain::Site& site) = 0;
  // An operator's edit: name, description and the failover settings. `site` becomes the
  // stored row, with the failover flag and its time as the evaluation saved them meanwhile.
  virtual errs::Error SaveEdit(domain::Site& site) = 0;
  virtual errs::Error Delete(std::uint64_t id) = 0;
  virtual errs::Result<domain::Site> FindByID(std::uint64_t id) = 0;
  // Ordered by name.
  virtual errs::Result<std::vector<domain::Site>> FindAll() = 0;
  virtual errs::Result<bool> ExistsByName(std::string_view name, std::uint64_t id) = 0;
  // Site id to the number of proxy nodes, and to the number of DNS nodes.
  virtual errs::Result<std::pair<std::map<std::uint64_t, std::int64_t>, std::map<std::uint64_t, std::int64_t>>>
  CountNodes() = 0;
  // The failover flag and its time stamp alone.
  virtual errs::Error SaveFailover(domain::Site& site) = 0;
};

// The configuration transactions VYR opened on proxy nodes and has not closed yet.
class NodeTransactionRepository {
 public:
  virtual ~NodeTransactionRepository() = default;
  virtual errs::Error Add(std::uint64_t nodeID, std::string_view transactionID) = 0;
  // A transaction not noted is no error.
  virtual errs::Error Remove(std::uint64_t nodeID, std::string_view transactionID) = 0;
  // In the order they were noted.
  virtual errs::Result<std::vector<std::string>> ForNode(std::uint64_t nodeID) = 0;
  // Removes the `closed` and adds the `opened` (in their order) in one write transaction: all
  // of them or none.
  virtual errs::Error Change(const std::vector<domain::NodeTransaction>& opened,
                             const std::vector<domain::NodeTransaction>& closed) = 0;
};

std::unique_ptr<ProxyNodeRepository> NewProxyNodeRepository(Database db);
std::unique_ptr<NodeTransactionRepository> NewNodeTransactionRepository(Database db);
std::unique_ptr<DNSNodeRepository> NewDNSNodeRepository(Database db);
std::unique_ptr<SiteRepository> NewSiteRepository(Database db);

}  // namespace vyr::storage::repositories
