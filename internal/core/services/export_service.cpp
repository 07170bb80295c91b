/*
 * Builds the configuration export as one JSON text. JSON() first loads every section from the
 * repositories, then copies nodes, certificates, accounts and credentials into reduced types, and
 * at last writes the whole document through the field descriptions below. What a reduced type does
 * not declare cannot reach the output, so these types are the barrier that keeps credentials and
 * keys out. Sites, hosts, pools and IP groups are written as domain records, and of these only the
 * IP groups are altered before writing.
 */
#include "internal/core/services/export_service.hpp"

#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/json.hpp"
#include "internal/core/services/ipgroup_service.hpp"
#include "internal/json/fields.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/timefmt.hpp"

namespace vyr::core::services {

namespace {

// The reduced objects of the records that carry secrets or state in their own JSON.
struct ExportedProxy {
  // The order of members matters in these reduced types: JSON() fills them by position, and two
  // swapped strings would still compile.
  std::string Name;
  std::uint64_t SiteID = 0;
  std::string Type, EndpointURL, IPv4, IPv6, IPv4Secondary, IPv6Secondary;
  // Filled from the node's FailoverDisabled flag.
  bool VRRP = false;
};
struct ExportedResolver {
  std::string Name;
  std::uint64_t SiteID = 0;
  std::string Type, EndpointURL;
};
struct ExportedCertificate {
  std::string Name;
  std::optional<std::vector<std::string>> Domains;  // absent: the stored list does not decode
  std::string Source, KeyType, Profile;
};
struct ExportedACMEAccount {
  std::string Name, DirectoryURL, Email;
};
struct ExportedDNSProvider {
  std::string Name, Provider;
};

// The sections of domain types follow the JSON description those types have elsewhere, so a member
// added there also appears in the export. A section of a reduced type grows only by a change to
// its struct, its description and the copy in JSON().
struct ExportDocument {
  std::string Version, Created, Hint;
  std::vector<domain::Site> Sites;
  std::vector<ExportedProxy> Proxies;
  std::vector<ExportedResolver> Resolver;
  std::vector<domain::ProxyHost> Hosts;
  std::vector<domain::BackendPool> Pools;
  std::vector<domain::IPGroup> IPGroups;
  std::vector<ExportedCertificate> Certificates;
  std::vector<ExportedACMEAccount> ACMEAccounts;
  std::vector<ExportedDNSProvider> DNSProvider;
};

// The pointer only selects the overload and is not read. The description is built once, on the
// first call, and the order of the field calls is the order of the members in the output. An empty
// secondary address leaves its member out, while an empty primary one is still written.
const json::Fields& FieldsOf(const ExportedProxy*) {
  static const json::Fields f = json::Describe<ExportedProxy>("ExportedProxy")
                                    .field<&ExportedProxy::Name>("name")
                                    .field<&ExportedProxy::SiteID>("site_id")
                                    .field<&ExportedProxy::Type>("type")
                                    .field<&ExportedProxy::EndpointURL>("endpoint_url")
                                    .field<&ExportedProxy::IPv4>("ipv4")
                                    .field<&ExportedProxy::IPv6>("ipv6")
                                    .field<&ExportedProxy::IPv4Secondary>("ipv4_secondary", json::OmitEmpty)
                                    .field<&ExportedProxy::IPv6Secondary>("ipv6_secondary", json::OmitEmpty)
                                    .field<&ExportedProxy::VRRP>("vrrp")
                                    .done();
  return f;
}
// Has no member for the node's credentials, so they stay out of the export.
const json::Fields& FieldsOf(const ExportedResolver*) {
  static const json::Fields f = json::Describe<ExportedResolver>("ExportedResolver")
                                    .field<&ExportedResolver::Name>("name")
                                    .field<&ExportedResolver::SiteID>("site_id")
                                    .field<&ExportedResolver::Type>("type")
                                    .field<&ExportedResolver::EndpointURL>("endpoint_url")
                                    .done();
  return f;
}
// Domains has no OmitEmpty, so an undecodable list shows up as "domains": null instead of
// vanishing. An empty key type or profile is left out.
const json::Fields& FieldsOf(const ExportedCertificate*) {
  static const json::Fields f = json::Describe<ExportedCertificate>("ExportedCertificate")
                                    .field<&ExportedCertificate::Name>("name")
                                    .field<&ExportedCertificate::Domains>("domains")
                                    .field<&ExportedCertificate::Source>("source")
                                    .field<&ExportedCertificate::KeyType>("key_type", json::OmitEmpty)
                                    .field<&ExportedCertificate::Profile>("profile", json::OmitEmpty)
                                    .done();
  return f;
}
// The account key and the external account binding values have no member here and must not get
// one.
const json::Fields& FieldsOf(const ExportedACMEAccount*) {
  static const json::Fields f = json::Describe<ExportedACMEAccount>("ExportedACMEAccount")
                                    .field<&ExportedACMEAccount::Name>("name")
                                    .field<&ExportedACMEAccount::DirectoryURL>("directory_url")
                                    .field<&ExportedACMEAccount::Email>("email")
                                    .done();
  return f;
}
// Names the provider only; the stored values of the credential are left behind.
const json::Fields& FieldsOf(const ExportedDNSProvider*) {
  static const json::Fields f = json::Describe<ExportedDNSProvider>("ExportedDNSProvider")
                                    .field<&ExportedDNSProvider::Name>("name")
                                    .field<&ExportedDNSProvider::Provider>("provider")
                                    .done();
  return f;
}
// Sections of records written whole are [] when empty, those of reduced objects null.
const json::Fields& FieldsOf(const ExportDocument*) {
  // Readers of the text see the sections in this order, and the test of a fresh installation
  // checks it.
  static const json::Fields f = json::Describe<ExportDocument>("Export")
                                    .field<&ExportDocument::Version>("version")
                                    .field<&ExportDocument::Created>("created")
                                    .field<&ExportDocument::Hint>("hint")
                                    .field<&ExportDocument::Sites>("sites")
                                    .field<&ExportDocument::Proxies>("proxies", json::NullWhenEmpty)
                                    .field<&ExportDocument::Resolver>("resolver", json::NullWhenEmpty)
                                    .field<&ExportDocument::Hosts>("hosts")
                                    .field<&ExportDocument::Pools>("pools")
                                    .field<&ExportDocument::IPGroups>("ip_groups")
                                    .field<&ExportDocument::Certificates>("certificates", json::NullWhenEmpty)
                                    .field<&ExportDocument::ACMEAccounts>("acme_accounts", json::NullWhenEmpty)
                                    .field<&ExportDocument::DNSProvider>("dns_provider", json::NullWhenEmpty)
                                    .done();
  return f;
}

// The stored domain list; absent when it does not decode as a list of texts.
std::optional<std::vector<std::string>> decodedDomains(const std::string& stored) {
  // A text such as "not a list" fails to parse and a stored null parses to a null value; both
  // count as absent. A stored [] gets past this check and is read as a list.
  auto parsed = json::Parse(stored);
  if (!parsed || parsed->is_null()) return std::nullopt;
  std::vector<std::string> out;
  // Catches valid JSON of another shape. The error is dropped on purpose of the return type: one
  // bad certificate row gives a null member and does not end the export.
  if (!json::Codec<std::vector<std::string>>::read(*parsed, "domains", out).ok()) return std::nullopt;
  return out;
}

}  // namespace

// The repositories are held by reference and must outlive the service. The clock defaults to null
// in the declaration, so it passes through OrSystemClock before JSON() calls it without a check.
ExportService::ExportService(ExportRepositories repos, Clock clock)
    : repos_(std::move(repos)), now_(OrSystemClock(std::move(clock))) {}

errs::Result<std::string> ExportService::JSON() {
  ExportDocument doc;
  doc.Version = kExportVersion;
  // Taken before the first query, so the stamp marks the start of the export.
  doc.Created = text::FormatRFC3339Nano(now_(), /*utc=*/false);
  doc.Hint = kExportHint;
  // All loading happens before anything is written. A failure in any of these queries returns its
  // error at once, so a caller gets either the complete document or no text at all.
  VYR_ASSIGN_OR_RETURN(doc.Sites, repos_.sites.FindAll());
  VYR_ASSIGN_OR_RETURN(const auto proxies, repos_.proxies.FindAll());
  VYR_ASSIGN_OR_RETURN(const auto dns, repos_.dns.FindAll());
  VYR_ASSIGN_OR_RETURN(doc.Hosts, repos_.hosts.FindAll());
  VYR_ASSIGN_OR_RETURN(doc.Pools, repos_.pools.FindAll());
  VYR_ASSIGN_OR_RETURN(doc.IPGroups, repos_.groups.FindAll());
  VYR_ASSIGN_OR_RETURN(const auto certs, repos_.certs.FindAll());
  VYR_ASSIGN_OR_RETURN(const auto accounts, repos_.accounts.FindAll());
  VYR_ASSIGN_OR_RETURN(const auto credentials, repos_.provider.FindAll());

  // Values are matched to the members by position, the last one being VRRP. The loop picks single
  // fields, so a node's credentials, public address and maintenance state are not carried over.
  for (const auto& n : proxies) {
    doc.Proxies.push_back({n.Name, n.SiteID, n.Type, n.EndpointURL, n.AdvertisedIPv4, n.AdvertisedIPv6,
                           n.AdvertisedIPv4Secondary, n.AdvertisedIPv6Secondary, n.FailoverDisabled});
  }
  for (const auto& n : dns) doc.Resolver.push_back({n.Name, n.SiteID, n.Type, n.EndpointURL});
  // These groups are written whole, so their passwords must be emptied here, before the writer
  // runs. Each group is moved into the view function and replaced by its result.
  for (auto& g : doc.IPGroups) g = IPGroupView(std::move(g));
  for (const auto& c : certs)
    doc.Certificates.push_back({c.Name, decodedDomains(c.Domains), c.Source, c.KeyType, c.Profile});
  for (const auto& a : accounts) doc.ACMEAccounts.push_back({a.Name, a.DirectoryURL, a.Email});
  for (const auto& p : credentials) doc.DNSProvider.push_back({p.Name, p.Provider});

  // The writer starts only now, when each section is loaded and reduced.
  json::Writer w(/*indent=*/true);
  json::WriteFields(w, FieldsOf(&doc), &doc);
  return w.take();
}

}  // namespace vyr::core::services
