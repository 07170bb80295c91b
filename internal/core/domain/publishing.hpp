#pragma once
// Records of what VYR publishes: proxy hosts with their overrides, backend pools and members,
// IP groups, and the performance, security and error-page profiles.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/certificates.hpp"
#include "internal/core/domain/host_settings.hpp"
#include "internal/core/domain/record.hpp"
#include "internal/core/domain/topology.hpp"

namespace vyr::core::domain {

// A proxy host's pinned backend certificate, flattened into the host.
struct PinnedCertificate {
  std::string PEM;
  std::string CN;
  std::string Issuer;
  std::string SerialNumber;
  std::optional<Time> ValidUntil;
  std::optional<Time> FetchedAt;

  PinnedCertificate& Pinned() { return *this; }
  const PinnedCertificate& Pinned() const { return *this; }
};

struct HostHeader {
  std::string Direction;
  std::string Name;
  std::string Value;

  static const RecordDesc& Meta();
};

struct PathRule {
  std::string Match;
  std::string Path;
  std::string Action;
  std::int64_t Status = 0;
  std::optional<std::uint64_t> IPGroupID;
  std::string Location;

  static const RecordDesc& Meta();
};

struct ProxyHostOverride {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::uint64_t HostID = 0;
  std::uint64_t SiteID = 0;
  std::string IPv4;
  std::string IPv6;

  static const RecordDesc& Meta();
};

// One alias of a host, beside the host's own list: the name check of every create finds a
// clash through this table's index instead of decoding every other host's list.
struct HostAlias {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::uint64_t HostID = 0;
  std::string Name;
  std::int64_t CustomPort = 0;

  static const RecordDesc& Meta();
};

struct SecurityProfile : SecurityFeatures {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string Description;
  bool GeoBlockEnabled = false;
  std::string GeoBlockMode;
  std::string GeoCountries;
  bool SecurityHeaders = false;
  bool ForceHTTPS = false;
  bool HSTS = false;

  static const RecordDesc& Meta();
};

struct BasicAuthUser {
  std::string Username;
  std::string Password;  // sealed in the stored list

  // Standard base64 of "user:password" without its "=" padding: the auth map's keys hold it,
  // and the Data Plane API cannot find a map key that contains "=".
  std::string Token() const;

  static const RecordDesc& Meta();
};

struct IPGroup {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string CIDRs;  // JSON list of CIDR texts
  std::string AuthMode;
  std::string BasicAuthUsers;  // JSON list of BasicAuthUser, passwords sealed

  std::vector<std::string> CIDRList() const;
  std::vector<BasicAuthUser> UserList() const;
  // "<group name>:<token>" for every given user with a non-empty name.
  std::vector<std::string> AuthTokens(const std::vector<BasicAuthUser>& opened) const;

  static const RecordDesc& Meta();
};

struct ProxyHost : PinnedCertificate, BackendOptions, HostFeatures, SecurityFeatures {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Hostname;
  std::string AliasHostnames;
  std::vector<std::string> Aliases;
  std::string Protocol;
  bool Enabled = false;
  std::int64_t CustomPort = 0;
  std::optional<std::uint64_t> PoolID;
  std::string TargetAddress;
  std::int64_t TargetPort = 0;
  std::string BackendProtocol;
  std::string BackendTLSMode;
  std::string HeaderEntries;
  std::vector<HostHeader> Headers;
  std::string PathEntries;
  std::vector<PathRule> Paths;
  bool ForceHTTPS = false;
  bool HSTS = false;
  bool SecurityHeaders = false;
  bool WebSocket = false;
  bool HTTP2 = false;
  std::optional<std::uint64_t> ErrorProfileID;
  std::optional<std::uint64_t> SecurityProfileID;
  std::optional<domain::SecurityProfile> SecurityProfile;
  bool GeoBlockEnabled = false;
  std::string GeoBlockMode;
  std::string GeoCountries;
  bool DNSEnabled = false;
  std::int64_t DNSTTLSeconds = 0;
  std::optional<std::uint64_t> CertificateID;
  std::optional<domain::Certificate> Certificate;
  std::optional<std::uint64_t> IPGroupID;
  std::optional<domain::IPGroup> IPGroup;
  std::int64_t RateLimitPer10s = 0;
  bool AllSites = false;
  std::vector<Site> Sites;
  std::vector<ProxyHostOverride> Overrides;

  // The setters are the only writers of the list columns: column and mirror stay equal.
  // An absent list is stored as null, an empty one as [].
  void SetAliasList(const std::optional<std::vector<std::string>>& list);
  std::vector<std::string> AliasList() const;
  void SetHeaderList(const std::optional<std::vector<HostHeader>>& list);
  std::vector<HostHeader> HeaderList() const;
  void SetPathList(const std::optional<std::vector<PathRule>>& list);
  std::vector<PathRule> PathList() const;

  std::vector<std::string> AllNames() const;
  std::string RouteKey(std::string_view name) const;
  std::string MainRouteKey() const { return RouteKey(Hostname); }
  std::vector<std::string> RouteKeys() const;
  bool AppliesTo(std::uint64_t siteID) const;
  bool OwnBackend() const { return !PoolID.has_value(); }

  static const RecordDesc& Meta();
};

struct BackendPoolMember {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::uint64_t PoolID = 0;
  std::string Name;
  std::string Address;
  std::int64_t Port = 0;
  std::int64_t Weight = 0;
  bool Backup = false;
  bool Maintenance = false;
  std::int64_t MaxConnections = 0;

  static const RecordDesc& Meta();
};

struct BackendPool : BackendOptions {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string Description;
  std::string Balance;
  std::string BackendProtocol;
  bool BackendTLSVerify = false;
  bool HealthCheck = false;
  std::string HealthCheckURI;
  std::vector<BackendPoolMember> Members;

  static const RecordDesc& Meta();
};

struct PerformanceProfile : BackendOptions {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  std::string Description;

  static const RecordDesc& Meta();
};

struct ErrorProfile {
  std::uint64_t ID = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::string Name;
  bool Standard = false;
  std::string PageEntries;
  std::map<std::string, std::string> Pages;

  void SetPages(const std::map<std::string, std::string>& pages);
  std::map<std::string, std::string> PageList() const;
  std::string Ref() const { return std::to_string(ID); }

  static const RecordDesc& Meta();
};

}  // namespace vyr::core::domain
