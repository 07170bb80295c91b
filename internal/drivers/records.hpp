#pragma once
// The value records that the planner, the services and the drivers exchange: what a proxy or
// DNS node should hold, and what the drivers read back from it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/host_settings.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::drivers {

struct Server {
  std::string Name;
  std::string Address;
  std::int64_t Port = 0;
  std::int64_t Weight = 0;
  bool Backup = false;              // used only when the others are down
  std::string State;                // "ready" or "maint"
  std::int64_t MaxConnections = 0;  // 0 = unlimited

  bool operator==(const Server&) const = default;
};

struct HeaderRule {
  std::string Direction;  // "request" or "response"
  std::string Name;
  std::string Value;

  bool operator==(const HeaderRule&) const = default;
};

// A host's path rule as the driver applies it, with the route keys of the hosts it covers.
struct PathRule {
  std::vector<std::string> Hosts;
  std::string Match;  // "exact", "prefix" or "regex"
  std::string Path;
  std::string Action;  // "deny", "redirect" or "restrict"
  std::int64_t Status = 0;
  std::string Group;         // IP group name
  std::string Mode;          // "ip_only", "basic_only", "and" or "or"
  std::string Location;      // redirect target
  std::string InternalFile;  // error page shown to private networks

  bool operator==(const PathRule&) const = default;
};

struct ErrorReturn {
  std::int64_t Status = 0;
  std::string File;  // raw HTTP response file on the node

  bool operator==(const ErrorReturn&) const = default;
};

// The value groups are the host's and pool's own, copied whole into the payload.
struct Backend : core::domain::BackendOptions, core::domain::HostFeatures, core::domain::SecurityFeatures {
  std::string Name;
  std::string Balance;
  std::string CheckURI;
  bool CheckHTTP = false;
  std::vector<drivers::Server> Server;
  std::string Protocol;  // "http" or "https"
  std::string TLSMode;   // "system", "pinned" or empty
  std::string TargetCertificateFile;
  std::string TargetCertificateName;
  std::vector<HeaderRule> Header;
  std::vector<PathRule> PathRules;
  std::map<std::int64_t, std::string> ErrorFiles;  // status → error-file path on the node
  std::optional<drivers::ErrorReturn> ErrorReturn;

  bool operator==(const Backend&) const = default;
};

// A frontend listener.
struct Bind {
  std::string Name;
  std::int64_t Port = 0;
  std::string Address;  // empty = all addresses
  bool SSL = false;
  std::string SSLCertificate;  // certificate file or directory on the node
  std::string ALPN;            // e.g. "h2,http/1.1"

  bool operator==(const Bind&) const = default;
};

// A host-map entry (host → backend); also the shape of any runtime-map entry read back.
struct Route {
  std::string Host;
  std::string Backend;

  bool operator==(const Route&) const = default;
};

struct CertificateInfo {
  std::string Name;
  std::string SerialNumber;

  bool operator==(const CertificateInfo&) const = default;
};

struct BackendStat {
  std::string Name;
  std::int64_t TTime = 0;
  std::int64_t RTime = 0;
  std::int64_t CTime = 0;
  std::int64_t QTime = 0;
  std::int64_t Requests = 0;
  std::string Status;

  bool operator==(const BackendStat&) const = default;
};

struct ProxyInfo {
  std::string Version;
  std::int64_t ConfigVersion = 0;
  bool BaseConfigOK = false;
  std::string Hint;  // a stored message, or empty

  bool operator==(const ProxyInfo&) const = default;
};

struct DNSInfo {
  std::string Version;
  bool TTLPerEntry = false;
  std::int64_t TTLSeconds = 0;  // the server-wide TTL when the node keeps none per record
  bool Marker = false;          // the node keeps a comment per record
  std::vector<std::string> Types;

  bool operator==(const DNSInfo&) const = default;
};

// A DNS record as a node holds it.
struct Record {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Value;
  std::int64_t TTLSeconds = 0;  // 0 = node default or none
  std::string Marker;           // the entry's comment
  bool Disabled = false;        // switched off on the node: kept there, but answers nothing

  bool operator==(const Record&) const = default;
};

// The desired records of one name and type.
struct RecordSet {
  std::string Name;
  std::string Type;
  std::vector<std::string> Values;
  std::int64_t TTLSeconds = 0;  // 0 or less = none
  std::string Marker;
  bool TakeOver = false;  // foreign entries of this name and type may be changed and removed

  bool operator==(const RecordSet&) const = default;
};

// True when the driver can write records of this type (exact comparison).
inline bool SupportsType(const DNSInfo& info, std::string_view type) {
  for (const auto& t : info.Types) {
    if (t == type) return true;
  }
  return false;
}

// True when a record comment marks the record as VYR's own: "#VYR" in any letter case after
// trimming, or the older "vyr:" form, which is case-sensitive.
inline bool IsOwnMarker(std::string_view comment) {
  const std::string trimmed = text::TrimSpace(comment);
  if (std::string_view(trimmed).starts_with("vyr:")) return true;
  return std::string_view(text::ToUpper(trimmed)).starts_with("#VYR");
}

// The marker VYR writes into the comment of its own records.
inline constexpr std::string_view kOwnMarker = "#VYR";

}  // namespace vyr::drivers
