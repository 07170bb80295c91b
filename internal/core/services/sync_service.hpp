#pragma once
// The synchronisation view: every managed object with the names of its node and site, the
// counts per state, and the operator's two actions on one object (retry, take over).
//
// The view never hands out secrets that a payload carries for the node (the basic-auth
// tokens of IP groups): operators who may read the sync page may not read passwords.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::json {
class Writer;
}

namespace vyr::core::services {

struct SyncView {
  domain::ManagedObject Object;  // its payload with every secret masked
  std::string NodeName;          // empty: the node is gone
  std::string SiteName;          // the node's site; empty when either is gone

  bool Pending() const { return Object.Pending(); }
  bool Waiting() const { return Object.Waiting(); }
};
// The object's JSON with `node_name` and `site_name` after its own members.
std::string ToJSON(const SyncView& view);
void WriteJSON(json::Writer& w, const SyncView& view);

struct SyncSummary {
  std::int64_t Pending = 0;   // PENDING
  std::int64_t Error = 0;     // FAILED
  std::int64_t Drift = 0;     // DRIFT
  std::int64_t Conflict = 0;  // CONFLICT
  std::int64_t Synced = 0;    // SYNCED
};
// {"pending","errors","drift","conflicts","synced"}
std::string ToJSON(const SyncSummary& summary);

// Per proxy host and site, the state the services view shows: "error" when any of the host's
// own objects there is FAILED, DRIFT or CONFLICT, else "pending" when any is PENDING, else
// "synced". `Site` is the site's name, else the node's name, else empty.
struct HostSiteState {
  std::uint64_t HostID = 0;
  std::string Site;
  std::string State;
};
// {"host_id","site","state"}
void WriteJSON(json::Writer& w, const HostSiteState& s);

// The node and site names of every node, to name the objects of a listing.
class SyncNames {
 public:
  struct Names {
    std::string node, site;
  };
  void Add(std::string_view nodeKind, std::uint64_t nodeID, Names names);
  // Null when the node is not known.
  const Names* Find(std::string_view nodeKind, std::uint64_t nodeID) const;

 private:
  std::map<std::pair<std::string, std::uint64_t>, Names> names_;
};

// The payload as the view shows it: each basic-auth token keeps its group name, its
// credential is replaced by "***". Text that is no JSON object is shown unchanged.
std::string MaskPayloadSecrets(std::string_view payload);

// The size of the pieces a listing is handed out in.
inline constexpr std::size_t kSyncListPieceBytes = 64 * 1024;

// One page of a listing: the objects after the first `offset`, at most `limit` of them;
// without `payloads` each view leaves out its `payload` member (the console shows none).
struct SyncPage {
  std::size_t offset = 0;
  std::optional<std::size_t> limit;
  bool payloads = true;
};

class SyncService {
 public:
  SyncService(storage::repositories::ManagedObjectRepository& objects,
              storage::repositories::ProxyNodeRepository& proxies, storage::repositories::DNSNodeRepository& dns,
              storage::repositories::SiteRepository& sites);

  // In the repository's order (state, node kind, node id, kind, key).
  errs::Result<std::vector<SyncView>> List();
  // The names a listing shows beside each object; small (one entry per node).
  errs::Result<SyncNames> Names();
  // The JSON list of the views `filter` selects, the same bytes as the views of `List`
  // written as one list, handed to `write` in pieces of about `pieceBytes` while the objects
  // are read, so that the list is never held whole. `write` returning false (the client is
  // gone) ends the listing with an error. `page` narrows the list to one page.
  errs::Error WriteList(const storage::repositories::ObjectFilter& filter, const SyncNames& names,
                        const std::function<bool(std::string_view piece)>& write,
                        std::size_t pieceBytes = kSyncListPieceBytes, SyncPage page = {});
  // All counts 0 with the error when the objects cannot be read.
  errs::Result<SyncSummary> Summary();
  // What the services view's Sites column shows, by host id, then site.
  errs::Result<std::vector<HostSiteState>> HostSites();
  // PENDING with the last error cleared; no object with that id is no error.
  errs::Error Retry(std::uint64_t id);
  // A CONFLICT object becomes PENDING and adopted; any other (or none) is the not-found error.
  errs::Error Approve(std::uint64_t id);

 private:
  storage::repositories::ManagedObjectRepository& objects_;
  storage::repositories::ProxyNodeRepository& proxies_;
  storage::repositories::DNSNodeRepository& dns_;
  storage::repositories::SiteRepository& sites_;
};

}  // namespace vyr::core::services
