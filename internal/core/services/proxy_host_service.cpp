/*
 * Turns an operator's input into a stored proxy host and hands the change to the planner. Create
 * and Update share one path: apply checks the input and fills a host in memory, the write and the
 * read back run inside StoreAudited, and planned asks for the plan afterwards. Nothing is written
 * before apply has succeeded, so a refused input leaves storage untouched. The order inside apply
 * matters, because the choice between a pool and an own target decides which later settings are
 * kept. InputOf goes the other way, from a stored host to an input that can be applied again.
 */
#include "internal/core/services/proxy_host_service.hpp"

#include <algorithm>
#include <set>

#include "internal/core/certificates/pinning.hpp"
#include "internal/core/services/backend_options.hpp"
#include "internal/core/services/hostnames.hpp"
#include "internal/core/services/path_rules.hpp"
#include "internal/core/services/profile_services.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/drivers/haproxy_paths/quoting.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {
namespace {

// The highest TCP port, used for the custom port, the target port and the port of a certificate
// fetch. Checking against it first also makes the later cast to int lossless.
constexpr std::int64_t kMaxPort = 65535;
// Inclusive: 100000 is accepted and 100001 refused, while 0 passes as the lower end.
constexpr std::int64_t kMaxRateLimit = 100000;

// Tells a missing row, which is a fault in the input and gets its own message, from a failed read,
// which is passed on as it is.
bool IsNotFound(const errs::Error& err) { return errs::Is(err, storage::ErrNotFound()); }

// " App.Example.COM " becomes "app.example.com", so the name check and the duplicate check in
// apply compare a single spelling.
std::string Normalised(std::string_view name) { return text::ToLower(text::TrimSpace(name)); }

// A pointer to 0 means none.
std::optional<std::uint64_t> NoneIfZero(const std::optional<std::uint64_t>& id) {
  // An id of 0 becomes no id and 7 stays 7, so later code needs only to test whether the optional
  // is set.
  if (id && *id == 0) return std::nullopt;
  return id;
}

}  // namespace

// The pointer only selects the overload and is not read, so callers may pass a typed null.
const json::Fields& FieldsOf(const OverrideInput*) {
  // Built on the first call and then shared; the returned reference stays valid for the life of
  // the program.
  static const json::Fields f = json::Describe<OverrideInput>("OverrideInput")
                                    .field<&OverrideInput::SiteID>("site_id")
                                    .field<&OverrideInput::IPv4>("ipv4")
                                    .field<&OverrideInput::IPv6>("ipv6")
                                    .done();
  return f;
}

// The feature, security and option groups take their member lists from the domain's own
// descriptions, so a member added to a group is read from the request without a change here. A
// member added to ProxyHostInput itself needs its own line.
const json::Fields& FieldsOf(const ProxyHostInput*) {
  using In = ProxyHostInput;
  static const json::Fields f = json::Describe<In>("ProxyHostInput")
                                    .field<&In::Hostname>("hostname")
                                    .field<&In::Aliases>("aliases")
                                    .field<&In::Enabled>("enabled")
                                    .field<&In::CustomPort>("custom_port")
                                    .field<&In::SiteIDs>("site_ids")
                                    .field<&In::PoolID>("pool_id")
                                    .field<&In::TargetAddress>("target_address")
                                    .field<&In::TargetPort>("target_port")
                                    .field<&In::BackendProtocol>("backend_protocol")
                                    .field<&In::BackendTLSMode>("backend_tls_mode")
                                    .field<&In::PinnedPEM>("pinned_pem")
                                    .field<&In::Headers>("headers")
                                    .field<&In::PathRules>("path_rules")
                                    .field<&In::WebSocket>("websocket")
                                    .field<&In::HTTP2>("http2")
                                    .embedBase<domain::HostFeatures>(domain::GroupJSON<domain::HostFeatures>())
                                    .field<&In::SecurityProfileID>("security_profile_id")
                                    .field<&In::ErrorProfileID>("error_profile_id")
                                    .embedBase<domain::SecurityFeatures>(domain::GroupJSON<domain::SecurityFeatures>())
                                    .field<&In::GeoBlockEnabled>("geoblock_enabled")
                                    .field<&In::GeoBlockMode>("geoblock_mode")
                                    .field<&In::GeoCountries>("geocountries")
                                    .field<&In::SecurityHeaders>("security_headers")
                                    .field<&In::ForceHTTPS>("force_https")
                                    .field<&In::HSTS>("hsts")
                                    .embed<&In::Options>(domain::GroupJSON<domain::BackendOptions>())
                                    .field<&In::DNSEnabled>("dns_enabled")
                                    .field<&In::DNSTTLSeconds>("dns_ttl_seconds")
                                    .field<&In::CertificateID>("certificate_id")
                                    .field<&In::IPGroupID>("ip_group_id")
                                    .field<&In::RateLimitPer10s>("rate_limit_per_10s")
                                    .field<&In::Overrides>("overrides")
                                    .done();
  return f;
}

// Copies member by member, so a new member of ProxyHostInput must be added here too, or a rollback
// would apply its default in place of the stored value.
ProxyHostInput InputOf(const domain::ProxyHost& h) {
  ProxyHostInput in;
  in.Hostname = h.Hostname;
  in.Aliases = h.Aliases;
  // Set even when false: left absent, the flag would be turned into true by apply's
  // value_or(true). The same holds for ForceHTTPS, HTTP2 and DNSEnabled below.
  in.Enabled = h.Enabled;
  in.CustomPort = h.CustomPort;
  // A host without linked sites gives an empty list, which apply reads as all sites.
  for (const auto& s : h.Sites) in.SiteIDs.push_back(s.ID);
  in.PoolID = h.PoolID;
  in.TargetAddress = h.TargetAddress;
  in.TargetPort = h.TargetPort;
  in.BackendProtocol = h.BackendProtocol;
  in.BackendTLSMode = h.BackendTLSMode;
  // Carrying the PEM along makes ApplyTargetTLS build the pin again from it, so the result does
  // not depend on the pin the host holds at that moment.
  in.PinnedPEM = h.PEM;
  in.Headers = h.Headers;
  in.PathRules = h.Paths;
  in.ForceHTTPS = h.ForceHTTPS;
  in.HSTS = h.HSTS;
  in.SecurityHeaders = h.SecurityHeaders;
  in.WebSocket = h.WebSocket;
  in.HTTP2 = h.HTTP2;
  // Assigned as a whole group, like Security and Options below, so members added to the group need
  // no line here.
  in.Features() = h.Features();
  in.SecurityProfileID = h.SecurityProfileID;
  in.ErrorProfileID = h.ErrorProfileID;
  in.Security() = h.Security();
  in.GeoBlockEnabled = h.GeoBlockEnabled;
  in.GeoBlockMode = h.GeoBlockMode;
  in.GeoCountries = h.GeoCountries;
  in.Options = h.Options();
  in.DNSEnabled = h.DNSEnabled;
  in.DNSTTLSeconds = h.DNSTTLSeconds;
  in.CertificateID = h.CertificateID;
  in.IPGroupID = h.IPGroupID;
  in.RateLimitPer10s = h.RateLimitPer10s;
  // The braces fill OverrideInput in its order of declaration: site, IPv4, IPv6. Reordering that
  // struct would swap the two addresses without a compile error.
  for (const auto& o : h.Overrides) in.Overrides.push_back({o.SiteID, o.IPv4, o.IPv6});
  return in;
}

// An HTTP field name: one or more token characters (letters, digits and !#$%&'*+-.^_`|~).
bool IsHeaderToken(std::string_view name) {
  // "X-Real-IP" passes, while "X Real" stops at the space and "X-Real:" at the colon.
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  // An empty name runs through the loop without a fault, so it has to be refused here.
  return !name.empty();
}

// Headers that frame the message or belong to one connection: set by hand they give
// answers with both Content-Length and Transfer-Encoding, or break keep-alive and upgrades.
bool IsFramingHeader(std::string_view name, std::string_view direction) {
  // Field names are case-insensitive in HTTP, so "Transfer-Encoding" has to match the lower-case
  // list.
  const std::string lower = text::ToLower(name);
  for (std::string_view framing : {"content-length", "transfer-encoding", "connection", "upgrade", "keep-alive", "te",
                                   "trailer", "proxy-connection"}) {
    if (lower == framing) return true;
  }
  // Host may be set on the way to the target, where it chooses the virtual host, but has no
  // meaning in an answer.
  return lower == "host" && direction != "request";
}

// Works through the rules in their given order and stops at the first fault, so either the whole
// list is usable or none of it is returned.
errs::Result<std::vector<domain::HostHeader>> ValidatedHeaders(const std::vector<domain::HostHeader>& headers) {
  std::vector<domain::HostHeader> kept;
  for (const auto& h : headers) {
    std::string name = text::TrimSpace(h.Name);
    std::string value = text::TrimSpace(h.Value);
    // A row left wholly blank is dropped without a fault. A value without a name is refused next,
    // and a name with an empty value goes on to the checks below.
    if (name.empty() && value.empty()) continue;
    if (name.empty()) return Invalid("errors.host.header_name_required");
    // Carriage returns, line feeds, NUL and every other byte the rule quoting would drop.
    if (!KeptLiteral(name) || !KeptLiteral(value)) return Invalid("errors.host.header_control_chars", "name", name);
    if (!IsHeaderToken(name)) return Invalid("errors.host.header_name_invalid", "name", name);
    // Has to come before IsFramingHeader, which treats any direction other than "request" as a
    // response.
    if (h.Direction != "request" && h.Direction != "response")
      return Invalid("errors.host.header_direction_invalid", "name", name);
    if (IsFramingHeader(name, h.Direction)) return Invalid("errors.host.header_name_reserved", "name", name);
    // The value ends up in an HAProxy rule, where it can hold sample expressions. The helper
    // returns the refused expression for the message, or an empty text when there is nothing to
    // refuse.
    if (auto refused = drivers::haproxy_paths::RefusedSampleExpression(value, h.Direction); !refused.empty())
      return Invalid("errors.host.header_expression_invalid", "name", name, "expression", refused);
    // The name keeps the operator's capitals, since only comparisons use lower case. It is moved
    // last because the messages above still need it.
    kept.push_back({h.Direction, std::move(name), std::move(value)});
  }
  return kept;
}

// Reads host.BackendProtocol, so the caller must set that first. The mode is checked even for an
// http target: "pinned" is then accepted but stored as empty, while an unknown word is still
// refused.
errs::Error ApplyTargetTLS(domain::ProxyHost& host, std::string_view givenMode, std::string_view pinnedPEM) {
  std::string mode = text::TrimSpace(givenMode);
  if (mode != "" && mode != "system" && mode != "pinned")
    return Invalid("errors.host.tls_mode_invalid", "a", "system", "b", "pinned");
  if (host.BackendProtocol != "https") mode.clear();
  host.BackendTLSMode = mode;
  if (mode != "pinned") {
    // Leaving pinned mode forgets the certificate, so going back to "pinned" later needs a PEM
    // again.
    host.Pinned() = domain::PinnedCertificate{};
    return {};
  }
  const std::string pem = text::TrimSpace(pinnedPEM);
  if (pem.empty()) {
    // An edit may leave the PEM out and keep the pin already on the host. A host that has none is
    // refused, as pinned mode would have nothing to compare with.
    if (host.PEM.empty()) return Invalid("errors.host.pin_missing");
    return {};
  }
  // The old pin is replaced only once the new PEM has been read successfully.
  auto pin = certificates::Pin(pem);
  if (!pin) return UserError(pin.error());
  host.Pinned() = std::move(*pin);
  return {};
}

// An override may give one address or both. The sites are those the caller passes; apply passes
// the full list, not just the sites linked to the host.
errs::Result<std::vector<domain::ProxyHostOverride>> ValidatedOverrides(const std::vector<OverrideInput>& overrides,
                                                                        const std::vector<domain::Site>& sites) {
  std::vector<domain::ProxyHostOverride> kept;
  std::set<std::uint64_t> seen;
  for (const auto& o : overrides) {
    std::string v4 = text::TrimSpace(o.IPv4);
    std::string v6 = text::TrimSpace(o.IPv6);
    // Skipped before the site checks, so a blank row causes no fault even if its site is unknown
    // or repeated.
    if (v4.empty() && v6.empty()) continue;
    const bool known = std::any_of(sites.begin(), sites.end(), [&](const auto& s) { return s.ID == o.SiteID; });
    if (!known) return Invalid("errors.host.override_site_unknown");
    // insert reports false for an id already in the set, so a second filled row for site 4 is
    // refused rather than overwriting the first.
    if (!seen.insert(o.SiteID).second) return Invalid("errors.host.override_duplicate");
    VYR_TRY(ValidateIPv4(v4));
    VYR_TRY(ValidateIPv6(v6));
    domain::ProxyHostOverride row;
    row.SiteID = o.SiteID;
    // Converted only after validation, so the stored text comes from an address already accepted.
    row.IPv4 = DottedIPv4(v4);
    row.IPv6 = std::move(v6);
    kept.push_back(std::move(row));
  }
  return kept;
}

// Holds references to the repositories and a pointer to the planner, so these must outlive the
// service.
ProxyHostService::ProxyHostService(ProxyHostRepositories repos, Planner& planner)
    : repos_(std::move(repos)), planner_(&planner) {}

namespace {

// Port 0 stands for no custom port, so the message names a port only when one was chosen, such as
// 8443.
errs::Error HostnameTaken(const std::string& name, std::int64_t port) {
  if (port != 0) return Invalid("errors.host.hostname_taken_port", "hostname", name, "port", port);
  return Invalid("errors.host.hostname_taken", "hostname", name);
}

// A write of the host refused by the unique host name and port, as the name check words it.
errs::Error HostnameClash(const errs::Error& err, const domain::ProxyHost& host) {
  // apply checks the name before the write begins, so another writer can still take it in between.
  // The unique constraint catches that case, and the operator sees the same message either way.
  if (err.ok()) return {};
  return TakenOnClash(err, "proxy_hosts.hostname", HostnameTaken(host.Hostname, host.CustomPort));
}

}  // namespace

// The host's own id goes with the query so that an edit which keeps its name is not taken for a
// clash with itself.
errs::Error ProxyHostService::checkNameFree(const std::string& name, std::int64_t port, std::uint64_t id) {
  auto taken = repos_.hosts.ExistsByAnyName(name, port, id);
  // A failed lookup is returned as an error and does not count as a free name.
  VYR_TRY(taken);
  if (!*taken) return {};
  return HostnameTaken(name, port);
}

errs::Error ProxyHostService::applyTarget(domain::ProxyHost& host, const ProxyHostInput& in) {
  const std::string address = text::TrimSpace(in.TargetAddress);
  if (in.PoolID) {
    // Giving both is refused rather than letting one win silently.
    if (!address.empty()) return Invalid("errors.host.pool_or_target");
    auto pool = repos_.pools.FindByID(*in.PoolID);
    if (!pool) return IsNotFound(pool.error()) ? Invalid("errors.host.pool_unknown") : pool.error();
    host.PoolID = in.PoolID;
    host.TargetAddress.clear();
    host.TargetPort = 0;
    return {};
  }
  if (address.empty()) return Invalid("errors.host.target_missing");
  if (!IsAddress(address)) return Invalid("errors.common.address_invalid", "address", address);
  // The input's default port is 0, so an address sent without a port is refused here as well.
  if (in.TargetPort < 1 || in.TargetPort > kMaxPort) return Invalid("errors.host.target_port_range");
  host.PoolID.reset();
  host.TargetAddress = address;
  host.TargetPort = in.TargetPort;
  return {};
}

// Returns the chosen sites in the order given and fills `all` with every site, which spares apply
// a second read when it checks the overrides. An empty choice gives an empty result, not the full
// list; apply records that case as AllSites.
errs::Result<std::vector<domain::Site>> ProxyHostService::linkedSites(const ProxyHostInput& in,
                                                                      std::vector<domain::Site>& all) {
  auto read = repos_.sites.FindAll();
  VYR_TRY(read);
  all = std::move(*read);
  // Refused even when the input names no site, because "all sites" would then reach none.
  if (all.empty()) return Invalid("errors.host.no_site");
  std::vector<domain::Site> linked;
  std::set<std::uint64_t> seen;
  for (std::uint64_t id : in.SiteIDs) {
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.ID == id; });
    if (it == all.end()) return Invalid("errors.common.site_unknown");
    if (seen.insert(id).second) linked.push_back(*it);  // a repeated id links once
  }
  return linked;
}

// Must run before the write, so that an unknown security profile gives a message of its own
// instead of a constraint error from storage.
errs::Error ProxyHostService::applyReferences(domain::ProxyHost& host, const ProxyHostInput& in) {
  // Step 11's ids; the security profile is a foreign key, so an unknown one is refused here.
  host.ErrorProfileID = NoneIfZero(in.ErrorProfileID);
  host.SecurityProfileID = NoneIfZero(in.SecurityProfileID);
  if (host.SecurityProfileID) {
    auto profile = repos_.securityProfiles.FindByID(*host.SecurityProfileID);
    if (!profile)
      return IsNotFound(profile.error()) ? Invalid("errors.host.security_profile_unknown") : profile.error();
  }
  return {};
}

// Fills the host step by step, so after an error it is partly changed and must be thrown away, as
// Create and Update do by returning at once. The linked sites are returned and not set on the
// host, because the two callers hand them to the repository differently.
errs::Result<std::vector<domain::Site>> ProxyHostService::apply(domain::ProxyHost& host, const ProxyHostInput& in) {
  const std::uint64_t id = host.ID;
  // 1-4: names and port.
  const std::string hostname = Normalised(in.Hostname);
  if (!IsHostname(hostname)) return Invalid("errors.host.hostname_invalid", "hostname", in.Hostname);
  if (in.CustomPort < 0 || in.CustomPort > kMaxPort) return Invalid("errors.host.custom_port_range");
  // 0 already stands for the standard ports, so naming 80 or 443 as a custom port is refused.
  if (in.CustomPort == 80 || in.CustomPort == 443) return Invalid("errors.host.custom_port_standard");
  VYR_TRY(checkNameFree(hostname, in.CustomPort, id));
  // Starts with the host name itself, so an alias that repeats it is dropped. With host name
  // "a.example.com", the aliases "A.example.com", "b.example.com" and "B.example.com" leave only
  // "b.example.com".
  std::set<std::string> names{hostname};
  std::vector<std::string> aliases;
  for (const auto& given : in.Aliases) {
    std::string alias = Normalised(given);
    if (alias.empty()) continue;
    if (!IsHostname(alias)) return Invalid("errors.host.hostname_invalid", "hostname", given);
    if (names.contains(alias)) continue;
    VYR_TRY(checkNameFree(alias, in.CustomPort, id));
    names.insert(alias);
    aliases.push_back(std::move(alias));
  }
  // 5-7: target, sites, the host's own columns.
  VYR_TRY(applyTarget(host, in));
  std::vector<domain::Site> allSites;
  auto linked = linkedSites(in, allSites);
  VYR_TRY(linked);
  host.Hostname = hostname;
  host.SetAliasList(aliases);
  // Recorded as a flag, so an empty list of links can be read as all sites and not as none.
  host.AllSites = in.SiteIDs.empty();
  host.Protocol = "http";
  host.Enabled = in.Enabled.value_or(true);
  host.CustomPort = in.CustomPort;
  // 8-10: backend protocol, options, and what only an own target carries.
  std::string protocol = text::TrimSpace(in.BackendProtocol);
  if (protocol.empty()) protocol = "http";
  if (protocol != "http" && protocol != "https") return Invalid("errors.common.target_protocol");
  // Protocol and options are checked even when a pool is chosen and they are discarded just below,
  // so a faulty value is refused in both cases.
  VYR_TRY(ValidateOptions(in.Options));
  // Relies on applyTarget having settled PoolID above. Each setting is cleared explicitly, because
  // on an update the host may still carry values from the time it had its own target.
  if (host.PoolID) {
    // The pool carries these settings instead.
    host.BackendProtocol.clear();
    host.BackendTLSMode.clear();
    host.Pinned() = domain::PinnedCertificate{};
    host.SetHeaderList(std::vector<domain::HostHeader>{});
    host.Options() = domain::BackendOptions{};
  } else {
    // Set before ApplyTargetTLS, which drops the mode and the pin unless the protocol is "https".
    host.BackendProtocol = protocol;
    VYR_TRY(ApplyTargetTLS(host, in.BackendTLSMode, in.PinnedPEM));
    auto headers = ValidatedHeaders(in.Headers);
    VYR_TRY(headers);
    host.SetHeaderList(*headers);
    host.Options() = in.Options;
  }
  // 11: flags.
  host.ForceHTTPS = in.ForceHTTPS.value_or(true);
  host.HSTS = in.HSTS;
  host.SecurityHeaders = in.SecurityHeaders;
  host.WebSocket = in.WebSocket;
  host.HTTP2 = in.HTTP2.value_or(true);
  host.Features() = in.Features();
  // Has to follow the group copy, which would otherwise overwrite the default. With the cache on,
  // a lifetime of 0 or less takes the default; with the cache off, the value stays as given.
  if (in.CacheEnabled && in.CacheTTLSeconds <= 0) host.CacheTTLSeconds = domain::HostFeatures::kDefaultCacheTTLSeconds;
  VYR_TRY(applyReferences(host, in));
  host.Security() = in.Security();
  // Placed after the group copies, since they would put the mode back as it was typed.
  host.WAFMode = WAFMode(in.WAFMode);
  host.GeoBlockEnabled = in.GeoBlockEnabled;
  host.GeoBlockMode = GeoBlockMode(in.GeoBlockMode);
  // " de,at " is stored as "DE,AT".
  host.GeoCountries = text::ToUpper(text::TrimSpace(in.GeoCountries));
  host.DNSEnabled = in.DNSEnabled.value_or(true);
  // Zero, which is also the default of an absent member, and negative values become 1 second; 300
  // stays 300.
  host.DNSTTLSeconds = in.DNSTTLSeconds <= 0 ? 1 : in.DNSTTLSeconds;
  // 12-15: certificate, path rules, IP group, rate limit. A certificate id of 0 means none.
  host.CertificateID = NoneIfZero(in.CertificateID);
  if (host.CertificateID && !repos_.certificates.FindByID(*host.CertificateID))
    return Invalid("errors.host.certificate_unknown");
  auto paths = ValidatedPathRules(in.PathRules, repos_.ipGroups);
  VYR_TRY(paths);
  host.SetPathList(*paths);
  host.IPGroupID = NoneIfZero(in.IPGroupID);
  if (host.IPGroupID && !repos_.ipGroups.FindByID(*host.IPGroupID)) return Invalid("errors.host.ip_group_unknown");
  if (in.RateLimitPer10s < 0 || in.RateLimitPer10s > kMaxRateLimit) return Invalid("errors.host.rate_limit_range");
  host.RateLimitPer10s = in.RateLimitPer10s;
  // The overrides are checked against the sites read above.
  auto overrides = in.Overrides.empty()
                       ? errs::Result<std::vector<domain::ProxyHostOverride>>(std::vector<domain::ProxyHostOverride>{})
                       : ValidatedOverrides(in.Overrides, allSites);
  VYR_TRY(overrides);
  host.Overrides = std::move(*overrides);
  return linked;
}

// A failed read back is not an error, because the write itself succeeded. The host as entered is
// returned instead, and readBack tells planned not to rely on it.
domain::ProxyHost ProxyHostService::reloaded(domain::ProxyHost host, bool& readBack) {
  auto again = repos_.hosts.FindByID(host.ID);
  readBack = again.ok();
  if (readBack) host = std::move(*again);
  return host;
}

// A planning error travels beside the host and does not replace it, so the caller learns that the
// change is stored even when its plan failed. The plan is made before the host is moved into the
// result.
Planned<domain::ProxyHost> ProxyHostService::planned(domain::ProxyHost host, bool readBack) {
  // The planner takes the host as read back in the change's transaction rather than reading it
  // once more.
  errs::Error plan = readBack ? planner_->PlanStoredHost(host) : planner_->PlanHosts({host.ID});
  return Planned<domain::ProxyHost>{std::move(host), std::move(plan)};
}

errs::Result<std::vector<domain::ProxyHost>> ProxyHostService::List() { return repos_.hosts.FindAll(); }

errs::Result<std::optional<domain::Time>> ProxyHostService::LatestChange() {
  VYR_ASSIGN_OR_RETURN(auto stamp, repos_.hosts.Stamp({}));
  return stamp.latest;
}

errs::Result<domain::ProxyHost> ProxyHostService::Get(std::uint64_t id) { return repos_.hosts.FindByID(id); }

errs::Result<Planned<domain::ProxyHost>> ProxyHostService::Create(const ProxyHostInput& input,
                                                                  const ChangeAudit<domain::ProxyHost>& audit) {
  domain::ProxyHost host;
  host.Protocol = "http";
  auto sites = apply(host, input);
  VYR_TRY(sites);
  // CreateAsEntered receives only the host, so the links must be on it before the write.
  host.Sites = *sites;
  // Declared outside the lambda because reloaded sets it during the store and planned reads it
  // afterwards.
  bool readBack = false;
  VYR_ASSIGN_OR_RETURN(auto stored, StoreAudited(audit, [&]() -> errs::Result<domain::ProxyHost> {
                         VYR_TRY(HostnameClash(repos_.hosts.CreateAsEntered(host), host));
                         return reloaded(host, readBack);
                       }));
  return planned(std::move(stored), readBack);
}

// Starts from the stored host, so what apply leaves alone survives, such as a pin whose PEM was
// not sent again. An unknown id ends here, before the input is looked at.
errs::Result<Planned<domain::ProxyHost>> ProxyHostService::Update(std::uint64_t id, const ProxyHostInput& input,
                                                                  const ChangeAudit<domain::ProxyHost>& audit) {
  auto host = repos_.hosts.FindByID(id);
  VYR_TRY(host);
  auto sites = apply(*host, input);
  VYR_TRY(sites);
  // A copy of its own, since the repository is given the overrides as a separate argument next to
  // the host.
  std::vector<domain::ProxyHostOverride> overrides = host->Overrides;
  bool readBack = false;
  VYR_ASSIGN_OR_RETURN(auto stored, StoreAudited(audit, [&]() -> errs::Result<domain::ProxyHost> {
                         VYR_TRY(HostnameClash(repos_.hosts.Update(*host, *sites, overrides), *host));
                         // Without this, a failed read back would return the host with its former
                         // links.
                         host->Sites = *sites;
                         return reloaded(*host, readBack);
                       }));
  return planned(std::move(stored), readBack);
}

errs::Error ProxyHostService::Delete(std::uint64_t id, const DeletionAudit& audit) {
  // Looked up first so that an unknown id returns the lookup's error and no deletion is started.
  VYR_TRY(repos_.hosts.FindByID(id));
  VYR_TRY(StoreAudited(audit, [&]() -> errs::Result<std::uint64_t> {
    VYR_TRY(repos_.hosts.Delete(id));
    return id;
  }));
  // Runs once the deletion is stored, so an error from here does not mean that the host is still
  // there.
  return planner_->PlanHosts({id});
}

// Maps each pool's id to its name; without pools the map is empty, which is not an error.
errs::Result<std::map<std::uint64_t, std::string>> ProxyHostService::PoolNames() {
  auto pools = repos_.pools.FindAll();
  VYR_TRY(pools);
  std::map<std::uint64_t, std::string> names;
  for (const auto& p : *pools) names[p.ID] = p.Name;
  return names;
}

// Connects to the target to read its chain and leaves the hosts alone. To take effect, the PEM has
// to come back as the pinned PEM of a Create or Update.
errs::Result<domain::PinnedCertificate> ProxyHostService::FetchTargetCertificate(const lifecycle::Context& ctx,
                                                                                 std::string_view address,
                                                                                 std::int64_t port) {
  const std::string host = text::TrimSpace(address);
  if (host.empty()) return Invalid("errors.host.pin_address_required");
  if (port < 1 || port > kMaxPort) return Invalid("errors.host.target_port_range");
  auto pin = certificates::FetchTargetCertificate(ctx, host, static_cast<int>(port));
  if (!pin) return UserError(pin.error());
  return pin;
}

}  // namespace vyr::core::services
