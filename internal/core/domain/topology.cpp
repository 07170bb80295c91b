/*
 * Builds the table and JSON descriptions of sites, nodes, managed objects, events and node
 * transactions, and computes the digest that versions a node's editable settings. Each Meta()
 * fills a function-local static on its first call and hands out the same object from then on. Both
 * node kinds start from NodeFields and both EditVersion overloads from EditedBase, so a shared
 * column or digest input is changed in one place for the two.
 */
#include "internal/core/domain/topology.hpp"

#include <fmt/format.h>

#include <string_view>

#include "internal/core/domain/json.hpp"

namespace vyr::core::domain {

const RecordDesc& Site::Meta() {
  // A modifier such as def() acts on the field added last, so each default must directly follow
  // its column. The struct's own members start empty or at 0; 30 and 300 exist only as column
  // defaults.
  static const RecordDesc d = Describe<Site>("Site", "sites")
                                  .base()
                                  .col<&Site::Name>("name", NotNull | Unique)
                                  .col<&Site::Description>("description")
                                  .col<&Site::FailoverMode>("failover_mode")
                                  .def("active_active")
                                  .col<&Site::FailoverThresholdSeconds>("failover_threshold_seconds")
                                  .def("30")
                                  .col<&Site::GracePeriodSeconds>("grace_period_seconds")
                                  .def("300")
                                  .col<&Site::EmergencySiteID>("emergency_site_id")
                                  .col<&Site::FailoverActive>("failover_active")
                                  .col<&Site::FailoverSince>("failover_since")
                                  .done();
  return d;
}

namespace {

// Starts a node description with the NodeBase fields and returns the unfinished builder, so the
// caller can append its own columns before done(). The shared fields therefore come first in both
// tables and JSON objects.
template <typename N>
Describe<N> NodeFields(std::string_view name, std::string_view table) {
  Describe<N> d(name, table);
  // Credentials have a column but, through Never, no JSON name; Username and Version are the
  // reverse, with a JSON name and no column. The status default may be passed as data() because
  // the view covers a whole string literal, which ends in a null byte and lives as long as the
  // program.
  d.base()
      .template col<&N::SiteID>("site_id", NotNull | Index)
      .template col<&N::Name>("name", NotNull)
      .template col<&N::Type>("type", NotNull)
      .template col<&N::EndpointURL>("endpoint_url", NotNull)
      .template col<&N::Credentials>("credentials", NotNull | Never | Secret | Sealed)
      .template mem<&N::Username>("username")
      .template col<&N::TLSVerify>("tls_verify")
      .template col<&N::Status>("status")
      .def(kStatusUnknown.data())
      .template col<&N::LastSeen>("last_seen")
      .template col<&N::LastError>("last_error")
      .template col<&N::ServiceVersion>("service_version")
      .template mem<&N::Version>("version");
  return d;
}

// FNV-1a over length-prefixed texts: a change of any of them changes the digest.
class Digest {
 public:
  // The length prefix keeps neighbouring texts apart: "ab" then "c" is mixed as "2:ab1:c", while
  // "a" then "bc" gives "1:a2:bc". An empty text still contributes "0:".
  Digest& add(std::string_view text) {
    mix(std::to_string(text.size()));
    mix(":");
    mix(text);
    return *this;
  }
  Digest& add(std::uint64_t n) { return add(std::to_string(n)); }
  // The explicit string_view is needed: a bare const char* converts to bool in preference to
  // string_view, so this overload would call itself without end.
  Digest& add(bool b) { return add(std::string_view(b ? "1" : "0")); }
  // Zero-padded to 16 digits, so the text has the same length for every hash value.
  std::string hex() const { return fmt::format("{:016x}", h_); }

 private:
  void mix(std::string_view s) {
    // Bytes are taken as unsigned char, since a negative char would be sign-extended and flip the
    // upper bits in the XOR. The product wraps modulo 2^64, which is well defined for unsigned
    // types.
    for (unsigned char c : s) h_ = (h_ ^ c) * 1099511628211ULL;
  }
  std::uint64_t h_ = 14695981039346656037ULL;
};

// Returns the digest still open, so that the proxy overload can add its own fields. The order of
// the calls is part of the result: moving, adding or dropping one changes the version of unchanged
// nodes too. Credentials go in as the sealed text the record holds, not as their opened content.
Digest EditedBase(const NodeBase& n) {
  Digest d;
  d.add(n.SiteID).add(n.Name).add(n.Type).add(n.EndpointURL).add(n.Credentials).add(n.TLSVerify);
  return d;
}

}  // namespace

const RecordDesc& ProxyNode::Meta() {
  static const RecordDesc d = NodeFields<ProxyNode>("ProxyNode", "proxy_nodes")
                                  .col<&ProxyNode::AdvertisedIPv4>("advertised_ipv4")
                                  .col<&ProxyNode::AdvertisedIPv6>("advertised_ipv6")
                                  .col<&ProxyNode::PublicIPv4>("public_ipv4")
                                  .col<&ProxyNode::PublicIPv6>("public_ipv6")
                                  .col<&ProxyNode::AdvertisedIPv4Secondary>("advertised_ipv4_secondary")
                                  .col<&ProxyNode::AdvertisedIPv6Secondary>("advertised_ipv6_secondary")
                                  .col<&ProxyNode::MaintenanceMode>("maintenance_mode")
                                  .col<&ProxyNode::FailoverDisabled>("failover_disabled")
                                  .col<&ProxyNode::FailedOverSince>("failed_over_since")
                                  .col<&ProxyNode::HealthySince>("healthy_since")
                                  .col<&ProxyNode::BaseConfigOK>("base_config_ok")
                                  .col<&ProxyNode::BaseConfigHint>("base_config_hint")
                                  .done();
  return d;
}

const RecordDesc& DNSNode::Meta() {
  static const RecordDesc d = NodeFields<DNSNode>("DNSNode", "dns_nodes")
                                  .col<&DNSNode::TTLPerRecord>("ttl_per_record")
                                  .col<&DNSNode::ServerTTLSeconds>("server_ttl_seconds")
                                  .done();
  return d;
}

// A row is identified by node kind, node id, kind and key together, which the first index keeps
// unique; proxy and DNS nodes have separate tables, so a node id alone could mean either. For the
// partial index, a FAILED row that is not deleting is included, as is a PENDING one with 2
// attempts, but a PENDING row with 0 attempts and no error is not.
const RecordDesc& ManagedObject::Meta() {
  static const RecordDesc d =
      Describe<ManagedObject>("ManagedObject", "managed_objects")
          .base()
          .col<&ManagedObject::NodeKind>("node_kind", NotNull)
          .col<&ManagedObject::NodeID>("node_id", NotNull)
          .col<&ManagedObject::Kind>("kind", NotNull)
          .col<&ManagedObject::Key>("key", NotNull)
          .col<&ManagedObject::Payload>("payload")
          .col<&ManagedObject::RemoteID>("remote_id")
          .col<&ManagedObject::State>("state")
          .def("PENDING")
          .col<&ManagedObject::Deleting>("deleting")
          .col<&ManagedObject::Adopted>("adopted")
          .col<&ManagedObject::Attempts>("attempts")
          .col<&ManagedObject::LastError>("last_error")
          .col<&ManagedObject::LastSyncedAt>("last_synced_at")
          .col<&ManagedObject::SourceKind>("source_kind")
          .col<&ManagedObject::SourceID>("source_id")
          .index("idx_managed_object", {"node_kind", "node_id", "kind", "key"}, true)
          // Counts per state and node come from the index alone, and the
          // sync listing reads its rows in the index's order, without a sort.
          .index("idx_managed_objects_state", {"state", "node_kind", "node_id", "kind", "key"}, false)
          // The services view's worst state per host and node, likewise: the
          // rows a host produced, in host and node order, with their kind and key.
          .index("idx_managed_objects_source",
                 {"source_kind", "source_id", "node_kind", "node_id", "state", "kind", "key"}, false)
          // The few rows a plan rewrites although their object did not
          // change: a plan about a few hosts visits them without a scan.
          .index("idx_managed_objects_unsettled", {"node_kind", "node_id", "kind", "key"}, false, kUnsettledObjects)
          .done();
  return d;
}

const RecordDesc& Event::Meta() {
  // Event has no UpdatedAt member, hence base(false). Site and node ids are indexed but may be
  // null, for events that carry neither.
  static const RecordDesc d = Describe<Event>("Event", "events")
                                  .base(false)
                                  .col<&Event::Type>("type", NotNull | Index)
                                  .col<&Event::SiteID>("site_id", Index)
                                  .col<&Event::NodeID>("node_id", Index)
                                  .col<&Event::NodeKind>("node_kind")
                                  .col<&Event::Message>("message", NotNull)
                                  .col<&Event::Confirmed>("confirmed")
                                  .col<&Event::Alerted>("alerted", Index)
                                  .done();
  return d;
}

const RecordDesc& NodeTransaction::Meta() {
  // ref() must stay right behind node_id, because it too modifies the field added last. With
  // CASCADE, deleting a proxy node also deletes its transaction rows.
  static const RecordDesc d = Describe<NodeTransaction>("NodeTransaction", "node_transactions")
                                  .base(false)
                                  .col<&NodeTransaction::NodeID>("node_id", NotNull | Index)
                                  .ref("proxy_nodes", "CASCADE")
                                  .col<&NodeTransaction::TransactionID>("transaction_id", NotNull)
                                  .done();
  return d;
}

// Extends the shared digest with the proxy node's addresses and failover switch. MaintenanceMode
// is not among the inputs, so toggling it leaves the version as it was.
std::string EditVersion(const ProxyNode& n) {
  Digest d = EditedBase(n);
  d.add(n.AdvertisedIPv4).add(n.AdvertisedIPv6).add(n.PublicIPv4).add(n.PublicIPv6);
  d.add(n.AdvertisedIPv4Secondary).add(n.AdvertisedIPv6Secondary).add(n.FailoverDisabled);
  return d.hex();
}

// TTLPerRecord and ServerTTLSeconds do not enter the digest; a change to them alone keeps the
// version.
std::string EditVersion(const DNSNode& n) { return EditedBase(n).hex(); }

}  // namespace vyr::core::domain
