#pragma once
// The Data Plane API bodies of a backend and its servers as the driver writes them, and the
// driver records read back from such bodies. Operator texts pass through the rule builder's
// quoting, so what HAProxy reads is exactly what the operator wrote.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/drivers/records.hpp"

namespace vyr::drivers::haproxy {

inline constexpr std::string_view kOwnPrefix = "vyr_";
inline constexpr std::int64_t kSSETunnelTimeoutMs = 3600000;

// `haproxyBackend`: members in the API's order, all but `name` left out when empty.
std::string BackendBody(const Backend& backend);
// `haproxyServer` for one desired server of the backend.
std::string ServerBody(const Backend& backend, const Server& server);

// The backend-level values of a body read from the node (servers, headers and TLS are
// filled in by the caller).
Backend BackendFromBody(const nlohmann::json& body);
// One server element read from the node, its name mapped back to the operator's.
Server ServerFromBody(const nlohmann::json& body);
// Protocol, TLS mode and check values taken from the first server element, as the node
// keeps them per server.
void ApplyFirstServer(Backend& backend, const nlohmann::json* firstServer);

// The cookie name as written: blanks around it never reach the node, and a blank name is
// no cookie.
std::string CookieName(const Backend& backend);

}  // namespace vyr::drivers::haproxy
