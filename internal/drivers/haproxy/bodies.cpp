#include "internal/drivers/haproxy/bodies.hpp"

#include <nlohmann/json.hpp>

#include "internal/drivers/haproxy/base_config.hpp"
#include "internal/drivers/haproxy_paths/quoting.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::drivers::haproxy {
namespace {

namespace paths = haproxy_paths;

constexpr std::string_view kCompressedTypes =
    "text/html text/plain text/css text/xml application/javascript application/json application/xhtml+xml";

void positive(json::Writer& w, std::string_view name, std::int64_t v) {
  if (v > 0) w.member(name, v);
}

std::string textOf(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(name));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

}  // namespace

std::string CookieName(const Backend& b) { return text::TrimSpace(b.CookieName); }

std::string BackendBody(const Backend& b) {
  json::Writer w;
  w.beginObject().member("name", b.Name).member("mode", "http");
  if (!b.Balance.empty()) w.key("balance").beginObject().member("algorithm", b.Balance).endObject();
  if (b.CheckHTTP) {
    w.member("adv_check", "httpchk");
    w.key("httpchk_params").beginObject().member("method", "GET");
    if (!b.CheckURI.empty()) w.member("uri", paths::Word(b.CheckURI));
    w.endObject();
  }
  positive(w, "connect_timeout", b.TimeoutConnectMs);
  positive(w, "server_timeout", b.TimeoutServerMs);
  positive(w, "queue_timeout", b.TimeoutQueueMs);
  positive(w, "http_request_timeout", b.TimeoutHTTPRequestMs);
  positive(w, "http_keep_alive_timeout", b.TimeoutKeepAliveMs);
  if (b.TimeoutTunnelMs > 0) {
    w.member("tunnel_timeout", b.TimeoutTunnelMs);
  } else if (b.SSE) {
    w.member("tunnel_timeout", kSSETunnelTimeoutMs);
  }
  positive(w, "retries", b.Retries);
  if (b.Redispatch) w.member("redispatch", "enabled");
  w.memberOmitEmpty("http_reuse", b.Reuse);
  if (b.Compression) {
    w.key("compression").beginObject().member("algo", "gzip").member("type", kCompressedTypes).endObject();
  }
  if (const std::string cookie = CookieName(b); !cookie.empty()) {
    w.key("cookie")
        .beginObject()
        .member("name", paths::Word(cookie))
        .member("insert", true)
        .member("indirect", true)
        .member("nocache", true)
        .endObject();
  }
  if (b.HashConsistent) w.member("hash_type", "consistent");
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

std::string ServerBody(const Backend& b, const Server& s) {
  const bool https = b.Protocol == "https";
  const std::string name = paths::ServerName(s.Name);
  json::Writer w;
  w.beginObject().member("name", name).member("address", s.Address).member("port", s.Port);
  if (b.GRPC) w.member("proto", "h2");
  w.member("weight", s.Weight);
  if (s.Backup) w.member("backup", "enabled");
  if (s.State == "maint") w.member("maintenance", "enabled");
  w.member("check", "enabled");
  if (https) {
    w.member("ssl", "enabled");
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
  if (!CookieName(b).empty()) w.member("cookie", name);
  w.endObject();
  return w.take();
}

Backend BackendFromBody(const nlohmann::json& body) {
  Backend b;
  b.Name = textOf(body, "name");
  if (const auto* balance = objectOf(body, "balance")) b.Balance = textOf(*balance, "algorithm");
  b.CheckHTTP = textOf(body, "adv_check") == "httpchk";
  if (const auto* check = objectOf(body, "httpchk_params")) b.CheckURI = paths::UnquoteWord(textOf(*check, "uri"));
  readInt(body, "connect_timeout", b.TimeoutConnectMs);
  readInt(body, "server_timeout", b.TimeoutServerMs);
  readInt(body, "queue_timeout", b.TimeoutQueueMs);
  readInt(body, "http_request_timeout", b.TimeoutHTTPRequestMs);
  readInt(body, "http_keep_alive_timeout", b.TimeoutKeepAliveMs);
  readInt(body, "tunnel_timeout", b.TimeoutTunnelMs);
  readInt(body, "retries", b.Retries);
  b.Redispatch = textOf(body, "redispatch") == "enabled";
  b.Reuse = textOf(body, "http_reuse");
  if (const auto* compression = objectOf(body, "compression")) b.Compression = textOf(*compression, "algo") == "gzip";
  if (const auto* cookie = objectOf(body, "cookie")) b.CookieName = paths::UnquoteWord(textOf(*cookie, "name"));
  b.HashConsistent = textOf(body, "hash_type") == "consistent";
  return b;
}

Server ServerFromBody(const nlohmann::json& body) {
  Server s;
  s.Name = paths::NameOfServer(textOf(body, "name"));
  s.Address = textOf(body, "address");
  readInt(body, "port", s.Port);
  readInt(body, "weight", s.Weight);
  s.Backup = textOf(body, "backup") == "enabled";
  s.State = textOf(body, "maintenance") == "enabled" ? "maint" : "ready";
  readInt(body, "maxconn", s.MaxConnections);
  return s;
}

void ApplyFirstServer(Backend& b, const nlohmann::json* first) {
  b.Protocol = "http";
  b.TLSMode.clear();
  if (first == nullptr) return;
  if (textOf(*first, "ssl") == "enabled") {
    b.Protocol = "https";
    if (textOf(*first, "verify") == "required") {
      const std::string cafile = paths::UnquoteWord(textOf(*first, "ssl_cafile"));
      if (cafile.empty() || cafile == kSystemCABundle) {
        b.TLSMode = "system";
      } else {
        b.TLSMode = "pinned";
        b.TargetCertificateFile = cafile;
      }
    }
  }
  readInt(*first, "inter", b.CheckIntervalMs);
  readInt(*first, "fall", b.CheckFall);
  readInt(*first, "rise", b.CheckRise);
}

}  // namespace vyr::drivers::haproxy
