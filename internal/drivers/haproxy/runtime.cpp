// Probe, runtime maps, routes, storage, server state and statistics: runtime changes that
// need no configuration transaction. Map entries are synchronised to the map files at once.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/drivers/haproxy/api.hpp"
#include "internal/drivers/haproxy/base_config.hpp"
#include "internal/drivers/haproxy/bodies.hpp"
#include "internal/drivers/haproxy/haproxy.hpp"
#include "internal/drivers/haproxy_paths/quoting.hpp"
#include "internal/drivers/http/multipart.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/i18n/message.hpp"
#include "internal/json/writer.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/text/quote.hpp"

namespace vyr::drivers::haproxy {
namespace {

using nlohmann::json;

// Shared by the POST, PUT and DELETE of map entries below. A map write sent without it would not
// ask the node to bring the map file into step with the runtime map.
const http::Query kForceSync{{"force_sync", "true"}};

// The URI normalisers the base configuration runs on its frontend before any rule reads the
// path, so that encoded, doubled or dotted paths cannot pass a path rule.
constexpr std::string_view kRequiredNormalizers[] = {"path-merge-slashes", "path-strip-dot", "path-strip-dotdot",
                                                     "percent-decode-unreserved", "percent-to-uppercase"};

std::string mapEntriesPath(std::string_view map) { return fmt::format("{}/runtime/maps/{}/entries", kBase, Seg(map)); }
// The bare path serves for listing and for uploading a new file; a single file is addressed by
// adding "/" and its escaped name. The path for general files works the same way.
std::string certificatesPath() { return fmt::format("{}/storage/ssl_certificates", kBase); }
std::string generalPath() { return fmt::format("{}/storage/general", kBase); }

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop would never end. This can happen,
  // since callers pass map keys unchecked.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Keys of the auth map end in a basic-auth credential; errors about them (whose path and
// answer text name the key) show the key with the credential masked.
errs::Error maskCredential(errs::Error err, std::string_view map, std::string_view key) {
  if (err.ok() || !std::string_view(map).ends_with(kAuthMap)) return err;
  // The cut is at the last colon: "office:abc" becomes "office:***". A key without a colon is
  // masked whole, as "***".
  const auto colon = key.rfind(':');
  const std::string masked = std::string(key.substr(0, colon == std::string_view::npos ? 0 : colon + 1)) + "***";
  auto scrub = [&](std::string s) {
    // The escaped form stands in the request path and the plain form in the answer's text, so both
    // are replaced. For a key that needs no escaping the two are equal and the first pass does all
    // the work.
    replaceAll(s, Seg(key), Seg(masked));
    replaceAll(s, key, masked);
    return s;
  };
  // The answer alone, or inside the refused sign-in that AnswerError puts around a 401.
  if (const auto* h = http::AsHTTPError(err);
      h != nullptr && (err.value() == h || (h->Status == 401 && err.unwrap().value() == h))) {
    // The error is rebuilt rather than flattened to text so that callers can still read its
    // status, for example a 500 after masking.
    return http::AnswerError(h->Status, scrub(h->Path), scrub(h->Text));
  }
  // Any other error is returned untouched, with its type and wrapped causes, unless its text names
  // the key. Only then is it replaced by a plain text error, which loses them.
  const std::string text = err.text();
  if (text.find(key) == std::string::npos && text.find(Seg(key)) == std::string::npos) return err;
  return errs::New(scrub(text));
}

errs::Result<json> getJSON(const lifecycle::Context& ctx, const http::HTTPClient& client, const std::string& path) {
  json out;
  VYR_TRY(client.request(ctx, "GET", path, nullptr, std::nullopt, &out));
  return out;
}

const json& listOf(const json& v) {
  // Static because a reference is returned: a temporary array would be gone by the time the caller
  // loops over it. When `v` is an array the result refers into it, so `v` must outlive the loop.
  static const json empty = json::array();
  return v.is_array() ? v : empty;
}

// Whether the storage list at `path` names `name`.
errs::Result<bool> listsStorageName(const lifecycle::Context& ctx, const http::HTTPClient& client,
                                    const std::string& path, std::string_view name) {
  bool found = false;
  VYR_TRY(ForEachListed(ctx, client, path, [&](json&& e) {
    // A hit is kept while later elements are compared. The callback reports no error even then,
    // because an error would make the whole lookup fail.
    found = found || TextOf(e, "storage_name") == name;
    return errs::Error();
  }));
  return found;
}

// The caller picks the meaning through method and path: PUT on a file's own path replaces it, POST
// on the list path creates it under `name`.
errs::Error uploadFile(const lifecycle::Context& ctx, const http::HTTPClient& client, std::string_view method,
                       const std::string& path, std::string_view name, std::string_view bytes) {
  const auto form = http::MultipartFile("file_upload", name, bytes);
  return client.rawRequest(ctx, method, path, nullptr, form.contentType, form.body).error();
}

errs::Error deleteIgnoringMissing(const lifecycle::Context& ctx, const http::HTTPClient& client,
                                  const std::string& path) {
  auto err = client.rawRequest(ctx, "DELETE", path, nullptr, "", std::nullopt).error();
  // Deleting something already gone counts as success, so a delete can be repeated. Other
  // refusals, such as a 409 for a file still in use, reach the caller.
  if (http::IsNotFound(err)) return {};
  return err;
}

// The node's runtime maps, each named by its file, or by its id when the file is empty.
errs::Result<std::vector<std::string>> maps(const lifecycle::Context& ctx, const http::HTTPClient& client) {
  std::vector<std::string> names;
  VYR_TRY(ForEachListed(ctx, client, fmt::format("{}/runtime/maps", kBase), [&](json&& m) {
    std::string name = TextOf(m, "file");
    if (name.empty()) name = TextOf(m, "id");
    names.push_back(std::move(name));
    return errs::Error();
  }));
  return names;
}

errs::Result<std::vector<std::string>> missingMaps(const lifecycle::Context& ctx, const http::HTTPClient& client) {
  VYR_ASSIGN_OR_RETURN(auto present, maps(ctx, client));
  std::vector<std::string> missing;
  for (std::string_view required : kMaps) {
    bool found = false;
    // Compared by ending because a node may list a map with its directory:
    // "/etc/haproxy/maps/vyr_hosts.map" satisfies "vyr_hosts.map". The result follows the order of
    // kMaps, not the node's.
    for (const auto& name : present) found = found || std::string_view(name).ends_with(required);
    if (!found) missing.emplace_back(required);
  }
  return missing;
}

// The normalisers missing from the base frontend's request rules; none when they cannot be read.
std::vector<std::string> missingNormalizers(const lifecycle::Context& ctx, const http::HTTPClient& client) {
  auto rules = getJSON(ctx, client,
                       fmt::format("{}/configuration/frontends/{}/http_request_rules", kBase, Seg(kFrontend)));
  // The read error is dropped on purpose of the contract above, so an empty result means either
  // that nothing is missing or that nothing could be learned.
  if (!rules) return {};
  std::vector<std::string> missing;
  for (std::string_view normalizer : kRequiredNormalizers) {
    bool found = false;
    for (const auto& r : listOf(*rules))
      found = found || (TextOf(r, "type") == "normalize-uri" && TextOf(r, "normalizer") == normalizer);
    // Both the rule's type and its normalizer must match; a "set-var" rule carrying the name
    // "path-strip-dot" leaves that normaliser missing.
    if (!found) missing.emplace_back(normalizer);
  }
  return missing;
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

HAProxy::HAProxy(std::string_view endpointURL, std::string_view userName, std::string_view password, bool tlsVerify,
                 http::AnswerDecodes* decodes)
    : client_(endpointURL, userName, password, tlsVerify, decodes) {}

// Asks the node step by step. Only a failure of /v3/info, of the configuration version or of the
// map list fails the probe; the other reads merely shape the version text or the hint. There is
// room for one hint, so the order of the checks is their priority: incomplete set-up, then
// unreadable certificate storage, then missing normalisers.
errs::Result<ProxyInfo> HAProxy::Probe(const Context& ctx) {
  auto api = getJSON(ctx, client_, "/v3/info");
  if (!api) {
    // A 404 here means that the node does not offer v3 of the API, which gets a message of its
    // own. Either way nothing further is requested.
    if (http::IsNotFound(api.error())) return http::DriverMessage("errors.driver.dataplane_v3_missing");
    return api.error();
  }
  ProxyInfo info;
  // The HAProxy version is a courtesy: without it the API's own version is shown.
  if (auto runtime = getJSON(ctx, client_, fmt::format("{}/runtime/info", kBase))) {
    if (runtime->is_object() && runtime->contains("info")) info.Version = TextOf((*runtime)["info"], "version");
  }
  if (info.Version.empty()) {
    const std::string apiVersion = api->is_object() && api->contains("api") ? TextOf((*api)["api"], "version") : "";
    info.Version = "Data Plane API " + apiVersion;
  }
  VYR_ASSIGN_OR_RETURN(auto version, ConfigVersion(ctx, client_));
  info.ConfigVersion = version;

  VYR_ASSIGN_OR_RETURN(auto missing, missingMaps(ctx, client_));
  // Unreadable storage does not fail the probe; it only explains why certificates stall.
  auto certificates = listsStorageName(ctx, client_, certificatesPath(), kFallbackCertificate);
  // Without the fallback certificate the node refuses its configuration as soon as the
  // last of VYR's certificates goes, so the set-up counts as incomplete.
  if (certificates && !*certificates) {
    // Added behind the missing maps, so one hint names both, as in "vyr_auth.map,
    // 00-fallback.pem". If the storage could not be read, this step is skipped and does not make
    // the set-up incomplete.
    missing.emplace_back(kFallbackCertificate);
  }
  info.BaseConfigOK = missing.empty();
  if (!info.BaseConfigOK) info.Hint = i18n::M("hints.base_config_outdated", "maps", joined(missing, ", ")).Encode();
  if (!certificates && info.Hint.empty()) info.Hint = i18n::M("hints.cert_storage_unavailable").Encode();
  // Path rules still work without normalisation, only less strictly: a hint, never degraded.
  if (auto missing = missingNormalizers(ctx, client_); !missing.empty() && info.Hint.empty()) {
    // This `missing` hides the outer list of maps and does not touch BaseConfigOK. The rules are
    // requested even when an earlier hint is already set, and their result is then unused.
    info.Hint = i18n::M("hints.uri_normalization_missing", "normalizers", joined(missing, ", ")).Encode();
  }
  return info;
}

errs::Result<std::vector<Route>> HAProxy::MapEntries(const Context& ctx, std::string_view map) {
  std::vector<Route> out;
  VYR_TRY(ForEachListed(ctx, client_, mapEntriesPath(map), [&](json&& e) {
    out.push_back({TextOf(e, "key"), TextOf(e, "value")});
    return errs::Error();
  }));
  return out;
}

errs::Error HAProxy::SetMapEntry(const Context& ctx, std::string_view map, std::string_view key,
                                 std::string_view value) {
  // Checked before anything is sent: a key or value such as "a;b" ends here without a request.
  if (!haproxy_paths::MapText(key) || !haproxy_paths::MapText(value)) {
    const bool auth = std::string_view(map).ends_with(kAuthMap);
    const auto colon = key.rfind(':');
    // This error is built here and does not pass through maskCredential, so the same masking is
    // applied by hand: "lab;x:abc" is shown as "lab;x:***".
    const std::string shown = auth ? std::string(key.substr(0, colon == std::string_view::npos ? 0 : colon + 1)) + "***"
                                   : std::string(key);
    return errs::Newf(
        "{} entry {}: the key or value holds a blank, a control character or one of {}, which the "
        "node's runtime maps cannot carry",
        map, text::Quote(shown), haproxy_paths::kMapRefusedChars);
  }
  const std::string path = mapEntriesPath(map);
  auto created = vyr::json::Writer().beginObject().member("key", key).member("value", value).endObject().take();
  auto err = client_.request(ctx, "POST", path, &kForceSync, created, nullptr);
  // Creation is tried first, and only a conflict turns it into a replacement; a 400, for instance,
  // is returned as it is. The PUT names the key in its path, so its body holds just the value.
  if (http::IsConflict(err)) {
    auto replaced = vyr::json::Writer().beginObject().member("value", value).endObject().take();
    err = client_.request(ctx, "PUT", path + "/" + Seg(key), &kForceSync, replaced, nullptr);
  }
  return maskCredential(err, map, key);
}

errs::Error HAProxy::DeleteMapEntry(const Context& ctx, std::string_view map, std::string_view key) {
  // Such a key is never set (above), so there is nothing of that name to remove.
  if (!haproxy_paths::MapText(key)) return {};
  auto err = client_.request(ctx, "DELETE", mapEntriesPath(map) + "/" + Seg(key), &kForceSync, std::nullopt, nullptr);
  // An entry that is already gone counts as deleted. Other errors carry the key in their path and
  // therefore go through the masking.
  if (http::IsNotFound(err)) return {};
  return maskCredential(err, map, key);
}

errs::Result<std::vector<Route>> HAProxy::Routes(const Context& ctx) { return MapEntries(ctx, kHostsMap); }

// The host is the key and the backend's name the value in the hosts map, so setting a known host
// again points it to the new backend.
errs::Error HAProxy::SetRoute(const Context& ctx, const Route& route) {
  return SetMapEntry(ctx, kHostsMap, route.Host, route.Backend);
}

errs::Error HAProxy::DeleteRoute(const Context& ctx, std::string_view host) {
  return DeleteMapEntry(ctx, kHostsMap, host);
}

errs::Result<std::vector<CertificateInfo>> HAProxy::Certificates(const Context& ctx) {
  std::vector<CertificateInfo> out;
  VYR_TRY(ForEachListed(ctx, client_, certificatesPath(), [&](json&& c) {
    std::string name = TextOf(c, "storage_name");
    // Foreign certificates are dropped before the second loop, so no detail request is spent on
    // them.
    if (std::string_view(name).starts_with(kOwnPrefix)) out.push_back({std::move(name), ""});
    return errs::Error();
  }));
  for (auto& c : out) {
    // The serial number is read with one further request per certificate. If one of these fails,
    // the whole call fails and no partial list is returned.
    VYR_ASSIGN_OR_RETURN(auto detail, getJSON(ctx, client_, certificatesPath() + "/" + Seg(c.Name)));
    c.SerialNumber = TextOf(detail, "serial");
  }
  return out;
}

errs::Error HAProxy::SetCertificate(const Context& ctx, std::string_view name, std::string_view pem) {
  VYR_TRY(RequireOwnPrefix("certificate", name, " — VYR only touches its own certificates"));
  // Replacing sends the PEM as plain text, while creating, after a 404, needs a multipart upload.
  // A new certificate thus costs two requests and a known one a single PUT.
  auto err = client_.rawRequest(ctx, "PUT", certificatesPath() + "/" + Seg(name), nullptr, "text/plain", pem).error();
  if (http::IsNotFound(err)) return uploadFile(ctx, client_, "POST", certificatesPath(), name, pem);
  return err;
}

errs::Error HAProxy::DeleteCertificate(const Context& ctx, std::string_view name) {
  VYR_TRY(RequireOwnPrefix("certificate", name));
  return deleteIgnoringMissing(ctx, client_, certificatesPath() + "/" + Seg(name));
}

errs::Result<std::vector<std::string>> HAProxy::GeneralFiles(const Context& ctx) {
  std::vector<std::string> out;
  VYR_TRY(ForEachListed(ctx, client_, generalPath(), [&](json&& f) {
    std::string name = TextOf(f, "storage_name");
    if (std::string_view(name).starts_with(kOwnPrefix)) out.push_back(std::move(name));
    return errs::Error();
  }));
  return out;
}

errs::Error HAProxy::SetGeneralFile(const Context& ctx, std::string_view name, std::string_view content) {
  VYR_TRY(RequireOwnPrefix("file", name));
  // Unlike certificates, general files travel as multipart in both cases; only method and path
  // change when a 404 shows that the file is new.
  auto err = uploadFile(ctx, client_, "PUT", generalPath() + "/" + Seg(name), name, content);
  if (http::IsNotFound(err)) return uploadFile(ctx, client_, "POST", generalPath(), name, content);
  return err;
}

errs::Error HAProxy::DeleteGeneralFile(const Context& ctx, std::string_view name) {
  // The prefix is checked before the request, so a foreign file's name yields an error and the
  // node is never asked.
  VYR_TRY(RequireOwnPrefix("file", name));
  return deleteIgnoringMissing(ctx, client_, generalPath() + "/" + Seg(name));
}

errs::Error HAProxy::SetServerState(const Context& ctx, std::string_view backend, std::string_view server,
                                    std::string_view state) {
  // The match is exact and case-sensitive: "MAINT" is refused without a request.
  if (state != "drain" && state != "maint" && state != "ready") {
    return errs::Newf("unknown server state {}", text::Quote(state));
  }
  // Callers pass the server's plain name, such as "web 1"; the conversion to the name used on the
  // node happens here and must not be done beforehand.
  const std::string path = fmt::format("{}/runtime/backends/{}/servers/{}", kBase, Seg(backend),
                                       Seg(haproxy_paths::ServerName(server)));
  auto body = vyr::json::Writer().beginObject().member("admin_state", state).endObject().take();
  return client_.request(ctx, "PUT", path, nullptr, body, nullptr);
}

errs::Result<std::vector<BackendStat>> HAProxy::NativeStats(const Context& ctx) {
  VYR_ASSIGN_OR_RETURN(auto answer, getJSON(ctx, client_, fmt::format("{}/stats/native?type=backend", kBase)));
  std::vector<BackendStat> out;
  // An answer without "stats" gives an empty list, not an error, so callers cannot tell it from a
  // node without matching backends.
  if (!answer.is_object() || !answer.contains("stats")) return out;
  for (const auto& e : listOf((answer)["stats"])) {
    const std::string name = TextOf(e, "name");
    // The type is checked again although the query asks for backends. A frontend "vyr_in" fails on
    // its type, a backend "stats" on its missing prefix.
    if (TextOf(e, "type") != "backend" || !std::string_view(name).starts_with(kOwnPrefix)) continue;
    // The counters are read from the nested "stats" object if there is one, otherwise from the
    // entry itself.
    const json& s = e.is_object() && e.contains("stats") ? e["stats"] : e;
    // The values are assigned by position, so their order must stay that of BackendStat's members.
    // An entry with ttime 40, rtime 30, ctime 2, qtime 1 and req_tot 12 becomes {name, 40, 30, 2,
    // 1, 12, status}.
    out.push_back({name, IntOf(s, "ttime"), IntOf(s, "rtime"), IntOf(s, "ctime"), IntOf(s, "qtime"),
                   IntOf(s, "req_tot"), TextOf(s, "status")});
  }
  return out;
}

}  // namespace vyr::drivers::haproxy
