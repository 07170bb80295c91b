#pragma once
// Records of where VYR publishes and what it wants there: sites, proxy and DNS nodes, the
// managed objects of the work queue, and events.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/domain/record.hpp"

namespace vyr::core::domain {

struct Site {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string Description;
  std::string FailoverMode;
  std::int64_t FailoverThresholdSeconds = 0;
  std::int64_t GracePeriodSeconds = 0;
  std::optional<std::uint64_t> EmergencySiteID;
  bool FailoverActive = false;
  std::optional<Time> FailoverSince;

  static const RecordDesc& Meta();
};

// The fields proxy and DNS nodes share; flattened into both tables and JSON objects.
struct NodeBase {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::uint64_t SiteID = 0;
  std::string Name;
  std::string Type;
  std::string EndpointURL;
  std::string Credentials;  // sealed
  std::string Username;     // no column: filled from the credentials for display
  bool TLSVerify = false;
  std::string Status;
  std::optional<Time> LastSeen;
  std::string LastError;
  std::string ServiceVersion;
  // No column: what the operator's edits have made of the node, as a digest (EditVersion).
  // The reconciler's status saves leave it, so a form's save can name the version it loaded.
  std::string Version;

  NodeBase& Base() { return *this; }
  const NodeBase& Base() const { return *this; }
};

struct ProxyNode : NodeBase {
  std::string AdvertisedIPv4;
  std::string AdvertisedIPv6;
  std::string PublicIPv4;
  std::string PublicIPv6;
  std::string AdvertisedIPv4Secondary;
  std::string AdvertisedIPv6Secondary;
  bool MaintenanceMode = false;
  bool FailoverDisabled = false;
  std::optional<Time> FailedOverSince;
  std::optional<Time> HealthySince;
  bool BaseConfigOK = false;
  std::string BaseConfigHint;

  static const RecordDesc& Meta();
};

struct DNSNode : NodeBase {
  bool TTLPerRecord = false;
  std::int64_t ServerTTLSeconds = 0;

  static const RecordDesc& Meta();
};

// A digest of the columns an operator's edit writes (site, name, type, endpoint, credentials,
// TLS check and, for proxy nodes, the addresses and the failover switch); status, probe
// findings and failover stamps are left out.
std::string EditVersion(const ProxyNode& node);
std::string EditVersion(const DNSNode& node);

// A node's status.
inline constexpr std::string_view kStatusUnknown = "UNKNOWN";
inline constexpr std::string_view kStatusHealthy = "HEALTHY";
inline constexpr std::string_view kStatusSyncPending = "SYNC_PENDING";
inline constexpr std::string_view kStatusDegraded = "DEGRADED";
inline constexpr std::string_view kStatusUnreachable = "UNREACHABLE";

// A managed object's state.
inline constexpr std::string_view kStatePending = "PENDING";
inline constexpr std::string_view kStateSynced = "SYNCED";
inline constexpr std::string_view kStateFailed = "FAILED";
inline constexpr std::string_view kStateConflict = "CONFLICT";
inline constexpr std::string_view kStateDrift = "DRIFT";

// The rows a plan rewrites even when their desired object stayed as it was: neither SYNCED
// nor a fresh PENDING, and not deleting (a deleting row changes only when its kind and key are
// wanted again, which only a changed desired object makes them). The condition of their
// partial index, and the same text in every query that wants that index.
inline constexpr std::string_view kUnsettledObjects =
    "(\"deleting\" = 0 AND (\"state\" NOT IN ('SYNCED', 'PENDING') OR \"attempts\" <> 0 OR \"last_error\" <> ''))";

struct ManagedObject {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string NodeKind;
  std::uint64_t NodeID = 0;
  std::string Kind;
  std::string Key;
  std::string Payload;
  std::string RemoteID;
  std::string State;
  bool Deleting = false;
  bool Adopted = false;
  std::int64_t Attempts = 0;
  std::string LastError;
  std::optional<Time> LastSyncedAt;
  std::string SourceKind;
  std::uint64_t SourceID = 0;

  // The states the reconciler applies.
  bool Pending() const { return State == kStatePending || State == kStateFailed; }
  bool Waiting() const { return Pending() || State == kStateConflict; }

  static const RecordDesc& Meta();
};

struct Event {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  std::string Type;
  std::optional<std::uint64_t> SiteID;
  std::optional<std::uint64_t> NodeID;
  std::string NodeKind;
  std::string Message;
  bool Confirmed = false;
  bool Alerted = false;

  static const RecordDesc& Meta();
};

// A configuration transaction VYR opened on a proxy node and has not yet committed or removed:
// noted before its first use, so that one a killed process left open is removed at the next
// cycle, while other writers' transactions are never touched.
struct NodeTransaction {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  std::uint64_t NodeID = 0;
  std::string TransactionID;

  static const RecordDesc& Meta();
};

}  // namespace vyr::core::domain
