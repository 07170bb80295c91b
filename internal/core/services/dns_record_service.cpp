/*
 * Builds the live record view by visiting the nodes one by one: make a driver, probe, read the
 * records, then compare them with the objects stored for that node. A node that fails at one of
 * the first three steps becomes an entry in the error list and the loop goes on. The collected
 * records are sorted at the end, so their order does not depend on the order of the nodes.
 */
#include "internal/core/services/dns_record_service.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "internal/i18n/error.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {

namespace repos = storage::repositories;

namespace {

// The key form of DNS objects: record name, "/", record type, compared without letter case.
std::string RecordKey(std::string_view name, std::string_view type) {
  // "App.Example.com" and "A" give "app.example.com/a"; the type is lowered as well.
  return text::ToLower(std::string(name) + "/" + std::string(type));
}

// A marker decides alone if the node supports markers and the record has one, so a foreign comment
// beats a matching key. Otherwise the stored keys decide.
bool IsOurs(const drivers::DNSInfo& info, const drivers::Record& r, const std::set<std::string>& ownKeys) {
  if (info.Marker && !r.Marker.empty()) return drivers::IsOwnMarker(r.Marker);
  return ownKeys.contains(RecordKey(r.Name, r.Type));
}

}  // namespace

// Both arrays are written even when empty.
std::string ToJSON(const DNSRecordResponse& response) {
  json::Writer w;
  w.beginObject().key("records").beginArray();
  for (const auto& r : response.Records) {
    w.beginObject()
        .member("node_id", r.NodeID)
        .member("node_name", r.NodeName)
        .member("site_name", r.SiteName)
        .member("name", r.Name)
        .member("type", r.Type)
        .member("value", r.Value)
        .member("ttl_seconds", r.TTLSeconds)
        .member("managed", r.Managed)
        .member("ttl_effective", r.TTLEffective)
        .endObject();
  }
  w.endArray().key("errors").beginArray();
  for (const auto& e : response.Errors) {
    w.beginObject().member("node_id", e.NodeID).member("node_name", e.NodeName).member("error", e.Error).endObject();
  }
  w.endArray().endObject();
  return w.take();
}

DNSRecordService::DNSRecordService(repos::DNSNodeRepository& nodes, repos::SiteRepository& sites,
                                   repos::ManagedObjectRepository& objects, crypto::Box box, DriverFactories factories)
    : nodes_(nodes), sites_(sites), objects_(objects), box_(std::move(box)), factories_(std::move(factories)) {}

errs::Result<DNSRecordResponse> DNSRecordService::List(const lifecycle::Context& ctx) {
  VYR_ASSIGN_OR_RETURN(auto nodes, nodes_.FindAll());
  VYR_ASSIGN_OR_RETURN(auto sites, sites_.FindAll());
  std::map<std::uint64_t, std::string> siteNames;
  for (const auto& s : sites) siteNames.emplace(s.ID, s.Name);

  DNSRecordResponse out;
  for (const auto& node : nodes) {
    // Only notes the failure; each caller has to continue with the next node itself.
    auto failed = [&](const errs::Error& err) { out.Errors.push_back({node.ID, node.Name, i18n::Store(err)}); };
    auto driver = DNSDriverFor(box_, node, factories_);
    if (!driver) {
      failed(driver.error());
      continue;
    }
    // Comes before the records because its answer tells how to read their TTLs and markers.
    auto info = (*driver)->Probe(ctx);
    if (!info) {
      failed(info.error());
      continue;
    }
    auto records = (*driver)->Records(ctx);
    if (!records) {
      failed(records.error());
      continue;
    }
    // An error here is the database's, not the node's, so it ends the whole view.
    VYR_ASSIGN_OR_RETURN(auto objects, objects_.ForNode("dns", node.ID));
    std::set<std::string> ownKeys;
    for (const auto& o : objects) {
      // Lowered like RecordKey, or the lookup would miss. Objects of other kinds must not claim a
      // record.
      if (o.Kind == "record") ownKeys.insert(text::ToLower(o.Key));
    }

    auto site = siteNames.find(node.SiteID);
    const std::string siteName = site == siteNames.end() ? std::string() : site->second;
    for (auto& r : *records) {
      DNSRecordView v;
      v.NodeID = node.ID;
      v.NodeName = node.Name;
      v.SiteName = siteName;
      v.TTLEffective = info->TTLPerEntry;
      // A record with TTL 60 on a node that keeps a single TTL of 300 is shown with 300.
      v.TTLSeconds = info->TTLPerEntry ? r.TTLSeconds : info->TTLSeconds;
      // Must stay above the moves below, because it still reads the record's name and type.
      v.Managed = IsOurs(*info, r, ownKeys);
      v.Name = std::move(r.Name);
      v.Type = std::move(r.Type);
      v.Value = std::move(r.Value);
      out.Records.push_back(std::move(v));
    }
  }
  // Being stable, the sort keeps the node's own order for records with equal name and node name,
  // such as an A and an AAAA record.
  std::stable_sort(out.Records.begin(), out.Records.end(), [](const DNSRecordView& a, const DNSRecordView& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.NodeName < b.NodeName;
  });
  return out;
}

}  // namespace vyr::core::services
