#pragma once
// The payload of each managed-object kind and its JSON text. The encoding is deterministic
// (compact, members in a fixed order, sorted map keys, HTML-safe escapes), because the work
// queue keeps a row SYNCED only while its newly planned payload is byte-identical.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/drivers/records.hpp"
#include "internal/errs/error.hpp"

namespace vyr::json {
struct Fields;
}

namespace vyr::core::reconcile {

// The driver's backend record travels as the backend payload.
using BackendPayload = drivers::Backend;

struct RoutePayload {
  std::string Host;  // route key
  std::string Backend;

  bool operator==(const RoutePayload&) const = default;
};

struct ErrorRoutePayload {
  std::string Key;
  std::string Backend;

  bool operator==(const ErrorRoutePayload&) const = default;
};

struct ErrorPagePayload {
  std::string Name;      // page file name
  std::string Response;  // the complete raw HTTP response served for the page

  bool operator==(const ErrorPagePayload&) const = default;
};

struct IPGroupPayload {
  std::string Name;
  std::optional<std::vector<std::string>> CIDRs;  // absent: the stored list does not read
  std::vector<std::string> AuthTokens;            // "<group>:<base64 user:password>"
  // IP-group map entries: each network of any placed group that one of this group's
  // networks contains → the names of all groups that contain it, joined by "/".
  std::map<std::string, std::string> Entries = {};

  bool operator==(const IPGroupPayload&) const = default;
};

struct BindPayload {
  std::int64_t Port = 0;
  bool SSL = false;
  std::string SSLCertificate;
  std::string ALPN;

  bool operator==(const BindPayload&) const = default;
};

struct RecordPayload {
  std::string Name;
  std::string Type;  // "A" or "AAAA"
  std::vector<std::string> Values;
  std::int64_t TTLSeconds = 0;

  bool operator==(const RecordPayload&) const = default;
};

// A certificate (bundle built at apply time) or a pinned CA (PEM carried here).
struct CertPayload {
  std::string Name;
  std::uint64_t CertificateID = 0;  // 0 for a pinned CA
  std::string Fingerprint;
  std::string SerialNumber;
  std::string ContentPEM;

  bool operator==(const CertPayload&) const = default;
};

struct RateLimitPayload {
  std::string Host;        // route key: the map entry's key, not part of the value
  std::int64_t Limit = 0;  // requests per 10 s, 0 for none
  std::string IPGroup;
  std::string Flags;         // any of "f", "h", "s" in this order
  std::string AuthMode;      // the bound group's access mode
  std::string ErrorProfile;  // reference of a non-standard error profile

  // The value of the host's entry in the node's rate-limit map.
  std::string Value() const;

  bool operator==(const RateLimitPayload&) const = default;
};

// The JSON description of each payload (the backend's is the driver record's).
const json::Fields& FieldsOf(const RoutePayload*);
const json::Fields& FieldsOf(const ErrorRoutePayload*);
const json::Fields& FieldsOf(const ErrorPagePayload*);
const json::Fields& FieldsOf(const IPGroupPayload*);
const json::Fields& FieldsOf(const BindPayload*);
const json::Fields& FieldsOf(const RecordPayload*);
const json::Fields& FieldsOf(const CertPayload*);
const json::Fields& FieldsOf(const RateLimitPayload*);

// Compact JSON text of a payload. Cannot fail.
std::string Encode(const BackendPayload& p);
std::string Encode(const RoutePayload& p);
std::string Encode(const ErrorRoutePayload& p);
std::string Encode(const ErrorPagePayload& p);
std::string Encode(const IPGroupPayload& p);
std::string Encode(const BindPayload& p);
std::string Encode(const RecordPayload& p);
std::string Encode(const CertPayload& p);
std::string Encode(const RateLimitPayload& p);

// Reads the object's payload into `out` (members in any order, names in any letter case,
// unknown members ignored). On failure `out` holds what was read so far and the error is
// "desired state of <kind>/<key> is unreadable: <cause>".
errs::Error Decode(const domain::ManagedObject& object, BackendPayload& out);
errs::Error Decode(const domain::ManagedObject& object, RoutePayload& out);
errs::Error Decode(const domain::ManagedObject& object, ErrorRoutePayload& out);
errs::Error Decode(const domain::ManagedObject& object, ErrorPagePayload& out);
errs::Error Decode(const domain::ManagedObject& object, IPGroupPayload& out);
errs::Error Decode(const domain::ManagedObject& object, BindPayload& out);
errs::Error Decode(const domain::ManagedObject& object, RecordPayload& out);
errs::Error Decode(const domain::ManagedObject& object, CertPayload& out);
errs::Error Decode(const domain::ManagedObject& object, RateLimitPayload& out);

}  // namespace vyr::core::reconcile
