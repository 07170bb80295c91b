/*
 * Compares the rows stored for a node with what the node really holds and records the result as
 * the rows' state. The full reconcile entry points load the rows, have the node read and compared
 * into a map from row ID to reason, and hand that map to PersistDrift, which alone changes states.
 * Throughout, an empty text means no difference, and a check returns at the first difference it
 * meets, so a reason names one cause and not a full list. Proxy rows are dispatched through the
 * kProxyDrift table, which decides both which lists are fetched and which check runs. A failed
 * read of the node ends the run before any state is touched.
 */
#include "internal/core/reconcile/drift.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>

#include "internal/core/domain/object_states.hpp"
#include "internal/core/reconcile/apply.hpp"
#include "internal/core/reconcile/ipgroup_map.hpp"
#include "internal/core/reconcile/names.hpp"
#include "internal/core/reconcile/object_kinds.hpp"
#include "internal/i18n/message.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::reconcile {

using domain::ObjectState;

namespace {

// Callers treat any non-empty text as drift, and PersistDrift compares the encoded text with the
// stored one, so the same difference must encode the same way on each run.
template <typename... Args>
std::string Reason(std::string key, Args&&... pairs) {
  return i18n::M(std::move(key), std::forward<Args>(pairs)...).Encode();
}

std::string Ms(std::int64_t v) { return std::to_string(v) + " ms"; }

std::string HostPort(const drivers::Server& s) {
  const std::string address = s.Address.find(':') != std::string::npos ? "[" + s.Address + "]" : s.Address;
  return address + ":" + std::to_string(s.Port);
}

// Map entries by key; the first entry of a key counts.
std::map<std::string, std::string> ByKey(const std::vector<drivers::Route>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) out.emplace(e.Host, e.Backend);
  return out;
}

// Returns a copy of the value. Having no entry (nullopt) stays distinct from an entry with an
// empty value, which the checks need to tell "missing" from "differs".
std::optional<std::string> Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// What a proxy node holds, read once per check.
struct ProxyView {
  std::map<std::string, std::string> routes;
  std::map<std::string, drivers::Backend> backends;
  std::map<std::string, std::string> certificates;  // name → serial number
  // Names only; pinned CAs and error pages are both looked up here.
  std::set<std::string> generalFiles;
  // Like the other lists beyond routes and backends, these are filled only when a row's kind asks
  // for them, so an empty map may also mean that it was not read.
  std::map<std::string, std::string> ipGroups, errorRoutes, rateLimits;
  std::vector<std::string> authKeys;           // in the node's order
  std::map<std::string, drivers::Bind> binds;  // the frontend's binds by name
};

// The lists of a proxy node that a kind's check reads beyond its routes and backends.
enum class ProxyList { None, Certificates, Binds, GeneralFiles, IPGroups, ErrorRoutes, RateLimits };

// The list a stored kind's check reads (defined beside the kind table below).
ProxyList ListOf(std::string_view kind);

// Fetches routes and backends on each call and the other lists only if some row's kind reads them:
// rows of kinds Route and Cert lead to routes, backends and certificates, nothing more. Any failed
// read returns its error instead of a partly filled view, because an unread list would make its
// objects look missing.
errs::Result<ProxyView> ReadProxy(const Context& ctx, drivers::ProxyDriver& d,
                                  const std::vector<domain::ManagedObject>& rows) {
  std::set<ProxyList> needed;
  for (const auto& r : rows) needed.insert(ListOf(r.Kind));
  ProxyView v;
  VYR_ASSIGN_OR_RETURN(auto routes, d.Routes(ctx));
  v.routes = ByKey(routes);
  VYR_ASSIGN_OR_RETURN(auto backends, d.Backends(ctx));
  // Both arguments travel as references and the pair builds its key before its value, so the name
  // is copied before the backend is moved from.
  for (auto& b : backends) v.backends.emplace(b.Name, std::move(b));
  if (needed.count(ProxyList::Certificates)) {
    VYR_ASSIGN_OR_RETURN(auto certs, d.Certificates(ctx));
    for (const auto& c : certs) v.certificates.emplace(c.Name, c.SerialNumber);
  }
  if (needed.count(ProxyList::Binds)) {
    VYR_ASSIGN_OR_RETURN(auto binds, d.Binds(ctx, kFrontend));
    for (auto& b : binds) v.binds.emplace(b.Name, std::move(b));
  }
  if (needed.count(ProxyList::GeneralFiles)) {
    VYR_ASSIGN_OR_RETURN(auto files, d.GeneralFiles(ctx));
    v.generalFiles.insert(files.begin(), files.end());
  }
  // Ties each map-backed list to the name of its map on the node and to the member of v it fills.
  // The pointers refer to the local v, so the table must not outlive this call.
  const struct {
    ProxyList list;
    std::string_view map;
    std::map<std::string, std::string>* entries;
  } maps[] = {{ProxyList::IPGroups, kIPGroupsMap, &v.ipGroups},
              {ProxyList::ErrorRoutes, kErrorsMap, &v.errorRoutes},
              {ProxyList::RateLimits, kRateLimitsMap, &v.rateLimits}};
  for (const auto& m : maps) {
    if (!needed.count(m.list)) continue;
    VYR_ASSIGN_OR_RETURN(auto entries, d.MapEntries(ctx, m.map));
    *m.entries = ByKey(entries);
    // IP groups need a second map, the one with the credentials. Only its keys are kept, since
    // IPGroupDrift looks for keys that should no longer be there.
    if (m.list != ProxyList::IPGroups) continue;
    VYR_ASSIGN_OR_RETURN(auto auth, d.MapEntries(ctx, kAuthMap));
    for (const auto& e : auth) v.authKeys.push_back(e.Host);
  }
  return v;
}

// Servers are matched by name, so their order does not matter. The first pass finds wanted servers
// that are absent or differ, the second finds servers nobody wants. With a and b wanted and b and
// c present, the reason is the missing a; c is reported only once a is there.
std::string ServersDrift(const BackendPayload& desired, const drivers::Backend& actual) {
  std::set<std::string> desiredNames;
  for (const auto& want : desired.Server) {
    desiredNames.insert(want.Name);
    auto have = std::find_if(actual.Server.begin(), actual.Server.end(),
                             [&](const drivers::Server& s) { return s.Name == want.Name; });
    if (have == actual.Server.end()) return Reason("drift.server_missing", "name", want.Name);
    if (have->Address != want.Address || have->Port != want.Port) {
      return Reason("drift.server_address", "name", want.Name, "actual", HostPort(*have), "desired", HostPort(want));
    }
    // Compared exactly, zero included, unlike the numeric options in OptionsDrift, where zero
    // means no wish.
    if (have->MaxConnections != want.MaxConnections) {
      return Reason("drift.value_differs", "field", "maxconn (" + want.Name + ")", "actual", have->MaxConnections,
                    "desired", want.MaxConnections);
    }
  }
  for (const auto& s : actual.Server) {
    if (!desiredNames.count(s.Name)) return Reason("drift.server_extra", "name", s.Name);
  }
  return {};
}

// Every network the group wants must list it; no other entry may list it, and no auth key of
// the group may be one the payload lacks (an old password would still be accepted).
std::string IPGroupDrift(const IPGroupPayload& p, const ProxyView& v) {
  const std::map<std::string, std::string> entries = DesiredEntries(p);
  // An absent CIDRs list counts as empty here, so the loop does nothing.
  for (const auto& cidr : p.CIDRs.value_or(std::vector<std::string>{})) {
    auto have = Lookup(v.ipGroups, cidr);
    if (!have) return Reason("drift.ipgroup_network_missing", "cidr", cidr);
    // Tests whether the group is listed, not whether the whole value is equal, so a value that
    // also lists other groups is no drift.
    if (!ListsGroup(*have, p.Name)) {
      // The reason shows the full value wanted for this network, or just the group's name if
      // DesiredEntries has no entry under exactly this text.
      auto want = entries.find(cidr);
      return Reason("drift.ipgroup_network_group", "cidr", cidr, "actual", *have, "desired",
                    want != entries.end() ? want->second : p.Name);
    }
  }
  // Without a CIDRs list the check ends here. A list that is present but empty goes on, so
  // networks and auth keys left on the node are still found.
  if (!p.CIDRs) return {};
  // DesiredEntries may hold networks that CIDRs does not list. They get the same two tests; those
  // in CIDRs were already handled above.
  for (const auto& [network, value] : entries) {
    if (std::find(p.CIDRs->begin(), p.CIDRs->end(), network) != p.CIDRs->end()) continue;
    auto have = Lookup(v.ipGroups, network);
    if (!have) return Reason("drift.ipgroup_network_missing", "cidr", network);
    if (!ListsGroup(*have, p.Name)) {
      return Reason("drift.ipgroup_network_group", "cidr", network, "actual", *have, "desired", value);
    }
  }
  // The opposite direction: an entry on the node is extra only if it lists this group. Entries of
  // other groups are left to those groups' own rows.
  for (const auto& [network, value] : v.ipGroups) {
    if (!entries.count(network) && ListsGroup(value, p.Name))
      return Reason("drift.ipgroup_network_extra", "cidr", network);
  }
  for (const auto& key : v.authKeys) {
    // The map holds the keys of all groups, so foreign ones are skipped. The reason carries the
    // user taken from the key, not the key itself.
    if (!IsAuthKeyOf(key, p.Name)) continue;
    if (std::find(p.AuthTokens.begin(), p.AuthTokens.end(), key) == p.AuthTokens.end()) {
      return Reason("drift.ipgroup_token_extra", "user", AuthKeyUser(key, p.Name));
    }
  }
  return {};
}

// A custom port's bind: present under its name, listening on the port with the TLS settings
// of the payload.
std::string BindDrift(const domain::ManagedObject& row, const BindPayload& p, const ProxyView& v) {
  // The row's key is the port as text and yields the bind's name. The whole key must be digits:
  // "8443x" parses as 8443 but stops before the x, so the end check rejects it, and an empty key
  // fails through ec.
  std::int64_t port = 0;
  const auto [end, ec] = std::from_chars(row.Key.data(), row.Key.data() + row.Key.size(), port);
  if (ec != std::errc() || end != row.Key.data() + row.Key.size()) return "invalid bind port " + row.Key;
  auto it = v.binds.find(BindName(port));
  if (it == v.binds.end()) return Reason("drift.bind_missing", "port", port);
  const drivers::Bind& have = it->second;
  auto differs = [](const char* field, auto actual, auto desired) {
    return Reason("drift.value_differs", "field", field, "actual", actual, "desired", desired);
  };
  if (have.Port != p.Port) return differs("bind port", have.Port, p.Port);
  if (have.SSL != p.SSL) return differs("ssl", have.SSL, p.SSL);
  if (have.SSLCertificate != p.SSLCertificate) return differs("crt", have.SSLCertificate, p.SSLCertificate);
  if (have.ALPN != p.ALPN) return differs("alpn", have.ALPN, p.ALPN);
  return {};
}

// The certificate is found by the row's key and compared by serial number, so a different
// certificate stored under the same name is noticed.
std::string CertDrift(const domain::ManagedObject& row, const CertPayload& p, const ProxyView& v) {
  auto it = v.certificates.find(row.Key);
  if (it == v.certificates.end()) return Reason("drift.cert_missing");
  if (it->second != p.SerialNumber) return Reason("drift.cert_serial");
  return {};
}

// A host without an entry and a host that points to another backend get different reasons; only
// the second can name an actual value.
std::string RouteDrift(const domain::ManagedObject& row, const RoutePayload& p, const ProxyView& v) {
  auto have = Lookup(v.routes, row.Key);
  if (!have) return Reason("drift.route_missing");
  if (*have != p.Backend) return Reason("drift.route_differs", "actual", *have, "desired", p.Backend);
  return {};
}

// Finds the backend by the row's key and leaves the field comparison to BackendDrift.
std::string BackendRowDrift(const domain::ManagedObject& row, const BackendPayload& p, const ProxyView& v) {
  auto it = v.backends.find(row.Key);
  if (it == v.backends.end()) return Reason("drift.backend_missing");
  return BackendDrift(p, it->second);
}

// Gives IPGroupDrift the signature that Decoded expects. The row is not needed because the group's
// name comes from the payload.
std::string IPGroupRowDrift(const domain::ManagedObject&, const IPGroupPayload& p, const ProxyView& v) {
  return IPGroupDrift(p, v);
}

// Checks that a file of the payload's name exists; its content is not compared.
std::string PinnedCADrift(const domain::ManagedObject&, const CertPayload& p, const ProxyView& v) {
  return v.generalFiles.count(p.Name) ? std::string() : Reason("drift.pin_missing");
}

// As with pinned CAs, the presence of the file by name is the whole check.
std::string ErrorPageDrift(const domain::ManagedObject&, const ErrorPagePayload& p, const ProxyView& v) {
  return v.generalFiles.count(p.Name) ? std::string() : Reason("drift.error_page_missing");
}

// The rules are compared as one text, the map value that p.Value() gives, so any difference in
// that text counts as drift.
std::string RateLimitDrift(const domain::ManagedObject& row, const RateLimitPayload& p, const ProxyView& v) {
  auto have = Lookup(v.rateLimits, row.Key);
  if (!have) return Reason("drift.rules_missing");
  if (*have != p.Value()) return Reason("drift.rules_differ", "actual", *have, "desired", p.Value());
  return {};
}

// A missing entry reads as an empty backend. A payload with an empty Backend therefore matches a
// host that has no entry, and any other payload reports a difference with an empty actual value.
std::string ErrorRouteDrift(const domain::ManagedObject& row, const ErrorRoutePayload& p, const ProxyView& v) {
  const std::string have = Lookup(v.errorRoutes, row.Key).value_or("");
  if (have != p.Backend) return Reason("drift.route_differs", "actual", have, "desired", p.Backend);
  return {};
}

using ProxyRowCheck = std::string (*)(const domain::ManagedObject&, const ProxyView&);

// A kind's check reads its payload first; an unreadable payload is the row's reason.
template <typename Payload, std::string (*Check)(const domain::ManagedObject&, const Payload&, const ProxyView&)>
std::string Decoded(const domain::ManagedObject& row, const ProxyView& v) {
  // Check is a template argument, so each instantiation is a plain function without state and its
  // address fits the constexpr table below.
  Payload p;
  if (auto err = Decode(row, p); !err.ok()) return err.text();
  return Check(row, p, v);
}

// What each proxy kind's drift check reads from the node and how it compares.
struct ProxyKindDrift {
  ObjectKind kind;
  ProxyList reads;
  ProxyRowCheck check;
};

// The second column must name the list its check reads; otherwise ReadProxy may leave that part of
// the view empty and the check would report objects as missing. Backend and Route have None
// because their lists are fetched regardless. PinnedCA and ErrorPage share one list, which is
// still read only once.
constexpr ProxyKindDrift kProxyDrift[] = {
    {ObjectKind::Backend, ProxyList::None, Decoded<BackendPayload, BackendRowDrift>},
    {ObjectKind::Route, ProxyList::None, Decoded<RoutePayload, RouteDrift>},
    {ObjectKind::Cert, ProxyList::Certificates, Decoded<CertPayload, CertDrift>},
    {ObjectKind::PinnedCA, ProxyList::GeneralFiles, Decoded<CertPayload, PinnedCADrift>},
    {ObjectKind::RateLimit, ProxyList::RateLimits, Decoded<RateLimitPayload, RateLimitDrift>},
    {ObjectKind::Bind, ProxyList::Binds, Decoded<BindPayload, BindDrift>},
    {ObjectKind::IPGroup, ProxyList::IPGroups, Decoded<IPGroupPayload, IPGroupRowDrift>},
    {ObjectKind::ErrorPage, ProxyList::GeneralFiles, Decoded<ErrorPagePayload, ErrorPageDrift>},
    {ObjectKind::ErrorRoute, ProxyList::ErrorRoutes, Decoded<ErrorRoutePayload, ErrorRouteDrift>},
};
static_assert(CoversKinds(kProxyDrift, kNodeKindProxy), "every proxy kind needs its drift check");

// The row of a stored kind; none for a text no proxy kind has (its apply reports it).
const ProxyKindDrift* DriftOf(std::string_view kind) {
  auto decoded = DecodeProxyKind(kind);
  if (!decoded) return nullptr;
  for (const auto& d : kProxyDrift)
    if (d.kind == *decoded) return &d;
  return nullptr;
}

// Declared ahead because ReadProxy uses it before the table exists. An unknown kind asks for no
// list.
ProxyList ListOf(std::string_view kind) {
  const ProxyKindDrift* d = DriftOf(kind);
  return d != nullptr ? d->reads : ProxyList::None;
}

// A row of unknown kind yields no reason and so counts as not drifted here.
std::string ProxyRowDrift(const domain::ManagedObject& row, const ProxyView& v) {
  const ProxyKindDrift* d = DriftOf(row.Kind);
  return d != nullptr ? d->check(row, v) : std::string();
}

}  // namespace

// Rows being deleted or still waiting for an apply are expected to differ from the node, so a
// difference there says nothing about drift.
bool TakesPartInDrift(const domain::ManagedObject& row) { return !row.Deleting && !row.Pending(); }

// Compares the rules position by position after bringing the wanted ones into the node's order.
// Wanted response A, request B, response C becomes B, A, C; the partition must be stable, or A and
// C could swap and show a false difference.
std::string HeaderDrift(const std::vector<drivers::HeaderRule>& wanted,
                        const std::vector<drivers::HeaderRule>& actual) {
  // The node holds request and response headers in two rule lists, each in the host's order,
  // and reads the request list back first: positions count in that order.
  std::vector<drivers::HeaderRule> desired = wanted;
  std::stable_partition(desired.begin(), desired.end(),
                        [](const drivers::HeaderRule& h) { return h.Direction == "request"; });
  // Equal sizes are also what keeps actual[i] in range in the loop below.
  if (desired.size() != actual.size()) {
    return Reason("drift.header_count", "actual", static_cast<std::int64_t>(actual.size()), "desired",
                  static_cast<std::int64_t>(desired.size()));
  }
  for (std::size_t i = 0; i < desired.size(); ++i) {
    if (desired[i] != actual[i]) return Reason("drift.header_differs", "name", desired[i].Name);
  }
  return {};
}

// Positive numbers and a non-empty Reuse state a wish; zero or empty leaves the node's value
// alone. A wanted connect timeout of 0 against 5000 on the node is no drift, while 3000 against
// 5000 is reported as "5000 ms" and "3000 ms". Redispatch, Compression, CookieName and
// HashConsistent have no such unset value and are compared as they are.
std::string OptionsDrift(const BackendPayload& d, const drivers::Backend& a) {
  auto differs = [](const char* field, auto actual, auto desired) {
    return Reason("drift.value_differs", "field", field, "actual", actual, "desired", desired);
  };
  // One member pointer reads the same field from both sides, so a new timeout needs just one more
  // row here.
  const struct {
    const char* field;
    std::int64_t drivers::Backend::*value;
  } timeouts[] = {{"connect-timeout", &drivers::Backend::TimeoutConnectMs},
                  {"server-timeout", &drivers::Backend::TimeoutServerMs},
                  {"queue-timeout", &drivers::Backend::TimeoutQueueMs},
                  {"http-request-timeout", &drivers::Backend::TimeoutHTTPRequestMs},
                  {"keep-alive-timeout", &drivers::Backend::TimeoutKeepAliveMs},
                  {"tunnel-timeout", &drivers::Backend::TimeoutTunnelMs}};
  for (const auto& t : timeouts) {
    if (d.*t.value > 0 && d.*t.value != a.*t.value) return differs(t.field, Ms(a.*t.value), Ms(d.*t.value));
  }
  if (d.Retries > 0 && d.Retries != a.Retries) return differs("retries", a.Retries, d.Retries);
  if (d.Redispatch != a.Redispatch) return differs("redispatch", a.Redispatch, d.Redispatch);
  if (!d.Reuse.empty() && d.Reuse != a.Reuse) return differs("http-reuse", a.Reuse, d.Reuse);
  if (d.Compression != a.Compression) return differs("compression", a.Compression, d.Compression);
  // An empty wanted name is a real wish: a cookie still configured on the node is then drift.
  if (d.CookieName != a.CookieName) return differs("cookie", a.CookieName, d.CookieName);
  if (d.CheckIntervalMs > 0 && d.CheckIntervalMs != a.CheckIntervalMs) {
    return differs("inter", Ms(a.CheckIntervalMs), Ms(d.CheckIntervalMs));
  }
  if (d.CheckFall > 0 && d.CheckFall != a.CheckFall) return differs("fall", a.CheckFall, d.CheckFall);
  if (d.CheckRise > 0 && d.CheckRise != a.CheckRise) return differs("rise", a.CheckRise, d.CheckRise);
  if (d.HashConsistent != a.HashConsistent) return differs("hash-type consistent", a.HashConsistent, d.HashConsistent);
  return {};
}

// Goes through the backend's own settings, then headers, options and servers, and returns the
// first difference. A wrong balance therefore hides a missing server until the balance is right.
std::string BackendDrift(const BackendPayload& d, const drivers::Backend& a) {
  auto differs = [](const char* field, const std::string& actual, const std::string& desired) {
    return Reason("drift.value_differs", "field", field, "actual", actual, "desired", desired);
  };
  if (!d.Balance.empty() && d.Balance != a.Balance) return differs("balance", a.Balance, d.Balance);
  // The node carries a check URI only while the check is on (a pool keeps its URI when off).
  if (d.CheckHTTP && !d.CheckURI.empty() && d.CheckURI != a.CheckURI) return differs("httpchk", a.CheckURI, d.CheckURI);
  // An empty protocol in the payload stands for "http" and is replaced before comparing, so it
  // matches a node that reports "http".
  const std::string protocol = d.Protocol.empty() ? "http" : d.Protocol;
  if (protocol != a.Protocol) return differs("protocol", a.Protocol, protocol);
  // The verify mode matters only for https. Empty and "none" mean the same, so both sides are
  // normalised before they are compared and shown.
  if (protocol == "https") {
    auto mode = [](const std::string& m) { return m.empty() ? std::string("none") : m; };
    if (mode(d.TLSMode) != mode(a.TLSMode)) return differs("verify", mode(a.TLSMode), mode(d.TLSMode));
  }
  if (auto r = HeaderDrift(d.Header, a.Header); !r.empty()) return r;
  if (auto r = OptionsDrift(d, a); !r.empty()) return r;
  return ServersDrift(d, a);
}

// Takes the node's entries of one name and type and asks that each wanted value is among them.
// Further values in the group are not reported, and a payload without values has no drift.
std::string RecordDrift(const RecordPayload& desired, const std::vector<drivers::Record>& group,
                        const drivers::DNSInfo& probe) {
  for (const auto& value : desired.Values) {
    // An entry switched off on the node answers nothing: it does not count as there.
    auto have = std::find_if(group.begin(), group.end(),
                             [&](const drivers::Record& r) { return r.Value == value && !r.Disabled; });
    if (have == group.end()) return Reason("drift.record_value_missing", "value", value);
    // The TTL counts only if the node keeps one per entry and the payload sets one; a TTL of 0
    // accepts whatever the node has.
    if (probe.TTLPerEntry && desired.TTLSeconds > 0 && have->TTLSeconds != desired.TTLSeconds) {
      return Reason("drift.value_differs", "field", "TTL", "actual", std::to_string(have->TTLSeconds) + " s", "desired",
                    std::to_string(desired.TTLSeconds) + " s");
    }
  }
  return {};
}

// Reads the node once and checks all rows against that view. The result holds only rows with a
// difference; a row that matches and a row that was skipped both have no entry.
errs::Result<DriftReasons> DriftProxy(const Context& ctx, drivers::ProxyDriver& driver,
                                      const std::vector<domain::ManagedObject>& rows) {
  VYR_ASSIGN_OR_RETURN(auto view, ReadProxy(ctx, driver, rows));
  DriftReasons reasons;
  for (const auto& row : rows) {
    if (!TakesPartInDrift(row)) continue;
    if (auto r = ProxyRowDrift(row, view); !r.empty()) reasons[row.ID] = std::move(r);
  }
  return reasons;
}

// Reads all records once and groups them by folded name and type, so each row needs just one
// lookup. Rows of other kinds are passed over.
errs::Result<DriftReasons> DriftDNS(const Context& ctx, drivers::DNSDriver& driver,
                                    const std::vector<domain::ManagedObject>& rows, const drivers::DNSInfo& probe) {
  VYR_ASSIGN_OR_RETURN(auto records, driver.Records(ctx));
  // DNS names compare ignoring case, as applying and the foreign check compare them.
  std::map<std::string, std::vector<drivers::Record>> groups;
  // The key is built before push_back moves the record into its group, so the name and type are
  // still intact when they are read.
  for (auto& r : records) groups[RecordKey(text::FoldKeyOf(r.Name), r.Type)].push_back(std::move(r));
  static const std::vector<drivers::Record> kNone;
  DriftReasons reasons;
  for (const auto& row : rows) {
    if (!DecodeDNSKind(row.Kind).ok() || !TakesPartInDrift(row)) continue;
    RecordPayload p;
    if (auto err = Decode(row, p); !err.ok()) {
      // An unreadable payload becomes this row's reason, and the remaining rows are still checked.
      reasons[row.ID] = err.text();
      continue;
    }
    // A name and type unknown to the node gets the shared empty list, so RecordDrift reports the
    // first wanted value as missing.
    auto g = groups.find(RecordKey(text::FoldKeyOf(p.Name), p.Type));
    if (auto r = RecordDrift(p, g == groups.end() ? kNone : g->second, probe); !r.empty())
      reasons[row.ID] = std::move(r);
  }
  return reasons;
}

// Turns the reasons into state changes. A synced row with a reason moves to drift; a row in drift
// is written again only if its reason changed; a row in drift without a reason returns to synced
// with its error text cleared. Rows that match and were not in drift are left alone. A failure on
// one row does not stop the others.
void PersistDrift(storage::repositories::ManagedObjectRepository& objects,
                  const std::vector<domain::ManagedObject>& rows, const DriftReasons& reasons, const NodeLogger& log) {
  for (const auto& row : rows) {
    if (row.Deleting) continue;
    const std::string object = row.Kind + "/" + row.Key;
    auto state = domain::DecodeObjectState(row.State);
    // With an unreadable state it is unknown whether the row may be judged, so it is logged and
    // left unchanged.
    if (!state) {
      log.error("read managed objects", {{"object", object}, {"error", state.error()}});
      continue;
    }
    // Rows waiting for an apply or an operator's decision are not judged by what the node holds.
    if (*state == ObjectState::Pending || *state == ObjectState::Failed || *state == ObjectState::Conflict) continue;
    auto it = reasons.find(row.ID);
    const bool drifted = *state == ObjectState::Drift;
    if (it != reasons.end() && !drifted) {
      log.warn("drift detected", {{"object", object}, {"reason", it->second}});
      if (auto err = objects.SetState(row, domain::kStateDrift, it->second); !err.ok()) {
        log.error("record drift", {{"object", object}, {"error", err}});
      }
    } else if (it != reasons.end()) {
      // Comparing with the stored text keeps a lasting difference from being written and logged
      // again on each run.
      if (it->second != row.LastError) (void)objects.SetState(row, domain::kStateDrift, it->second);
    } else if (drifted) {
      log.info("drift resolved", {{"object", object}});
      if (auto err = objects.SetState(row, domain::kStateSynced, ""); !err.ok()) {
        log.error("clear drift", {{"object", object}, {"error", err}});
      }
    }
  }
}

// Loads the rows, compares them with the node and persists the outcome, in that order. An error is
// returned when the rows or the node cannot be read; failures to save a single row's state are
// handled in PersistDrift and do not reach the caller.
errs::Error FullReconcileProxy(const Context& ctx, drivers::ProxyDriver& driver,
                               storage::repositories::ManagedObjectRepository& objects, std::uint64_t nodeID,
                               const NodeLogger& log) {
  // A process killed inside a transaction leaves it open on the node, and the node caps how
  // many it keeps: once per period the ones that can no longer commit are removed.
  if (auto err = driver.DiscardStaleTransactions(ctx); !err.ok()) {
    // Clean-up is not needed for the comparison, so its failure is only logged and the run goes
    // on.
    log.warn("discard stale transactions", {{"error", err}});
  }
  auto rows = objects.ForNode(kNodeKindProxy, nodeID);
  if (!rows) {
    log.error("read managed objects", {{"error", rows.error()}});
    return rows.error();
  }
  auto reasons = DriftProxy(ctx, driver, *rows);
  // Returning here keeps the stored states as they were: a node that cannot be read must not make
  // its rows look drifted or resolved.
  if (!reasons) {
    log.warn("full reconcile not possible", {{"error", reasons.error()}});
    return reasons.error();
  }
  PersistDrift(objects, *rows, *reasons, log);
  return {};
}

// The same sequence for a DNS node, without the transaction clean-up. The probe is passed through
// to RecordDrift, which needs it to know whether TTLs can be compared per entry.
errs::Error FullReconcileDNS(const Context& ctx, drivers::DNSDriver& driver,
                             storage::repositories::ManagedObjectRepository& objects, std::uint64_t nodeID,
                             const NodeLogger& log, const drivers::DNSInfo& probe) {
  auto rows = objects.ForNode(kNodeKindDNS, nodeID);
  if (!rows) {
    log.error("read managed objects", {{"error", rows.error()}});
    return rows.error();
  }
  auto reasons = DriftDNS(ctx, driver, *rows, probe);
  // As for proxies, a failed read leaves all rows in their present state.
  if (!reasons) {
    log.warn("full reconcile not possible", {{"error", reasons.error()}});
    return reasons.error();
  }
  PersistDrift(objects, *rows, *reasons, log);
  return {};
}

}  // namespace vyr::core::reconcile
