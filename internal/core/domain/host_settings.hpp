#pragma once
// The groups of host settings that travel unchanged from the operator's request to the proxy
// node: the backend options, the host features and the security features. The input, the
// stored record, the payload and the driver record all embed these structs, so a copy between
// two shapes is one assignment of the group. Each group lists its members once (`Members`);
// the record's columns and every JSON description are built from that list. Header-only, so
// that the drivers can embed the groups without linking the domain library.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/json/fields.hpp"

namespace vyr::core::domain {

// Backend tuning, flattened into hosts, pools and performance profiles; times in ms, 0 = unset.
struct BackendOptions {
  std::int64_t TimeoutConnectMs = 0;
  std::int64_t TimeoutServerMs = 0;
  std::int64_t TimeoutQueueMs = 0;
  std::int64_t TimeoutHTTPRequestMs = 0;
  std::int64_t TimeoutKeepAliveMs = 0;
  std::int64_t TimeoutTunnelMs = 0;
  std::int64_t Retries = 0;
  bool Redispatch = false;
  std::string Reuse;
  bool Compression = false;
  std::string CookieName;
  std::int64_t CheckIntervalMs = 0;
  std::int64_t CheckFall = 0;
  std::int64_t CheckRise = 0;
  bool HashConsistent = false;

  BackendOptions& Options() { return *this; }
  const BackendOptions& Options() const { return *this; }
  bool operator==(const BackendOptions&) const = default;

  // In stored order: `v.template member<&M>(json name[, column when it differs])`.
  template <typename Visit>
  static void Members(Visit& v) {
    using G = BackendOptions;
    v.template member<&G::TimeoutConnectMs>("timeout_connect_ms");
    v.template member<&G::TimeoutServerMs>("timeout_server_ms");
    v.template member<&G::TimeoutQueueMs>("timeout_queue_ms");
    v.template member<&G::TimeoutHTTPRequestMs>("timeout_http_request_ms");
    v.template member<&G::TimeoutKeepAliveMs>("timeout_keep_alive_ms");
    v.template member<&G::TimeoutTunnelMs>("timeout_tunnel_ms");
    v.template member<&G::Retries>("retries");
    v.template member<&G::Redispatch>("redispatch");
    v.template member<&G::Reuse>("http_reuse", "reuse");
    v.template member<&G::Compression>("compression");
    v.template member<&G::CookieName>("cookie_name");
    v.template member<&G::CheckIntervalMs>("check_interval_ms");
    v.template member<&G::CheckFall>("check_fall");
    v.template member<&G::CheckRise>("check_rise");
    v.template member<&G::HashConsistent>("hash_consistent");
  }
};

// The feature switches of a host that its backend carries to the proxy nodes.
struct HostFeatures {
  // A cache switched on without a time of its own keeps answers this long.
  static constexpr std::int64_t kDefaultCacheTTLSeconds = 5;

  bool HTTP3 = false;
  bool GRPC = false;
  bool SSE = false;
  bool CacheEnabled = false;
  std::int64_t CacheTTLSeconds = 0;
  bool TracingEnabled = false;

  HostFeatures& Features() { return *this; }
  const HostFeatures& Features() const { return *this; }
  bool operator==(const HostFeatures&) const = default;

  template <typename Visit>
  static void Members(Visit& v) {
    using G = HostFeatures;
    v.template member<&G::HTTP3>("http3");
    v.template member<&G::GRPC>("grpc");
    v.template member<&G::SSE>("sse");
    v.template member<&G::CacheEnabled>("cache_enabled");
    v.template member<&G::CacheTTLSeconds>("cache_ttl_seconds");
    v.template member<&G::TracingEnabled>("tracing_enabled");
  }
};

// The web application firewall of a host or of its security profile, carried by the backend.
struct SecurityFeatures {
  bool WAFEnabled = false;
  std::string WAFMode;  // "block" or "log"; empty counts as "block"
  bool WAFSQLi = false;
  bool WAFXSS = false;
  bool WAFLFI = false;
  bool WAFScanners = false;

  SecurityFeatures& Security() { return *this; }
  const SecurityFeatures& Security() const { return *this; }
  bool operator==(const SecurityFeatures&) const = default;

  template <typename Visit>
  static void Members(Visit& v) {
    using G = SecurityFeatures;
    v.template member<&G::WAFEnabled>("waf_enabled");
    v.template member<&G::WAFMode>("waf_mode");
    v.template member<&G::WAFSQLi>("waf_sqli");
    v.template member<&G::WAFXSS>("waf_xss");
    v.template member<&G::WAFLFI>("waf_lfi");
    v.template member<&G::WAFScanners>("waf_scanners");
  }
};

namespace detail {

template <typename G>
struct GroupJSONVisit {
  json::Describe<G> d;
  unsigned flags = 0;
  template <auto M>
  void member(std::string_view name, std::string_view /*column*/ = {}) {
    d.template field<M>(name, flags);
  }
};

}  // namespace detail

// A group's JSON members in its own order, each with `flags`; embedded by the records that
// carry the group (json::Describe::embed or embedBase).
template <typename G>
json::Fields GroupJSON(unsigned flags = 0) {
  detail::GroupJSONVisit<G> v{json::Describe<G>("value group"), flags};
  G::Members(v);
  return v.d.done();
}

}  // namespace vyr::core::domain
