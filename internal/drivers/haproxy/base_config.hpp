#pragma once
// What the node's HAProxy base configuration provides and VYR relies on: the frontend that
// carries VYR's binds, the runtime maps, the storage directories and the request variables.

#include <string_view>

namespace vyr::drivers::haproxy {

// The frontend that carries VYR's binds.
inline constexpr std::string_view kFrontend = "vyr_in";

// The runtime maps, addressed by file name, and the directory that holds them.
inline constexpr std::string_view kMapsDir = "/etc/haproxy/maps/";
inline constexpr std::string_view kHostsMap = "vyr_hosts.map";
inline constexpr std::string_view kIPGroupsMap = "vyr_ipgroups.map";
inline constexpr std::string_view kRateLimitsMap = "vyr_ratelimits.map";
inline constexpr std::string_view kAuthMap = "vyr_auth.map";
inline constexpr std::string_view kACMEMap = "vyr_acme.map";
inline constexpr std::string_view kErrorsMap = "vyr_errors.map";
// Every map the base configuration must hold, in the order a probe reports missing ones.
inline constexpr std::string_view kMaps[] = {kHostsMap, kIPGroupsMap, kRateLimitsMap, kAuthMap, kACMEMap, kErrorsMap};

// SSL-certificate storage (binds name it as their certificate source) and general-file
// storage (error pages, pinned CAs).
inline constexpr std::string_view kCertificateDir = "/etc/haproxy/certs/";
// The fallback certificate the base configuration keeps in the certificate storage, for
// names no stored certificate covers. HAProxy loads a directory in name order and a bind
// needs at least one certificate: this name sorts before every "vyr_" name, so every bind
// on the storage presents it first and stays valid when VYR's last certificate goes.
// VYR never changes or removes it (it lacks the "vyr_" prefix).
inline constexpr std::string_view kFallbackCertificate = "00-fallback.pem";
inline constexpr std::string_view kGeneralFileDir = "/etc/haproxy/general/";
// The 401 page that the base configuration's frontend names for its basic-authentication
// refusals. The node's set-up places a first one; VYR writes the standard profile's page over it.
inline constexpr std::string_view kUnauthorizedPage = "vyr_err_unauthorized.http";
// The system CA bundle against which servers in `system` TLS mode are verified.
inline constexpr std::string_view kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

// Request variables: the route key (host name, plus ":port" off the standard ports) and the
// request's basic-authentication credential.
inline constexpr std::string_view kHostVar = "txn.vyr_host";
inline constexpr std::string_view kTokenVar = "txn.vyr_token";

}  // namespace vyr::drivers::haproxy
