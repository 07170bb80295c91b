#include "internal/drivers/haproxy_paths/rules.hpp"

#include <fmt/format.h>

#include "internal/drivers/haproxy/base_config.hpp"
#include "internal/drivers/haproxy_paths/quoting.hpp"
#include "internal/json/writer.hpp"

namespace vyr::drivers::haproxy_paths {
namespace {

constexpr std::string_view kPrivateSources = "{ src 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 127.0.0.0/8 fc00::/7 ::1 }";

// HAProxy refuses a fetch named req.uri; url is the same request target.
constexpr std::string_view kWAFSQLi = R"x({ url -m reg -i "(union.*select|information_schema|sleep\(|benchmark\()" })x";
constexpr std::string_view kWAFXSS = R"x({ url -m reg -i "(<script|javascript:|onerror=|onload=)" })x";
constexpr std::string_view kWAFLFI = R"x({ url -m reg -i "(\.\./|/etc/passwd|/win.ini)" })x";
constexpr std::string_view kWAFScanners =
    R"x({ req.hdr(user-agent) -m reg -i "(sqlmap|nikto|acunetix|gobuster|wpscan)" })x";

// A W3C trace context: version 00, a 32-digit trace id (a UUID without its dashes), a
// 16-digit parent id (the last two groups of another UUID) and the "sampled" flag.
constexpr std::string_view kTraceparent = "00-%[uuid(),regsub(-,,g)]-%[uuid(),field(4,-)]%[uuid(),field(5,-)]-01";

// Set by a restrict rule to the group name and the request's credential.
constexpr std::string_view kPathAuthVar = "vyr_path_auth";

std::string mapPath(std::string_view map) { return fmt::format("{}{}", haproxy::kMapsDir, map); }

// G: the request's source belongs to the group: the entry of the longest matching network
// lists every group that contains it, joined by "/".
std::string groupTest(std::string_view group) {
  return fmt::format("{{ src,map_ip({}) -m reg {} }}", mapPath(haproxy::kIPGroupsMap), MemberPattern(group, '/'));
}

// A: the group name and the request's credential form a key of the auth map.
std::string authTest() {
  return fmt::format("{{ var(txn.{}),map({}) -m found }}", kPathAuthVar, mapPath(haproxy::kAuthMap));
}

Rule deny(std::int64_t status, std::string cond) {
  Rule r;
  r.Type = "deny";
  r.DenyStatus = status;
  r.Cond = "if";
  r.CondTest = std::move(cond);
  return r;
}

// Requests from private networks get the internal error page instead of the plain status.
Rule pageDeny(std::string_view file, std::string_view cond) {
  Rule r;
  r.Type = "deny";
  r.DenyStatus = 403;
  r.ReturnContentFormat = "errorfile";
  r.ReturnContent = Word(file);
  r.Cond = "if";
  r.CondTest = fmt::format("{} {}", cond, kPrivateSources);
  return r;
}

Rule setAuthVar(std::string_view group, std::string_view c) {
  Rule r;
  r.Type = "set-var";
  r.VarScope = "txn";
  r.VarName = std::string(kPathAuthVar);
  r.VarExpr = StrExpression(group, fmt::format(R"(,concat(":",{}))", haproxy::kTokenVar));
  r.Cond = "if";
  r.CondTest = std::string(c);
  return r;
}

Rule auth(std::string cond) {
  Rule r;
  r.Type = "auth";
  r.AuthRealm = "VYR";
  r.Cond = "if";
  r.CondTest = std::move(cond);
  return r;
}

Rule setHeader(std::string_view name, std::string_view format) {
  Rule r;
  r.Type = "set-header";
  r.HdrName = std::string(name);
  r.HdrFormat = std::string(format);
  return r;
}

void appendAll(std::vector<Rule>& out, std::vector<Rule> more) {
  for (auto& r : more) out.push_back(std::move(r));
}

}  // namespace

void WriteJSON(json::Writer& w, const Rule& r) {
  w.beginObject().member("type", r.Type);
  w.memberOmitEmpty("hdr_name", r.HdrName).memberOmitEmpty("hdr_format", r.HdrFormat);
  w.memberOmitEmpty("cond", r.Cond).memberOmitEmpty("cond_test", r.CondTest);
  if (r.DenyStatus) w.member("deny_status", *r.DenyStatus);
  w.memberOmitEmpty("redir_type", r.RedirType).memberOmitEmpty("redir_value", r.RedirValue);
  if (r.RedirCode) w.member("redir_code", *r.RedirCode);
  w.memberOmitEmpty("auth_realm", r.AuthRealm);
  w.memberOmitEmpty("var_scope", r.VarScope).memberOmitEmpty("var_name", r.VarName);
  w.memberOmitEmpty("var_expr", r.VarExpr);
  if (r.ReturnStatusCode) w.member("return_status_code", *r.ReturnStatusCode);
  w.memberOmitEmpty("return_content_format", r.ReturnContentFormat);
  w.memberOmitEmpty("return_content", r.ReturnContent);
  w.endObject();
}

std::string EncodeRuleList(const std::vector<Rule>& rules) {
  json::Writer w;
  w.beginArray();
  // The list's order is the rules' order: the published rule models have no position member.
  for (const auto& r : rules) WriteJSON(w, r);
  w.endArray();
  return w.take();
}

std::string HostCondition(const std::vector<std::string>& hosts) {
  std::string list;
  for (const auto& h : hosts) {
    if (!list.empty()) list += ' ';
    list += Pattern(h);
  }
  return fmt::format("{{ var({}) -m str {} }}", haproxy::kHostVar, list);
}

std::string PathCondition(std::string_view match, std::string_view path) {
  if (match == "exact") return fmt::format("{{ path {} }}", Pattern(path));
  if (match == "regex") {
    // A lone "}" would close the condition; the bracket form matches the same.
    return fmt::format("{{ path_reg {} }}", path == "}" ? std::string("[}]") : Pattern(path));
  }
  return fmt::format("{{ path_beg {} }}", Pattern(path));
}

std::vector<Rule> RestrictRules(std::string_view c, const PathRule& rule) {
  // A group whose name the node's maps cannot carry is never placed there: nobody passes.
  if (!MapText(rule.Group)) return {deny(403, std::string(c))};
  const std::string g = groupTest(rule.Group);
  const std::string a = authTest();
  const std::string outsideGroup = fmt::format("{} !{}", c, g);
  std::vector<Rule> base;
  if (!rule.InternalFile.empty()) base.push_back(pageDeny(rule.InternalFile, outsideGroup));
  base.push_back(deny(403, outsideGroup));

  std::vector<Rule> out;
  if (rule.Mode == "and") {
    out = std::move(base);
    out.push_back(setAuthVar(rule.Group, c));
    out.push_back(auth(fmt::format("{} !{}", c, a)));
  } else if (rule.Mode == "or") {
    out.push_back(setAuthVar(rule.Group, c));
    out.push_back(auth(fmt::format("{} !{} !{}", c, g, a)));
  } else if (rule.Mode == "basic_only") {
    out.push_back(setAuthVar(rule.Group, c));
    out.push_back(auth(fmt::format("{} !{}", c, a)));
  } else {
    out = std::move(base);
  }
  return out;
}

std::vector<Rule> PathRequestRules(const std::vector<PathRule>& rules) {
  std::vector<Rule> out;
  for (const auto& rule : rules) {
    const std::string c = fmt::format("{} {}", HostCondition(rule.Hosts), PathCondition(rule.Match, rule.Path));
    if (rule.Action == "deny") {
      if (rule.Status == 403 && !rule.InternalFile.empty()) out.push_back(pageDeny(rule.InternalFile, c));
      out.push_back(deny(rule.Status, c));
    } else if (rule.Action == "redirect") {
      Rule r;
      r.Type = "redirect";
      r.RedirType = "location";
      r.RedirValue = LogFormat(rule.Location);
      r.RedirCode = rule.Status;
      r.Cond = "if";
      r.CondTest = c;
      out.push_back(std::move(r));
    } else if (rule.Action == "restrict") {
      appendAll(out, RestrictRules(c, rule));
    }
  }
  return out;
}

Rule HeaderSetRule(const HeaderRule& header) {
  const std::string_view direction = header.Direction == "request" ? "request" : "response";
  return setHeader(Word(header.Name), HeaderFormat(header.Value, direction));
}

std::vector<Rule> RequestRules(const Backend& b) {
  std::vector<Rule> out;
  if (b.ErrorReturn) {
    Rule r;
    r.Type = "return";
    r.ReturnStatusCode = b.ErrorReturn->Status;
    r.ReturnContentFormat = "errorfile";
    r.ReturnContent = Word(b.ErrorReturn->File);
    out.push_back(std::move(r));
  }
  appendAll(out, PathRequestRules(b.PathRules));
  if (b.WAFEnabled && (b.WAFMode.empty() || b.WAFMode == "block")) {
    if (b.WAFSQLi) out.push_back(deny(403, std::string(kWAFSQLi)));
    if (b.WAFXSS) out.push_back(deny(403, std::string(kWAFXSS)));
    if (b.WAFLFI) out.push_back(deny(403, std::string(kWAFLFI)));
    if (b.WAFScanners) out.push_back(deny(403, std::string(kWAFScanners)));
  }
  if (b.TracingEnabled) {
    Rule r = setHeader("traceparent", std::string(kTraceparent));
    r.Cond = "unless";
    r.CondTest = "{ req.hdr(traceparent) -m found }";
    out.push_back(std::move(r));
  }
  for (const auto& h : b.Header) {
    if (h.Direction == "request") out.push_back(HeaderSetRule(h));
  }
  return out;
}

std::vector<Rule> ResponseRules(const Backend& b) {
  std::vector<Rule> out;
  for (const auto& h : b.Header) {
    if (h.Direction != "request") out.push_back(HeaderSetRule(h));
  }
  if (b.HTTP3) out.push_back(setHeader("Alt-Svc", R"("h3=\":443\"; ma=86400")"));
  if (b.SSE) out.push_back(setHeader("X-Accel-Buffering", "no"));
  if (b.CacheEnabled) {
    const std::int64_t ttl = b.CacheTTLSeconds > 0 ? b.CacheTTLSeconds : Backend::kDefaultCacheTTLSeconds;
    out.push_back(setHeader("Cache-Control", fmt::format("\"public, max-age={}\"", ttl)));
  }
  return out;
}

bool IsSystemHeader(std::string_view name, std::string_view value) {
  if (name == "Alt-Svc") return value.find("h3=") != std::string_view::npos;
  // Only the current form: an older trace header (not a valid trace context) reads back as a
  // header nobody configured, so drift detection writes the backend again.
  if (name == "traceparent") return value == kTraceparent;
  if (name == "Cache-Control") return value.find("max-age=") != std::string_view::npos;
  if (name == "X-Accel-Buffering") return value == "no";
  return false;
}

}  // namespace vyr::drivers::haproxy_paths
