#pragma once
// The live DNS-record view: every record every DNS node holds, VYR's own and foreign ones,
// read from the nodes at the time of the request. Nodes that cannot be asked are listed
// beside the records instead of failing the view.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/services/node_access.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::services {

struct DNSRecordView {
  std::uint64_t NodeID = 0;
  std::string NodeName;
  std::string SiteName;  // empty when the site is gone
  std::string Name;
  std::string Type;
  std::string Value;
  std::int64_t TTLSeconds = 0;  // the record's own TTL, or the node's when it keeps none per record
  bool Managed = false;         // VYR's own record
  bool TTLEffective = false;    // the node keeps a TTL per record
};

struct DNSNodeError {
  std::uint64_t NodeID = 0;
  std::string NodeName;
  std::string Error;  // the stored form: an encoded message, or the plain text
};

struct DNSRecordResponse {
  std::vector<DNSRecordView> Records;  // by name, then node name
  std::vector<DNSNodeError> Errors;    // in node order
};
// {"records":[…],"errors":[…]}
std::string ToJSON(const DNSRecordResponse& response);

class DNSRecordService {
 public:
  DNSRecordService(storage::repositories::DNSNodeRepository& nodes, storage::repositories::SiteRepository& sites,
                   storage::repositories::ManagedObjectRepository& objects, crypto::Box box,
                   DriverFactories factories = DriverFactories::Standard());

  // The nodes are asked one after another within `ctx`; only database reads fail the view.
  errs::Result<DNSRecordResponse> List(const lifecycle::Context& ctx);

 private:
  storage::repositories::DNSNodeRepository& nodes_;
  storage::repositories::SiteRepository& sites_;
  storage::repositories::ManagedObjectRepository& objects_;
  crypto::Box box_;
  DriverFactories factories_;
};

}  // namespace vyr::core::services
