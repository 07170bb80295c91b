#pragma once
// The two HTTP rule lists of a backend that VYR writes to a proxy node: request rules (the
// error answer of an error backend, the hosts' path rules, request filtering, a trace
// header, request headers) and response rules (response headers, HTTP/3 advertisement,
// server-sent events, caching). Pure functions; every operator text passes through
// quoting.hpp. The rules rely on the node's base configuration (haproxy/base_config.hpp) for
// the route key, the request's credential and the maps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/records.hpp"

namespace vyr::json {
class Writer;
}

namespace vyr::drivers::haproxy_paths {

// One HTTP request or response rule in the Data Plane API's form (`haproxyRule`).
struct Rule {
  std::string Type;  // "return", "deny", "redirect", "set-var", "auth", "set-header"
  std::string HdrName;
  std::string HdrFormat;
  std::string Cond;  // "if" or "unless"
  std::string CondTest;
  std::optional<std::int64_t> DenyStatus;
  std::string RedirType;
  std::string RedirValue;
  std::optional<std::int64_t> RedirCode;
  std::string AuthRealm;
  std::string VarScope;
  std::string VarName;
  std::string VarExpr;
  std::optional<std::int64_t> ReturnStatusCode;
  std::string ReturnContentFormat;
  std::string ReturnContent;

  bool operator==(const Rule&) const = default;
};

// Members in the API's order; every member but `type` left out when empty or unset.
void WriteJSON(json::Writer& w, const Rule& rule);
// A whole list as one JSON array in the rules' order, which is the node's order; [] when empty.
std::string EncodeRuleList(const std::vector<Rule>& rules);

// "{ var(txn.vyr_host) -m str <hosts> }".
std::string HostCondition(const std::vector<std::string>& hosts);
// "{ path <p> }", "{ path_reg <p> }" or "{ path_beg <p> }" for "exact", "regex" and
// anything else.
std::string PathCondition(std::string_view match, std::string_view path);

// The rules of one "restrict" path rule whose host and path condition is `c`.
std::vector<Rule> RestrictRules(std::string_view c, const PathRule& rule);
// The rules of all path rules, in order.
std::vector<Rule> PathRequestRules(const std::vector<PathRule>& rules);

// A configured header as a "set-header" rule.
Rule HeaderSetRule(const HeaderRule& header);

std::vector<Rule> RequestRules(const Backend& backend);
std::vector<Rule> ResponseRules(const Backend& backend);

// True for the set-header rules that the lists above add by themselves (HTTP/3, trace,
// caching, server-sent events): they are hidden when header rules are read back.
bool IsSystemHeader(std::string_view name, std::string_view value);

}  // namespace vyr::drivers::haproxy_paths
