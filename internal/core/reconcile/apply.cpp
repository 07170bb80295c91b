#include "internal/core/reconcile/apply.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "internal/core/reconcile/ipgroup_map.hpp"
#include "internal/core/reconcile/names.hpp"
#include "internal/drivers/errors.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/quote.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::reconcile {

namespace {

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

bool IsFileKind(std::string_view kind) { return kind == kKindCert || kind == kKindPinnedCA || kind == kKindErrorPage; }

errs::Result<std::int64_t> BindPort(std::string_view key) {
  std::int64_t port = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), port);
  if (ec == std::errc::result_out_of_range) {
    return errs::Newf("invalid bind port {}: parsing {}: value out of range", text::Quote(key), text::Quote(key));
  }
  if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
    return errs::Newf("invalid bind port {}: parsing {}: invalid syntax", text::Quote(key), text::Quote(key));
  }
  return port;
}

// Takes the group out of every IP-group entry that `keep` lacks (an entry left without any
// group goes) and removes its auth keys that `tokens` lack. Entries of other groups stay.
errs::Error RemoveGroupLeftovers(const Context& ctx, drivers::ProxyDriver& d, const std::string& group,
                                 const std::map<std::string, std::string>& keep,
                                 const std::vector<std::string>& tokens) {
  VYR_ASSIGN_OR_RETURN(auto networks, d.MapEntries(ctx, kIPGroupsMap));
  for (const auto& e : networks) {
    if (keep.count(e.Host) || !ListsGroup(e.Backend, group)) continue;
    const std::string rest = WithoutGroup(e.Backend, group);
    VYR_TRY(rest.empty() ? d.DeleteMapEntry(ctx, kIPGroupsMap, e.Host) : d.SetMapEntry(ctx, kIPGroupsMap, e.Host, rest));
  }
  VYR_ASSIGN_OR_RETURN(auto auth, d.MapEntries(ctx, kAuthMap));
  for (const auto& e : auth) {
    if (!IsAuthKeyOf(e.Host, group) || std::find(tokens.begin(), tokens.end(), e.Host) != tokens.end()) continue;
    VYR_TRY(d.DeleteMapEntry(ctx, kAuthMap, e.Host));
  }
  return {};
}

// The new entries are written before the old ones go, so the group is never without them.
errs::Error ApplyIPGroup(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o) {
  IPGroupPayload p;
  VYR_TRY(Decode(o, p));
  if (o.Deleting) return RemoveGroupLeftovers(ctx, d, p.Name, {}, {});
  const std::map<std::string, std::string> entries = DesiredEntries(p);
  if (!p.CIDRs) {
    // An unreadable network list gives no picture of what to keep.
    for (const auto& token : p.AuthTokens) VYR_TRY(d.SetMapEntry(ctx, kAuthMap, token, "1"));
    return {};
  }
  for (const auto& cidr : *p.CIDRs) {
    auto value = entries.find(cidr);
    VYR_TRY(d.SetMapEntry(ctx, kIPGroupsMap, cidr, value != entries.end() ? value->second : p.Name));
  }
  const std::vector<std::string>& own = *p.CIDRs;
  for (const auto& [network, value] : entries) {
    if (std::find(own.begin(), own.end(), network) == own.end()) VYR_TRY(d.SetMapEntry(ctx, kIPGroupsMap, network, value));
  }
  for (const auto& token : p.AuthTokens) VYR_TRY(d.SetMapEntry(ctx, kAuthMap, token, "1"));
  return RemoveGroupLeftovers(ctx, d, p.Name, entries, p.AuthTokens);
}

// Removals need only the key (the ip-group removal reads its payload itself).
errs::Error RemoveProxy(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o) {
  const std::string_view k = o.Key;
  if (o.Kind == kKindCert) return d.DeleteCertificate(ctx, k);
  if (o.Kind == kKindRoute) return d.DeleteRoute(ctx, k);
  if (o.Kind == kKindBackend) return d.DeleteBackend(ctx, k);
  if (o.Kind == kKindPinnedCA || o.Kind == kKindErrorPage) return d.DeleteGeneralFile(ctx, k);
  if (o.Kind == kKindRateLimit) return d.DeleteMapEntry(ctx, kRateLimitsMap, k);
  if (o.Kind == kKindErrorRoute) return d.DeleteMapEntry(ctx, kErrorsMap, k);
  return errs::Newf("a proxy has no object kind {}", text::Quote(o.Kind));
}

errs::Error WriteProxy(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o,
                       const BundleSource& bundle) {
  if (o.Kind == kKindCert) {
    CertPayload p;
    VYR_TRY(Decode(o, p));
    if (!p.ContentPEM.empty()) return d.SetCertificate(ctx, p.Name, p.ContentPEM);
    VYR_ASSIGN_OR_RETURN(auto content, bundle(p.CertificateID));
    return d.SetCertificate(ctx, p.Name, content);
  }
  if (o.Kind == kKindRoute) {
    RoutePayload p;
    VYR_TRY(Decode(o, p));
    return d.SetRoute(ctx, drivers::Route{p.Host, p.Backend});
  }
  if (o.Kind == kKindBackend) {
    BackendPayload p;
    VYR_TRY(Decode(o, p));
    return d.ApplyBackend(ctx, p);
  }
  if (o.Kind == kKindPinnedCA) {
    CertPayload p;
    VYR_TRY(Decode(o, p));
    return d.SetGeneralFile(ctx, p.Name, p.ContentPEM);
  }
  if (o.Kind == kKindRateLimit) {
    RateLimitPayload p;
    VYR_TRY(Decode(o, p));
    return d.SetMapEntry(ctx, kRateLimitsMap, p.Host, p.Value());
  }
  if (o.Kind == kKindErrorPage) {
    ErrorPagePayload p;
    VYR_TRY(Decode(o, p));
    return d.SetGeneralFile(ctx, p.Name, p.Response);
  }
  if (o.Kind == kKindErrorRoute) {
    ErrorRoutePayload p;
    VYR_TRY(Decode(o, p));
    return d.SetMapEntry(ctx, kErrorsMap, p.Key, p.Backend);
  }
  return errs::Newf("a proxy has no object kind {}", text::Quote(o.Kind));
}

}  // namespace

std::string ConflictError::text() const { return "foreign records for " + Name + " " + Type + ": " + Join(Foreign, ", "); }

i18n::Message ConflictError::Message() const {
  return i18n::M("sync.conflict_foreign", "name", Name, "type", Type, "values", Join(Foreign, ", "));
}

errs::Error NewConflictError(std::string name, std::string type, std::vector<std::string> foreign) {
  return errs::Error(std::make_shared<ConflictError>(std::move(name), std::move(type), std::move(foreign)));
}

errs::Error ApplyProxy(const Context& ctx, drivers::ProxyDriver& driver, const domain::ManagedObject& object,
                       const BundleSource& bundle) {
  if (object.Kind == kKindBind) {
    VYR_ASSIGN_OR_RETURN(auto port, BindPort(object.Key));
    if (object.Deleting) return driver.DeleteBind(ctx, kFrontend, BindName(port));
    BindPayload p;
    VYR_TRY(Decode(object, p));
    return driver.ApplyBind(ctx, kFrontend, drivers::Bind{BindName(port), p.Port, "", p.SSL, p.SSLCertificate, p.ALPN});
  }
  if (object.Kind == kKindIPGroup) return ApplyIPGroup(ctx, driver, object);
  return object.Deleting ? RemoveProxy(ctx, driver, object) : WriteProxy(ctx, driver, object, bundle);
}

namespace {

// The values a set wrote, as kept in the row's remote id: a JSON list of texts.
std::string WrittenValues(const std::vector<std::string>& values) {
  json::Writer w;
  w.value(values);
  return w.take();
}

std::vector<std::string> ReadWrittenValues(std::string_view remoteID) {
  std::vector<std::string> values;
  auto parsed = json::Parse(remoteID);
  if (!parsed.ok() || !parsed->is_array()) return values;
  for (const auto& v : *parsed)
    if (v.is_string()) values.push_back(v.get<std::string>());
  return values;
}

bool Contains(const std::vector<std::string>& values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace

errs::Result<std::vector<std::string>> ForeignRecords(const Context& ctx, drivers::DNSDriver& driver,
                                                      const domain::ManagedObject& object,
                                                      const drivers::DNSInfo& probe, const RecordPayload& payload) {
  // Without comments VYR knows its records only from what it wrote. A row written before
  // that was kept has nothing to tell them apart by.
  if (!probe.Marker && object.LastSyncedAt && object.RemoteID.empty()) return std::vector<std::string>{};
  const std::vector<std::string> written = probe.Marker ? std::vector<std::string>{} : ReadWrittenValues(object.RemoteID);
  auto records = driver.RecordsOf(ctx, payload.Name, payload.Type);
  if (!records) return records.error();
  std::vector<std::string> foreign;
  for (const auto& r : *records) {
    const bool own = probe.Marker ? drivers::IsOwnMarker(r.Marker)
                                  : Contains(payload.Values, r.Value) || Contains(written, r.Value);
    if (!own) foreign.push_back(r.Value);
  }
  return foreign;
}

errs::Error ApplyDNS(const Context& ctx, drivers::DNSDriver& driver, const domain::ManagedObject& object,
                     const drivers::DNSInfo& probe, std::string* written) {
  if (object.Kind != kKindRecord) return errs::Newf("a resolver has no object kind {}", text::Quote(object.Kind));
  RecordPayload p;
  VYR_TRY(Decode(object, p));
  if (object.Deleting) return driver.DeleteRecordSet(ctx, p.Name, p.Type);
  if (!drivers::SupportsType(probe, p.Type)) {
    return errs::Errorf(drivers::ErrNotSupported(), "{}: record-typ {}", drivers::ErrNotSupported().text(), p.Type);
  }
  if (!object.Adopted) {
    VYR_ASSIGN_OR_RETURN(auto foreign, ForeignRecords(ctx, driver, object, probe, p));
    if (!foreign.empty()) return NewConflictError(p.Name, p.Type, std::move(foreign));
  }
  drivers::RecordSet set{p.Name, p.Type, p.Values, probe.TTLPerEntry ? p.TTLSeconds : 0,
                         std::string(drivers::kOwnMarker), object.Adopted};
  VYR_TRY(driver.SetRecordSet(ctx, set));
  if (written != nullptr && !probe.Marker) *written = WrittenValues(p.Values);
  return {};
}

std::string Bundle(std::string_view certificatePEM, std::string_view privateKeyPEM) {
  std::string out(certificatePEM);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += privateKeyPEM;
  return out;
}

errs::Result<std::string> CertificateBundle(storage::repositories::CertificateRepository& certs,
                                            const crypto::Box& box, std::uint64_t certificateID) {
  auto cert = certs.FindByID(certificateID);
  if (!cert) return errs::Errorf(cert.error(), "certificate {}: {}", certificateID, cert.error().text());
  if (cert->CertPEM.empty() || cert->PrivateKeyPEM.empty()) {
    return errs::Newf("certificate {} is not issued yet", text::Quote(cert->Name));
  }
  auto key = box.Open(cert->PrivateKeyPEM);
  if (!key) {
    return errs::Errorf(key.error(), "certificate {}: cannot decrypt key: {}", text::Quote(cert->Name),
                        key.error().text());
  }
  return Bundle(cert->CertPEM, *key);
}

int ApplyRank(const domain::ManagedObject& object) {
  const bool file = IsFileKind(object.Kind);
  if (!object.Deleting) {
    if (file) return 0;
    if (object.Kind == kKindBackend) return object.LastSyncedAt ? 4 : 2;
    return 3;
  }
  if (object.Kind == kKindRoute) return 1;
  return file ? 7 : 6;
}

void SortForApply(std::vector<domain::ManagedObject>& objects) {
  std::vector<std::string_view> updated;  // backends already on the node, written again
  for (const auto& o : objects)
    if (ApplyRank(o) == 4) updated.push_back(o.Key);
  std::vector<int> ranks;
  ranks.reserve(objects.size());
  for (const auto& o : objects) {
    int rank = ApplyRank(o);
    if (rank == 3 && o.Kind == kKindRoute && !updated.empty()) {
      RoutePayload p;
      // An unreadable payload keeps its rank; its apply reports it.
      if (Decode(o, p).ok() && std::find(updated.begin(), updated.end(), p.Backend) != updated.end()) rank = 5;
    }
    ranks.push_back(rank);
  }
  std::vector<std::size_t> order(objects.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
  std::vector<domain::ManagedObject> sorted;
  sorted.reserve(objects.size());
  for (std::size_t i : order) sorted.push_back(std::move(objects[i]));
  objects = std::move(sorted);
}

errs::Error ProxyPass::Apply(const Context& ctx, const domain::ManagedObject& object) {
  if (object.Kind == kKindRoute && !object.Deleting && !failedBackends_.empty()) {
    RoutePayload p;
    VYR_TRY(Decode(object, p));
    if (std::find(failedBackends_.begin(), failedBackends_.end(), p.Backend) != failedBackends_.end())
      return errs::Newf("route waits for backend {}", p.Backend);
  }
  errs::Error err = ApplyProxy(ctx, driver_, object, bundle_);
  if (!err.ok() && object.Kind == kKindBackend && !object.Deleting) failedBackends_.push_back(object.Key);
  return err;
}

}  // namespace vyr::core::reconcile
