#include "tests/fakes/dataplane/models.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

namespace vyr::fakes::dataplane {
namespace {

using nlohmann::json;

enum class Type { Any, String, Integer, Boolean, Object, Array };
// The patterns the models use for the members checked here.
enum class Pattern { None, NoWhiteSpace, NoBlank, SectionName, Number };

struct Member {
  Type type = Type::Any;
  std::vector<std::string> texts = {};      // enum of a text, or of an array's text items
  std::vector<std::int64_t> integers = {};  // enum of an integer
  Pattern pattern = Pattern::None;
  std::optional<std::int64_t> min = {}, max = {};
  bool required = false;
  std::string model = {};  // nested model of an object or of array items
  Type items = Type::Any;  // type of an array's items
};

using Model = std::map<std::string, Member>;

const std::vector<std::string> kSwitch = {"enabled", "disabled"};

Member text(Pattern p = Pattern::None) { return {Type::String, {}, {}, p}; }
Member textOf(std::vector<std::string> values) { return {Type::String, std::move(values)}; }
Member integer(std::optional<std::int64_t> min = {}, std::optional<std::int64_t> max = {}) {
  return {Type::Integer, {}, {}, Pattern::None, min, max};
}
Member integerOf(std::vector<std::int64_t> values) { return {Type::Integer, {}, std::move(values)}; }
Member boolean() { return {Type::Boolean}; }
Member object(std::string model) {
  Member m{Type::Object};
  m.model = std::move(model);
  return m;
}
Member arrayOf(std::string model) {
  Member m{Type::Array};
  m.model = std::move(model);
  m.items = Type::Object;
  return m;
}
Member texts(std::vector<std::string> values = {}) {
  Member m{Type::Array, std::move(values)};
  m.items = Type::String;
  return m;
}
Member required(Member m) {
  m.required = true;
  return m;
}

// Members named only so that they do not count as unknown; their values are not checked.
void names(Model& m, std::initializer_list<const char*> list) {
  for (const char* n : list) m.emplace(n, Member{});
}

Model backendModel() {
  Model m = {
      {"name", required(text(Pattern::SectionName))},
      {"mode", textOf({"http", "tcp", "log"})},
      {"balance", object("balance")},
      {"adv_check", textOf({"httpchk", "ldap-check", "mysql-check", "pgsql-check", "redis-check", "smtpchk",
                            "ssl-hello-chk", "tcp-check"})},
      {"httpchk_params", object("httpchk_params")},
      {"connect_timeout", integer(0)},
      {"server_timeout", integer(0)},
      {"queue_timeout", integer(0)},
      {"http_request_timeout", integer(0)},
      {"http_keep_alive_timeout", integer(0)},
      {"tunnel_timeout", integer(0)},
      {"check_timeout", integer()},
      {"retries", integer()},
      {"redispatch", object("redispatch")},
      {"http_reuse", textOf({"aggressive", "always", "never", "safe"})},
      {"compression", object("compression")},
      {"cookie", object("cookie")},
      {"hash_type", object("hash_type")},
      {"error_files", arrayOf("errorfile")},
      {"description", text()},
      {"disabled", boolean()},
      {"enabled", boolean()},
      {"id", integer()},
  };
  for (const char* n : {"abortonclose",
                        "accept_invalid_http_response",
                        "accept_unsafe_violations_in_http_response",
                        "allbackups",
                        "checkcache",
                        "external_check",
                        "h1_case_adjust_bogus_server",
                        "http-buffer-request",
                        "http-drop-request-trailers",
                        "http-no-delay",
                        "http_pretend_keepalive",
                        "independent_streams",
                        "log_health_checks",
                        "nolinger",
                        "persist",
                        "prefer_last_server",
                        "splice_auto",
                        "splice_request",
                        "splice_response",
                        "spop_check",
                        "srvtcpka",
                        "tcp_smart_connect",
                        "tcpka",
                        "transparent"}) {
    m.emplace(n, textOf(kSwitch));
  }
  names(m, {"errorfiles_from_http_errors",
            "force_persist_list",
            "ignore_persist_list",
            "default_server",
            "dynamic_cookie_key",
            "email_alert",
            "errorloc302",
            "errorloc303",
            "external_check_command",
            "external_check_path",
            "force_persist",
            "forwarded",
            "forwardfor",
            "from",
            "fullconn",
            "guid",
            "hash_balance_factor",
            "hash_preserve_affinity",
            "http_connection_mode",
            "http_restrict_req_hdr_names",
            "http_send_name_header",
            "ignore_persist",
            "load_server_state_from_file",
            "log_tag",
            "max_keep_alive_queue",
            "metadata",
            "mysql_check_params",
            "originalto",
            "persist_rule",
            "pgsql_check_params",
            "retry_on",
            "server_fin_timeout",
            "server_state_file_name",
            "smtpchk_params",
            "source",
            "srvtcpka_cnt",
            "srvtcpka_idle",
            "srvtcpka_intvl",
            "stats_options",
            "stick_table",
            "tarpit_timeout",
            "use_fcgi_app",
            "use_small_buffers"});
  return m;
}

Model serverModel() {
  Model m = {
      {"name", required(text(Pattern::NoWhiteSpace))},
      {"address", required(text(Pattern::NoWhiteSpace))},
      {"port", integer(1, 65535)},
      {"id", integer()},
      {"proto", text(Pattern::NoWhiteSpace)},
      {"weight", integer()},
      {"verify", textOf({"none", "required"})},
      {"ssl_cafile", text(Pattern::NoWhiteSpace)},
      {"ssl_certificate", text(Pattern::NoWhiteSpace)},
      {"verifyhost", text()},
      {"inter", integer()},
      {"fall", integer()},
      {"rise", integer()},
      {"maxconn", integer()},
      {"cookie", text(Pattern::NoWhiteSpace)},
      {"alpn", text(Pattern::NoWhiteSpace)},
      {"sni", text(Pattern::NoWhiteSpace)},
  };
  for (const char* n : {"agent-check",
                        "backup",
                        "check",
                        "check-send-proxy",
                        "check-ssl",
                        "check_via_socks4",
                        "force_sslv3",
                        "force_tlsv10",
                        "force_tlsv11",
                        "force_tlsv12",
                        "force_tlsv13",
                        "maintenance",
                        "no_sslv3",
                        "no_tlsv10",
                        "no_tlsv11",
                        "no_tlsv12",
                        "no_tlsv13",
                        "no_verifyhost",
                        "send-proxy",
                        "send-proxy-v2",
                        "send_proxy_v2_ssl",
                        "send_proxy_v2_ssl_cn",
                        "ssl",
                        "ssl_reuse",
                        "stick",
                        "tfo",
                        "tls_tickets"}) {
    m.emplace(n, textOf(kSwitch));
  }
  // The published server parameters with their checks.
  for (const char* n : {"agent-addr", "check-sni", "check_alpn", "check_proto", "health_check_address", "init-addr",
                        "resolvers", "socks4"}) {
    m.emplace(n, text(Pattern::NoWhiteSpace));
  }
  for (const char* n : {"agent-send", "ciphers", "ciphersuites", "client_sigalgs", "crl_file", "curves", "namespace",
                        "npn", "redir", "sigalgs", "source", "track"}) {
    m.emplace(n, text());
  }
  for (const char* n : {"agent-inter", "downinter", "error_limit", "fastinter", "max_reuse", "maxqueue", "minconn",
                        "pool_low_conn", "pool_max_conn", "pool_purge_delay", "shard", "slowstart", "tcp_ut"}) {
    m.emplace(n, integer());
  }
  m.emplace("agent-port", integer(1, 65535));
  m.emplace("health_check_port", integer(1, 65535));
  m.emplace("allow_0rtt", boolean());
  m.emplace("log_proto", textOf({"legacy", "octet-count"}));
  m.emplace("observe", textOf({"layer4", "layer7"}));
  m.emplace("on-error", textOf({"fastinter", "fail-check", "sudden-death", "mark-down"}));
  m.emplace("on-marked-down", textOf({"shutdown-sessions"}));
  m.emplace("on-marked-up", textOf({"shutdown-backup-sessions"}));
  m.emplace("resolve-prefer", textOf({"ipv4", "ipv6"}));
  m.emplace("proxy-v2-options",
            texts({"ssl", "cert-cn", "ssl-cipher", "cert-sig", "cert-key", "authority", "crc32c", "unique-id"}));
  m.emplace("ssl_max_ver", textOf({"SSLv3", "TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"}));
  m.emplace("ssl_min_ver", textOf({"SSLv3", "TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"}));
  m.emplace("ws", textOf({"auto", "h1", "h2"}));
  // Given only by newer releases of the models, or of a shape not checked here.
  names(m, {"log-bufsize", "resolve-net", "resolve_opts", "set-proxy-v2-tlv-fmt", "metadata"});
  return m;
}

Model bindModel() {
  Model m = {
      {"name", required(text(Pattern::NoWhiteSpace))},
      {"address", text(Pattern::NoWhiteSpace)},
      {"port", integer(1, 65535)},
      {"port-range-end", integer(1, 65535)},
      {"ssl", boolean()},
      {"ssl_certificate", text(Pattern::NoWhiteSpace)},
      {"ssl_cafile", text(Pattern::NoWhiteSpace)},
      {"alpn", text(Pattern::NoWhiteSpace)},
      {"verify", textOf({"none", "optional", "required"})},
      {"strict_sni", boolean()},
      {"accept_proxy", boolean()},
      {"crt_list", text()},
  };
  // The published bind parameters with their checks.
  for (const char* n : {"allow_0rtt",
                        "defer_accept",
                        "expose_fd_listeners",
                        "force_sslv3",
                        "force_tlsv10",
                        "force_tlsv11",
                        "force_tlsv12",
                        "force_tlsv13",
                        "generate_certificates",
                        "no_alpn",
                        "no_ca_names",
                        "no_sslv3",
                        "no_tls_tickets",
                        "no_tlsv10",
                        "no_tlsv11",
                        "no_tlsv12",
                        "no_tlsv13",
                        "prefer_client_ciphers",
                        "quic-force-retry",
                        "tfo",
                        "transparent",
                        "v4v6",
                        "v6only"}) {
    m.emplace(n, boolean());
  }
  for (const char* n : {"backlog", "ca_ignore_err", "ca_sign_file",    "ca_sign_pass", "ca_verify_file",
                        "ciphers", "ciphersuites",  "client_sigalgs",  "crl_file",     "crt_ignore_err",
                        "curves",  "ecdhe",         "group",           "id",           "interface",
                        "mode",    "mss",           "namespace",       "npn",          "proto",
                        "sigalgs", "thread",        "tls_ticket_keys", "uid",          "user"}) {
    m.emplace(n, text());
  }
  for (const char* n : {"accept_netscaler_cip", "gid", "maxconn", "nbconn", "nice", "tcp_user_timeout"}) {
    m.emplace(n, integer());
  }
  m.emplace("level", textOf({"user", "operator", "admin"}));
  m.emplace("severity_output", textOf({"none", "number", "string"}));
  m.emplace("ssl_max_ver", textOf({"SSLv3", "TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"}));
  m.emplace("ssl_min_ver", textOf({"SSLv3", "TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"}));
  m.emplace("quic-cc-algo", textOf({"cubic", "newreno", "bbr", "nocc"}));
  m.emplace("quic-socket", textOf({"connection", "listener"}));
  // Given only by some releases of the models.
  names(m, {"process", "metadata"});
  return m;
}

// The members both rule kinds share, with the checks the models give them.
Model ruleModel(std::vector<std::string> types) {
  Model m = {
      {"type", required(textOf(std::move(types)))},
      {"cond", textOf({"if", "unless"})},
      {"cond_test", text()},
      {"hdr_name", text()},
      {"hdr_format", text()},
      {"hdr_match", text()},
      {"deny_status", integer(200, 599)},
      {"redir_type", textOf({"location", "prefix", "scheme"})},
      {"redir_value", text(Pattern::NoWhiteSpace)},
      {"redir_code", integerOf({301, 302, 303, 307, 308})},
      {"redir_option", text()},
      {"var_scope", text(Pattern::NoWhiteSpace)},
      {"var_name", text(Pattern::NoWhiteSpace)},
      {"var_expr", text()},
      {"var_format", text()},
      {"return_status_code", integer(200, 599)},
      {"return_content_format",
       textOf({"default-errorfiles", "errorfile", "errorfiles", "file", "lf-file", "string", "lf-string"})},
      {"return_content", text()},
      {"return_content_type", text()},
  };
  // The remaining members of both published rule models, with their checks.
  const Member noBlank = text(Pattern::NoWhiteSpace);
  for (const char* n : {"acl_file", "acl_keyfmt", "cache_name", "lua_action", "map_file", "map_keyfmt", "map_valuefmt",
                        "spoe_engine", "spoe_group", "track-sc0-key", "track-sc0-table", "track-sc1-key",
                        "track-sc1-table", "track-sc2-key", "track-sc2-table", "track_sc_key", "track_sc_table"}) {
    m.emplace(n, noBlank);
  }
  for (const char* n : {"bandwidth_limit_limit", "bandwidth_limit_name", "bandwidth_limit_period", "capture_sample",
                        "hdr_method", "lua_params", "sc_expr", "timeout"}) {
    m.emplace(n, text());
  }
  for (const char* n :
       {"capture_id", "rst_ttl", "sc_id", "sc_idx", "sc_int", "track_sc_stick_counter", "wait_at_least", "wait_time"}) {
    m.emplace(n, integer());
  }
  m.emplace("mark_value", text(Pattern::Number));
  m.emplace("tos_value", text(Pattern::Number));
  m.emplace("nice_value", integer(-1024, 1024));
  m.emplace("log_level", textOf({"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug", "silent"}));
  m.emplace("strict_mode", textOf({"on", "off"}));
  m.emplace("timeout_type", textOf({"server", "tunnel", "client"}));
  m.emplace("return_hdrs", arrayOf("return_header"));
  names(m, {"metadata"});
  return m;
}

Model requestRuleModel() {
  Model m = ruleModel({"add-acl",
                       "add-header",
                       "allow",
                       "auth",
                       "cache-use",
                       "capture",
                       "del-acl",
                       "del-header",
                       "del-map",
                       "deny",
                       "disable-l7-retry",
                       "do-resolve",
                       "early-hint",
                       "lua",
                       "normalize-uri",
                       "redirect",
                       "reject",
                       "replace-header",
                       "replace-path",
                       "replace-pathq",
                       "replace-uri",
                       "replace-value",
                       "return",
                       "sc-add-gpc",
                       "sc-inc-gpc",
                       "sc-inc-gpc0",
                       "sc-inc-gpc1",
                       "sc-set-gpt",
                       "sc-set-gpt0",
                       "send-spoe-group",
                       "set-dst",
                       "set-dst-port",
                       "set-header",
                       "set-log-level",
                       "set-map",
                       "set-mark",
                       "set-method",
                       "set-nice",
                       "set-path",
                       "set-pathq",
                       "set-priority-class",
                       "set-priority-offset",
                       "set-query",
                       "set-src",
                       "set-src-port",
                       "set-timeout",
                       "set-tos",
                       "set-uri",
                       "set-var",
                       "set-var-fmt",
                       "silent-drop",
                       "strict-mode",
                       "tarpit",
                       "track-sc0",
                       "track-sc1",
                       "track-sc2",
                       "track-sc",
                       "unset-var",
                       "use-service",
                       "wait-for-body",
                       "wait-for-handshake",
                       "set-bandwidth-limit"});
  m.emplace("auth_realm", text(Pattern::NoWhiteSpace));
  m.emplace("normalizer",
            textOf({"fragment-encode", "fragment-strip", "path-merge-slashes", "path-strip-dot", "path-strip-dotdot",
                    "percent-decode-unreserved", "percent-to-uppercase", "query-sort-by-name"}));
  m.emplace("normalizer_full", boolean());
  m.emplace("normalizer_strict", boolean());
  for (const char* n : {"hint_format", "hint_name", "method_fmt", "path_fmt", "path_match"}) {
    m.emplace(n, text(Pattern::NoWhiteSpace));
  }
  for (const char* n : {"expr", "query-fmt", "resolvers", "service_name", "uri-fmt", "uri-match"}) m.emplace(n, text());
  m.emplace("capture_len", integer());
  m.emplace("protocol", textOf({"ipv4", "ipv6"}));
  return m;
}

Model responseRuleModel() {
  Model m = ruleModel({"add-acl",         "add-header",     "allow",         "cache-store",   "capture",
                       "del-acl",         "del-header",     "del-map",       "deny",          "lua",
                       "redirect",        "replace-header", "replace-value", "return",        "sc-add-gpc",
                       "sc-inc-gpc",      "sc-inc-gpc0",    "sc-inc-gpc1",   "sc-set-gpt",    "sc-set-gpt0",
                       "send-spoe-group", "set-header",     "set-log-level", "set-map",       "set-mark",
                       "set-nice",        "set-status",     "set-timeout",   "set-tos",       "set-var",
                       "set-var-fmt",     "silent-drop",    "strict-mode",   "track-sc0",     "track-sc1",
                       "track-sc2",       "track-sc",       "unset-var",     "wait-for-body", "set-bandwidth-limit"});
  names(m, {"status", "status_reason"});
  return m;
}

const std::vector<std::string> kAlgorithms = {"identity", "gzip", "deflate", "raw-deflate"};

const std::map<std::string, Model>& models() {
  static const std::map<std::string, Model> all = [] {
    std::map<std::string, Model> m;
    m["backend"] = backendModel();
    m["server"] = serverModel();
    m["bind"] = bindModel();
    m["http_request_rule"] = requestRuleModel();
    m["http_response_rule"] = responseRuleModel();
    m["return_header"] = {{"fmt", required(text())}, {"name", required(text())}};
    m["balance"] = {
        {"algorithm", required(textOf({"roundrobin", "static-rr", "leastconn", "first", "source", "uri", "url_param",
                                       "hdr", "random", "rdp-cookie", "hash"}))},
        {"hash_expression", text()},
        {"hdr_name", text()},
        {"hdr_use_domain_only", boolean()},
        {"random_draws", integer()},
        {"rdp_cookie_name", text(Pattern::NoWhiteSpace)},
        {"uri_depth", integer()},
        {"uri_len", integer()},
        {"uri_path_only", boolean()},
        {"uri_whole", boolean()},
        {"url_param", text(Pattern::NoWhiteSpace)},
        {"url_param_check_post", integer()},
        {"url_param_max_wait", integer()},
    };
    m["httpchk_params"] = {
        {"method", textOf({"HEAD", "PUT", "POST", "GET", "TRACE", "PATCH"})},
        {"uri", text(Pattern::NoBlank)},
        {"version", text()},
        {"host", text()},
    };
    m["redispatch"] = {{"enabled", required(textOf(kSwitch))}, {"interval", integer()}};
    m["compression"] = {
        {"algorithms", texts(kAlgorithms)},
        {"offload", boolean()},
        {"types", texts()},
        {"algo-req", textOf(kAlgorithms)},
        {"algos-res", texts(kAlgorithms)},
        {"direction", textOf({"request", "response", "both"})},
        {"types-req", texts()},
        {"types-res", texts()},
        {"minsize_req", integer()},
        {"minsize_res", integer()},
    };
    m["cookie"] = {
        {"name", required(text(Pattern::NoWhiteSpace))},
        {"type", textOf({"rewrite", "insert", "prefix"})},
        {"indirect", boolean()},
        {"nocache", boolean()},
        {"postonly", boolean()},
        {"preserve", boolean()},
        {"httponly", boolean()},
        {"secure", boolean()},
        {"dynamic", boolean()},
        {"maxidle", integer()},
        {"maxlife", integer()},
        {"domain", Member{}},
        {"attr", Member{}},
    };
    m["hash_type"] = {
        {"method", textOf({"map-based", "consistent"})},
        {"function", textOf({"sdbm", "djb2", "wt6", "crc32", "none"})},
        {"modifier", textOf({"avalanche"})},
    };
    m["errorfile"] = {
        {"code", integerOf({200, 400, 401, 403, 404, 405, 407, 408, 410, 413, 425, 429, 500, 501, 502, 503, 504})},
        {"file", text()},
    };
    return m;
  }();
  return all;
}

const char* typeName(Type t) {
  switch (t) {
    case Type::String: return "string";
    case Type::Integer: return "integer";
    case Type::Boolean: return "boolean";
    case Type::Object: return "object";
    case Type::Array: return "array";
    case Type::Any: break;
  }
  return "value";
}

bool hasType(const json& v, Type t) {
  switch (t) {
    case Type::String: return v.is_string();
    case Type::Integer: return v.is_number_integer();
    case Type::Boolean: return v.is_boolean();
    case Type::Object: return v.is_object();
    case Type::Array: return v.is_array();
    case Type::Any: break;
  }
  return true;
}

bool matches(const std::string& s, Pattern p) {
  auto all = [&s](auto ok) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return ok(static_cast<unsigned char>(c)); });
  };
  switch (p) {
    case Pattern::None: return true;
    case Pattern::NoWhiteSpace:
      return !s.empty() && all([](unsigned char c) { return c != ' ' && (c < '\t' || c > '\r'); });
    case Pattern::NoBlank: return all([](unsigned char c) { return c != ' '; });
    case Pattern::SectionName:
      return !s.empty() && all([](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == ':';
      });
    case Pattern::Number: {
      auto digits = [](std::string_view t, bool hex) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [hex](char c) {
          return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        });
      };
      const std::string_view t(s);
      return t.starts_with("0x") ? digits(t.substr(2), true) : digits(t, false);
    }
  }
  return true;
}

const char* patternText(Pattern p) {
  switch (p) {
    case Pattern::NoWhiteSpace: return "^[^\\s]+$";
    case Pattern::NoBlank: return "^[^ ]*$";
    case Pattern::SectionName: return "^[A-Za-z0-9-_.:]+$";
    case Pattern::Number: return "^(0x[0-9A-Fa-f]+|[0-9]+)$";
    case Pattern::None: break;
  }
  return "";
}

void refuse(ModelCheck& out, int status, std::string message) {
  if (out.status != 0) return;  // the first fault is the one reported
  out.status = status;
  out.message = std::move(message);
}

void checkObject(const Model& model, const json& body, const std::string& at, ModelCheck& out);

void checkText(const Member& m, const std::string& path, const std::string& v, ModelCheck& out) {
  if (!m.texts.empty() && std::find(m.texts.begin(), m.texts.end(), v) == m.texts.end()) {
    std::string list;
    for (const auto& t : m.texts) list += (list.empty() ? "" : ",") + t;
    refuse(out, 422, path + " in body should be one of [" + list + "]");
  } else if (!matches(v, m.pattern)) {
    refuse(out, 422, path + " in body should match '" + patternText(m.pattern) + "'");
  }
}

void checkValue(const Member& m, const std::string& path, const json& v, ModelCheck& out) {
  if (v.is_null()) return;  // the decoder leaves the member unset
  if (!hasType(v, m.type)) {
    refuse(out, 400, std::string("parsing body failed: ") + path + " must be of type " + typeName(m.type));
    return;
  }
  if (m.type == Type::String) checkText(m, path, v.get<std::string>(), out);
  if (m.type == Type::Integer) {
    const auto n = v.get<std::int64_t>();
    if (!m.integers.empty() && std::find(m.integers.begin(), m.integers.end(), n) == m.integers.end()) {
      refuse(out, 422, path + " in body should be one of the allowed values");
    } else if ((m.min && n < *m.min) || (m.max && n > *m.max)) {
      refuse(out, 422, path + " in body is out of range");
    }
  }
  if (m.type == Type::Object) checkObject(models().at(m.model), v, path + ".", out);
  if (m.type != Type::Array) return;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string item = path + "." + std::to_string(i);
    if (!hasType(v[i], m.items)) {
      refuse(out, 400, "parsing body failed: " + item + " must be of type " + typeName(m.items));
    } else if (m.items == Type::Object) {
      checkObject(models().at(m.model), v[i], item + ".", out);
    } else if (m.items == Type::String) {
      checkText(m, item, v[i].get<std::string>(), out);
    }
  }
}

void checkObject(const Model& model, const json& body, const std::string& at, ModelCheck& out) {
  for (const auto& [name, value] : body.items()) {
    auto it = model.find(name);
    if (it == model.end()) {
      out.unknown.push_back(at + name);
      continue;
    }
    checkValue(it->second, at + name, value, out);
  }
  for (const auto& [name, m] : model) {
    if (!m.required) continue;
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) refuse(out, 422, at + name + " in body is required");
  }
}

}  // namespace

ModelCheck CheckModel(std::string_view model, const json& body) {
  ModelCheck out;
  if (!body.is_object()) {
    out.status = 400;
    out.message = "parsing body failed: the body must be a JSON object";
    return out;
  }
  checkObject(models().at(std::string(model)), body, "", out);
  return out;
}

void DropUnknown(json& body, const std::vector<std::string>& unknown) {
  for (const auto& path : unknown) {
    json* at = &body;
    std::size_t start = 0;
    for (std::size_t dot = path.find('.'); dot != std::string::npos && at != nullptr; dot = path.find('.', start)) {
      const std::string part = path.substr(start, dot - start);
      start = dot + 1;
      if (at->is_object() && at->contains(part)) {
        at = &(*at)[part];
      } else if (at->is_array() && !part.empty() && part.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(part) < at->size()) {
        at = &(*at)[std::stoul(part)];
      } else {
        at = nullptr;
      }
    }
    if (at != nullptr && at->is_object()) at->erase(path.substr(start));
  }
}

}  // namespace vyr::fakes::dataplane
