#include "internal/core/reconcile/apply.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "internal/core/reconcile/ipgroup_map.hpp"
#include "internal/core/reconcile/names.hpp"
#include "internal/core/reconcile/object_kinds.hpp"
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
    VYR_TRY(rest.empty() ? d.DeleteMapEntry(ctx, kIPGroupsMap, e.Host)
                         : d.SetMapEntry(ctx, kIPGroupsMap, e.Host, rest));
  }
  VYR_ASSIGN_OR_RETURN(auto auth, d.MapEntries(ctx, kAuthMap));
  for (const auto& e : auth) {
    if (!IsAuthKeyOf(e.Host, group) || std::find(tokens.begin(), tokens.end(), e.Host) != tokens.end()) continue;
    VYR_TRY(d.DeleteMapEntry(ctx, kAuthMap, e.Host));
  }
  return {};
}

// The new entries are written before the old ones go, so the group is never without them.
errs::Error WriteIPGroup(const Context& ctx, drivers::ProxyDriver& d, const IPGroupPayload& p, const BundleSource&) {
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
    if (std::find(own.begin(), own.end(), network) == own.end())
      VYR_TRY(d.SetMapEntry(ctx, kIPGroupsMap, network, value));
  }
  for (const auto& token : p.AuthTokens) VYR_TRY(d.SetMapEntry(ctx, kAuthMap, token, "1"));
  return RemoveGroupLeftovers(ctx, d, p.Name, entries, p.AuthTokens);
}

// The group's entries are found by its name, which only the payload knows.
errs::Error RemoveIPGroup(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o) {
  IPGroupPayload p;
  VYR_TRY(Decode(o, p));
  return RemoveGroupLeftovers(ctx, d, p.Name, {}, {});
}

errs::Error WriteCert(const Context& ctx, drivers::ProxyDriver& d, const CertPayload& p, const BundleSource& bundle) {
  if (!p.ContentPEM.empty()) return d.SetCertificate(ctx, p.Name, p.ContentPEM);
  VYR_ASSIGN_OR_RETURN(auto content, bundle(p.CertificateID));
  return d.SetCertificate(ctx, p.Name, content);
}

errs::Error WriteRoute(const Context& ctx, drivers::ProxyDriver& d, const RoutePayload& p, const BundleSource&) {
  return d.SetRoute(ctx, drivers::Route{p.Host, p.Backend});
}

errs::Error WriteBackend(const Context& ctx, drivers::ProxyDriver& d, const BackendPayload& p, const BundleSource&) {
  return d.ApplyBackend(ctx, p);
}

errs::Error WritePinnedCA(const Context& ctx, drivers::ProxyDriver& d, const CertPayload& p, const BundleSource&) {
  return d.SetGeneralFile(ctx, p.Name, p.ContentPEM);
}

errs::Error WriteRateLimit(const Context& ctx, drivers::ProxyDriver& d, const RateLimitPayload& p,
                           const BundleSource&) {
  return d.SetMapEntry(ctx, kRateLimitsMap, p.Host, p.Value());
}

errs::Error WriteErrorPage(const Context& ctx, drivers::ProxyDriver& d, const ErrorPagePayload& p,
                           const BundleSource&) {
  return d.SetGeneralFile(ctx, p.Name, p.Response);
}

errs::Error WriteErrorRoute(const Context& ctx, drivers::ProxyDriver& d, const ErrorRoutePayload& p,
                            const BundleSource&) {
  return d.SetMapEntry(ctx, kErrorsMap, p.Key, p.Backend);
}

// A bind is named by the port in its key; a key that is no port fails before the payload is read.
errs::Error WriteBind(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o,
                      const BundleSource&) {
  VYR_ASSIGN_OR_RETURN(auto port, BindPort(o.Key));
  BindPayload p;
  VYR_TRY(Decode(o, p));
  return d.ApplyBind(ctx, kFrontend, drivers::Bind{BindName(port), p.Port, "", p.SSL, p.SSLCertificate, p.ALPN});
}

errs::Error RemoveBind(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o) {
  VYR_ASSIGN_OR_RETURN(auto port, BindPort(o.Key));
  return d.DeleteBind(ctx, kFrontend, BindName(port));
}

// Most removals need only the key.
errs::Error RemoveCert(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o) {
  return d.DeleteCertificate(ctx, o.Key);
}
errs::Error RemoveRoute(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o) {
  return d.DeleteRoute(ctx, o.Key);
}
errs::Error RemoveBackend(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o) {
  return d.DeleteBackend(ctx, o.Key);
}
errs::Error RemoveGeneralFile(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o) {
  return d.DeleteGeneralFile(ctx, o.Key);
}
errs::Error RemoveRateLimit(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o) {
  return d.DeleteMapEntry(ctx, kRateLimitsMap, o.Key);
}
errs::Error RemoveErrorRoute(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o) {
  return d.DeleteMapEntry(ctx, kErrorsMap, o.Key);
}

using ProxyWrite = errs::Error (*)(const Context&, drivers::ProxyDriver&, const domain::ManagedObject&,
                                   const BundleSource&);
using ProxyRemove = errs::Error (*)(const Context&, drivers::ProxyDriver&, const domain::ManagedObject&);

// The write of a kind whose payload is read before anything else.
template <typename Payload,
          errs::Error (*Write)(const Context&, drivers::ProxyDriver&, const Payload&, const BundleSource&)>
errs::Error Decoded(const Context& ctx, drivers::ProxyDriver& d, const domain::ManagedObject& o,
                    const BundleSource& bundle) {
  Payload p;
  VYR_TRY(Decode(o, p));
  return Write(ctx, d, p, bundle);
}

// What each proxy kind does on the node: its write, and its removal when the row is deleting.
struct ProxyKindOps {
  ObjectKind kind;
  ProxyWrite write;
  ProxyRemove remove;
};

constexpr ProxyKindOps kProxyOps[] = {
    {ObjectKind::Backend, Decoded<BackendPayload, WriteBackend>, RemoveBackend},
    {ObjectKind::Route, Decoded<RoutePayload, WriteRoute>, RemoveRoute},
    {ObjectKind::Cert, Decoded<CertPayload, WriteCert>, RemoveCert},
    {ObjectKind::PinnedCA, Decoded<CertPayload, WritePinnedCA>, RemoveGeneralFile},
    {ObjectKind::RateLimit, Decoded<RateLimitPayload, WriteRateLimit>, RemoveRateLimit},
    {ObjectKind::Bind, WriteBind, RemoveBind},
    {ObjectKind::IPGroup, Decoded<IPGroupPayload, WriteIPGroup>, RemoveIPGroup},
    {ObjectKind::ErrorPage, Decoded<ErrorPagePayload, WriteErrorPage>, RemoveGeneralFile},
    {ObjectKind::ErrorRoute, Decoded<ErrorRoutePayload, WriteErrorRoute>, RemoveErrorRoute},
};
static_assert(CoversKinds(kProxyOps, kNodeKindProxy), "every proxy kind needs its write and removal");

const ProxyKindOps& OpsOf(ObjectKind kind) {
  for (const auto& ops : kProxyOps)
    if (ops.kind == kind) return ops;
  return kProxyOps[0];  // not reached: the static_assert above holds every proxy kind's row
}

errs::Error ApplyProxyKind(const Context& ctx, drivers::ProxyDriver& driver, const domain::ManagedObject& object,
                           ObjectKind kind, const BundleSource& bundle) {
  const ProxyKindOps& ops = OpsOf(kind);
  return object.Deleting ? ops.remove(ctx, driver, object) : ops.write(ctx, driver, object, bundle);
}

}  // namespace

std::string ConflictError::text() const {
  return "foreign records for " + Name + " " + Type + ": " + Join(Foreign, ", ");
}

i18n::Message ConflictError::Message() const {
  return i18n::M("sync.conflict_foreign", "name", Name, "type", Type, "values", Join(Foreign, ", "));
}

errs::Error NewConflictError(std::string name, std::string type, std::vector<std::string> foreign) {
  return errs::Error(std::make_shared<ConflictError>(std::move(name), std::move(type), std::move(foreign)));
}

errs::Error ApplyProxy(const Context& ctx, drivers::ProxyDriver& driver, const domain::ManagedObject& object,
                       const BundleSource& bundle) {
  VYR_ASSIGN_OR_RETURN(auto kind, DecodeProxyKind(object.Kind));
  return ApplyProxyKind(ctx, driver, object, kind, bundle);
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
  const std::vector<std::string> written = probe.Marker ? std::vector<std::string>{}
                                                        : ReadWrittenValues(object.RemoteID);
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
  // A DNS node carries records only: decoding the kind is its whole check.
  VYR_TRY(DecodeDNSKind(object.Kind));
  RecordPayload p;
  VYR_TRY(Decode(object, p));
  if (object.Deleting) {
    if (probe.Marker) return driver.DeleteRecordSet(ctx, p.Name, p.Type);
    // Without comments VYR's records are the values it wrote; the operator's stay.
    std::vector<std::string> own = p.Values;
    for (auto& v : ReadWrittenValues(object.RemoteID)) {
      if (!Contains(own, v)) own.push_back(std::move(v));
    }
    return driver.DeleteRecordValues(ctx, p.Name, p.Type, own);
  }
  if (!drivers::SupportsType(probe, p.Type)) {
    return errs::Errorf(drivers::ErrNotSupported(), "{}: record-typ {}", drivers::ErrNotSupported().text(), p.Type);
  }
  if (!object.Adopted) {
    VYR_ASSIGN_OR_RETURN(auto foreign, ForeignRecords(ctx, driver, object, probe, p));
    if (!foreign.empty()) return NewConflictError(p.Name, p.Type, std::move(foreign));
  }
  drivers::RecordSet set{
      p.Name, p.Type, p.Values, probe.TTLPerEntry ? p.TTLSeconds : 0, std::string(drivers::kOwnMarker), object.Adopted};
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

errs::Result<std::string> CertificateBundle(storage::repositories::CertificateRepository& certs, const crypto::Box& box,
                                            std::uint64_t certificateID) {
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
  const ApplyGroup group = GroupOf(object.Kind);
  if (!object.Deleting) {
    if (group == ApplyGroup::File) return 0;
    if (group == ApplyGroup::Backend) return object.LastSyncedAt ? 4 : 2;
    return 3;
  }
  if (group == ApplyGroup::Route) return 1;
  return group == ApplyGroup::File ? 7 : 6;
}

void SortForApply(std::vector<domain::ManagedObject>& objects) {
  std::vector<std::string_view> updated;  // backends already on the node, written again
  for (const auto& o : objects)
    if (ApplyRank(o) == 4) updated.push_back(o.Key);
  std::vector<int> ranks;
  ranks.reserve(objects.size());
  for (const auto& o : objects) {
    int rank = ApplyRank(o);
    if (rank == 3 && GroupOf(o.Kind) == ApplyGroup::Route && !updated.empty()) {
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
  VYR_ASSIGN_OR_RETURN(auto kind, DecodeProxyKind(object.Kind));
  if (kind == ObjectKind::Route && !object.Deleting && !failedBackends_.empty()) {
    RoutePayload p;
    VYR_TRY(Decode(object, p));
    if (std::find(failedBackends_.begin(), failedBackends_.end(), p.Backend) != failedBackends_.end())
      return errs::Newf("route waits for backend {}", p.Backend);
  }
  errs::Error err = ApplyProxyKind(ctx, driver_, object, kind, bundle_);
  if (!err.ok() && kind == ObjectKind::Backend && !object.Deleting) failedBackends_.push_back(object.Key);
  return err;
}

}  // namespace vyr::core::reconcile
