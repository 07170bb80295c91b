/*
 * Translates backends and servers between VYR's records and the JSON bodies of the HAProxy
 * configuration API. BackendBody and ServerBody write; BackendFromBody and ServerFromBody read,
 * and ApplyFirstServer then adds the backend settings that the node keeps on its servers:
 * protocol, TLS mode and check timing. Reading is lenient, so a missing or mistyped member leaves
 * an empty text or the field's earlier value. Quoting and escaping done on the way out are undone
 * on the way in, so that the result can be compared with the wanted state.
 */
#include "internal/drivers/haproxy/bodies.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "internal/drivers/haproxy/base_config.hpp"
#include "internal/drivers/haproxy_paths/quoting.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::drivers::haproxy {
namespace {

namespace paths = haproxy_paths;

// The list is both written and compared on reading, so after a change here a node with the former
// list reads as not compressing.
constexpr std::string_view kCompressedTypes[] = {
    "text/html",        "text/plain",           "text/css", "text/xml", "application/javascript",
    "application/json", "application/xhtml+xml"};
constexpr std::string_view kCompressionAlgorithm = "gzip";
// The persistence cookie's mode as the API's cookie model names it.
constexpr std::string_view kCookieType = "insert";

// Zero or less means unset and stays out of the body.
void positive(json::Writer& w, std::string_view name, std::int64_t v) {
  if (v > 0) w.member(name, v);
}

// The type is tested before get, which would throw on a number or null.
std::string textOf(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(name));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer leads into obj and is valid only as long as obj lives unchanged.
const nlohmann::json* objectOf(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// Integers only when present as integers; anything else leaves the field as it is.
void readInt(const nlohmann::json& obj, std::string_view name, std::int64_t& out) {
  if (!obj.is_object()) return;
  auto it = obj.find(std::string(name));
  if (it != obj.end() && it->is_number_integer()) out = it->get<std::int64_t>();
}

// A set drops order and duplicates, so a node that lists the same texts in another order still
// compares equal.
std::set<std::string> textsOf(const nlohmann::json& obj, std::string_view name) {
  std::set<std::string> out;
  auto it = obj.find(std::string(name));
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.insert(e.get<std::string>());
  }
  return out;
}

bool flagOf(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Compression counts as on only when the node compresses with gzip every type VYR names:
// anything less compresses other responses than the ones asked for.
bool CompressesAsWritten(const nlohmann::json& compression) {
  // Another algorithm beside gzip is accepted, but the types must match exactly: one more or one
  // fewer reads as off.
  if (textsOf(compression, "algorithms").count(std::string(kCompressionAlgorithm)) == 0) return false;
  std::set<std::string> wanted;
  for (auto type : kCompressedTypes) wanted.emplace(type);
  return textsOf(compression, "types") == wanted;
}

// A cookie in another mode than VYR's sets no persistence cookie: it reads back with its mode
// in brackets, so drift names both the cookie and the mode that differs.
std::string CookieAsRead(const nlohmann::json& cookie) {
  std::string name = paths::UnquoteWord(textOf(cookie, "name"));
  std::string mode = textOf(cookie, "type");
  // A cookie SRV with no mode and no flags reads back as "SRV (passive)".
  if (mode.empty()) mode = "passive";
  if (flagOf(cookie, "indirect")) mode += " indirect";
  if (flagOf(cookie, "nocache")) mode += " nocache";
  // Only insert with both flags gives the bare name; insert with indirect alone gives "SRV (insert
  // indirect)".
  if (mode == std::string(kCookieType) + " indirect nocache") return name;
  return name + " (" + mode + ")";
}

// The API's model refuses a check URI with a blank, and a blank is no part of a request
// target anyway: it travels as %20, which the server reads as the same path.
std::string CheckURIOnNode(const std::string& uri) {
  std::string out;
  for (char c : uri) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

std::string CheckURIAsRead(const std::string& uri) {
  std::string out = uri;
  // The search resumes behind the blank just put in: "/a%20%20b" is replaced at 2, then at 3, and
  // ends with two blanks.
  for (auto at = out.find("%20"); at != std::string::npos; at = out.find("%20", at + 1)) out.replace(at, 3, " ");
  return out;
}

}  // namespace

// Both bodies ask here, so a name of nothing but blanks leaves the cookie out of the backend and
// of its servers alike.
std::string CookieName(const Backend& b) { return text::TrimSpace(b.CookieName); }

std::string BackendBody(const Backend& b) {
  json::Writer w;
  w.beginObject().member("name", b.Name).member("mode", "http");
  if (!b.Balance.empty()) w.key("balance").beginObject().member("algorithm", b.Balance).endObject();
  if (b.CheckHTTP) {
    w.member("adv_check", "httpchk");
    w.key("httpchk_params").beginObject().member("method", "GET");
    // Blanks are escaped first and the word is quoted after; BackendFromBody undoes the two in
    // reverse order.
    if (!b.CheckURI.empty()) w.member("uri", paths::Word(CheckURIOnNode(b.CheckURI)));
    w.endObject();
  }
  positive(w, "connect_timeout", b.TimeoutConnectMs);
  positive(w, "server_timeout", b.TimeoutServerMs);
  positive(w, "queue_timeout", b.TimeoutQueueMs);
  positive(w, "http_request_timeout", b.TimeoutHTTPRequestMs);
  positive(w, "http_keep_alive_timeout", b.TimeoutKeepAliveMs);
  // An explicit tunnel timeout wins over the SSE one. The node stores just the number, so an SSE
  // backend without its own timeout reads back with kSSETunnelTimeoutMs in TimeoutTunnelMs.
  if (b.TimeoutTunnelMs > 0) {
    w.member("tunnel_timeout", b.TimeoutTunnelMs);
  } else if (b.SSE) {
    w.member("tunnel_timeout", kSSETunnelTimeoutMs);
  }
  positive(w, "retries", b.Retries);
  if (b.Redispatch) w.key("redispatch").beginObject().member("enabled", "enabled").endObject();
  w.memberOmitEmpty("http_reuse", b.Reuse);
  if (b.Compression) {
    w.key("compression").beginObject().key("algorithms").beginArray().value(kCompressionAlgorithm).endArray();
    w.key("types").beginArray();
    for (auto type : kCompressedTypes) w.value(type);
    w.endArray().endObject();
  }
  // CookieAsRead expects this very type and both flags; changing one side alone would make the
  // cookie read back with its mode in brackets.
  if (const std::string cookie = CookieName(b); !cookie.empty()) {
    w.key("cookie")
        .beginObject()
        .member("name", paths::Word(cookie))
        .member("type", kCookieType)
        .member("indirect", true)
        .member("nocache", true)
        .endObject();
  }
  if (b.HashConsistent) w.key("hash_type").beginObject().member("method", "consistent").endObject();
  if (!b.ErrorFiles.empty()) {
    w.key("error_files").beginArray();
    for (const auto& [code, file] : b.ErrorFiles) {  // std::map: ascending status
      w.beginObject().member("code", code).member("file", paths::Word(file)).endObject();
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
}

// Takes the backend too, because HAProxy keeps TLS, protocol and check settings on each server.
std::string ServerBody(const Backend& b, const Server& s) {
  const bool https = b.Protocol == "https";
  const std::string name = paths::ServerName(s.Name);
  json::Writer w;
  w.beginObject().member("name", name).member("address", s.Address).member("port", s.Port);
  if (b.GRPC) w.member("proto", "h2");
  // Written even at 0, unlike the limits below, since HAProxy gives a server of weight 0 no share
  // of the balanced traffic.
  w.member("weight", s.Weight);
  if (s.Backup) w.member("backup", "enabled");
  // Any state other than "maint" writes nothing, which ServerFromBody reads as "ready".
  if (s.State == "maint") w.member("maintenance", "enabled");
  w.member("check", "enabled");
  if (https) {
    w.member("ssl", "enabled");
    // Any other TLS mode, the empty one included, encrypts without verifying the server's
    // certificate.
    const bool verified = b.TLSMode == "pinned" || b.TLSMode == "system";
    w.member("verify", verified ? "required" : "none");
    if (b.TLSMode == "pinned") {
      if (!b.TargetCertificateFile.empty()) w.member("ssl_cafile", paths::Word(b.TargetCertificateFile));
      if (!b.TargetCertificateName.empty()) w.member("verifyhost", paths::Word(b.TargetCertificateName));
    } else if (b.TLSMode == "system") {
      w.member("ssl_cafile", kSystemCABundle);
    }
  }
  positive(w, "inter", b.CheckIntervalMs);
  positive(w, "fall", b.CheckFall);
  positive(w, "rise", b.CheckRise);
  positive(w, "maxconn", s.MaxConnections);
  // The cookie's value is the server's name on the node, which ties a client to that server. It is
  // written only when the backend sets a cookie.
  if (!CookieName(b).empty()) w.member("cookie", name);
  w.endObject();
  return w.take();
}

// Fills only what the backend's own body holds. Protocol, TLS mode and check timing need
// ApplyFirstServer afterwards, and GRPC, SSE and ErrorFiles keep their defaults.
Backend BackendFromBody(const nlohmann::json& body) {
  Backend b;
  b.Name = textOf(body, "name");
  if (const auto* balance = objectOf(body, "balance")) b.Balance = textOf(*balance, "algorithm");
  b.CheckHTTP = textOf(body, "adv_check") == "httpchk";
  if (const auto* check = objectOf(body, "httpchk_params")) {
    b.CheckURI = CheckURIAsRead(paths::UnquoteWord(textOf(*check, "uri")));
  }
  readInt(body, "connect_timeout", b.TimeoutConnectMs);
  readInt(body, "server_timeout", b.TimeoutServerMs);
  readInt(body, "queue_timeout", b.TimeoutQueueMs);
  readInt(body, "http_request_timeout", b.TimeoutHTTPRequestMs);
  readInt(body, "http_keep_alive_timeout", b.TimeoutKeepAliveMs);
  readInt(body, "tunnel_timeout", b.TimeoutTunnelMs);
  readInt(body, "retries", b.Retries);
  if (const auto* redispatch = objectOf(body, "redispatch")) b.Redispatch = textOf(*redispatch, "enabled") == "enabled";
  b.Reuse = textOf(body, "http_reuse");
  if (const auto* compression = objectOf(body, "compression")) b.Compression = CompressesAsWritten(*compression);
  if (const auto* cookie = objectOf(body, "cookie")) b.CookieName = CookieAsRead(*cookie);
  if (const auto* hash = objectOf(body, "hash_type")) b.HashConsistent = textOf(*hash, "method") == "consistent";
  return b;
}

Server ServerFromBody(const nlohmann::json& body) {
  Server s;
  // Turns the node's form of the name, made by ServerName on writing, back into the record's.
  s.Name = paths::NameOfServer(textOf(body, "name"));
  s.Address = textOf(body, "address");
  readInt(body, "port", s.Port);
  readInt(body, "weight", s.Weight);
  s.Backup = textOf(body, "backup") == "enabled";
  s.State = textOf(body, "maintenance") == "enabled" ? "maint" : "ready";
  readInt(body, "maxconn", s.MaxConnections);
  return s;
}

// One server can speak for the whole backend because ServerBody writes the same backend settings
// to each. With no server the protocol is "http", the TLS mode is empty and the check timing stays
// untouched.
void ApplyFirstServer(Backend& b, const nlohmann::json* first) {
  b.Protocol = "http";
  b.TLSMode.clear();
  if (first == nullptr) return;
  if (textOf(*first, "ssl") == "enabled") {
    b.Protocol = "https";
    // An https server that does not require verification leaves TLSMode empty, whatever unverified
    // mode was configured.
    if (textOf(*first, "verify") == "required") {
      const std::string cafile = paths::UnquoteWord(textOf(*first, "ssl_cafile"));
      // The system bundle, or no file at all, reads as "system"; any other file is taken as a
      // pinned certificate and its path is kept.
      if (cafile.empty() || cafile == kSystemCABundle) {
        b.TLSMode = "system";
      } else {
        b.TLSMode = "pinned";
        b.TargetCertificateFile = cafile;
      }
    }
  }
  // These are read for plain http servers too, and an absent member keeps the value b already has.
  readInt(*first, "inter", b.CheckIntervalMs);
  readInt(*first, "fall", b.CheckFall);
  readInt(*first, "rise", b.CheckRise);
}

}  // namespace vyr::drivers::haproxy
