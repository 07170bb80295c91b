// The API description against the server itself: every enum of a request body or a parameter
// is what the server's checks accept and refuse, and every described answer has the shape the
// server sends (the schema's types and enums, the example's members and their kinds).

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "internal/api/docs/docs.hpp"
#include "internal/api/ops_test_support.hpp"
#include "internal/core/certificates/pki_test_support.hpp"
#include "internal/core/errorpages/errorpages.hpp"
#include "internal/core/reconcile/object_names.hpp"

namespace vyr::api::testing {
namespace {

namespace fs = std::filesystem;
// The description in its own order: the calls follow it, creating before they read.
using Doc = nlohmann::ordered_json;

// "null", "boolean", "number" (integers and fractions alike), "string", "array", "object".
std::string Kind(const Doc& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool SchemaTypeAdmits(const std::string& type, const Doc& v) {
  if (type == "integer") return v.is_number_integer() || v.is_number_unsigned();
  return Kind(v) == type;
}

// Where the described answer (`schema`, `example`) and the server's `actual` disagree, one line
// each: a described member not sent, a kind or type other than described, a value outside a
// described enum. A null on either side is a value not set and matches any kind.
void CompareShape(const Doc& schema, const Doc& example, const Doc& actual, const std::string& where,
                  std::vector<std::string>& faults) {
  if (actual.is_null()) return;
  if (schema.contains("type") && !SchemaTypeAdmits(schema["type"].get<std::string>(), actual)) {
    faults.push_back(where + ": described as " + schema["type"].get<std::string>() + ", sent " + actual.dump());
    return;
  }
  if (schema.contains("enum") &&
      std::find(schema["enum"].begin(), schema["enum"].end(), actual) == schema["enum"].end()) {
    faults.push_back(where + ": " + actual.dump() + " is not one of " + schema["enum"].dump());
  }
  if (!example.is_null() && Kind(example) != Kind(actual)) {
    faults.push_back(where + ": the example holds " + Kind(example) + ", sent " + actual.dump());
    return;
  }
  const Doc none = Doc::object();
  if (actual.is_array()) {
    const Doc& items = schema.value("items", none);
    for (std::size_t i = 0; i < actual.size(); ++i) {
      CompareShape(items, example.is_array() && !example.empty() ? example[0] : Doc(), actual[i],
                   where + "[" + std::to_string(i) + "]", faults);
    }
    return;
  }
  if (!actual.is_object()) return;
  const Doc& properties = schema.value("properties", none);
  for (const auto& name : schema.value("required", Doc::array())) {
    if (!actual.contains(name.get<std::string>())) faults.push_back(where + ": required " + name.dump() + " not sent");
  }
  // A map (a member per key, such as error pages by page key): its values have one shape.
  if (schema.contains("additionalProperties") && schema["additionalProperties"].is_object()) {
    const Doc& values = schema["additionalProperties"];
    const Doc sample = example.is_object() && !example.empty() ? example.begin().value() : Doc();
    for (const auto& [key, value] : actual.items()) CompareShape(values, sample, value, where + "." + key, faults);
    return;
  }
  // Examples of long records may leave members out; what they show must be what is sent.
  for (const auto& [key, value] : actual.items()) {
    CompareShape(properties.value(key, none), example.is_object() ? example.value(key, Doc()) : Doc(), value,
                 where + "." + key, faults);
  }
  // With a list of required members the others may be left out; without one, each member of
  // the example is always sent.
  if (example.is_object()) {
    const Doc& required = schema.value("required", Doc());
    for (const auto& [key, value] : example.items()) {
      const bool optional = required.is_array() && std::find(required.begin(), required.end(), key) == required.end();
      if (!actual.contains(key) && !optional) faults.push_back(where + ": describes " + key + ", not sent");
    }
  }
}

class OpenAPIAnswersTest : public OpsAPITest {
 protected:
  void SetUp() override {
    OpsAPITest::SetUp();
    app = New(MakeDepsWithMachineRoutes());
    doc = Doc::parse(docs::OpenAPIDocument());

    core::domain::ACMEAccount account;
    account.Name = "le-staging";
    account.DirectoryURL = "https://ca.invalid/dir";
    ASSERT_OK(acmeAccounts->Create(account));
    acmeAccountID = account.ID;
    core::domain::DNSProviderCredential credential;
    credential.Name = "hetzner";
    credential.Provider = "hetzner";
    ASSERT_OK(dnsCredentials->Create(credential));
    credentialID = credential.ID;
    core::domain::Certificate cert;
    cert.Name = "shop-cert";
    cert.Domains = R"(["shop.example.com","www.shop.example.com"])";
    cert.Source = "upload";
    cert.Status = "active";
    ASSERT_OK(certificates->Create(cert));
    certificateID = cert.ID;
    // As first-start seeding makes it: the profile copy_from 1 names.
    core::domain::ErrorProfile standard;
    standard.Name = "Standard";
    standard.Standard = true;
    standard.SetPages(core::errorpages::Defaults());
    ASSERT_OK(errorProfiles->Create(standard));
    ASSERT_EQ(standard.ID, 1u);
    core::domain::Event event;
    event.Type = "node_down";
    event.Message = R"({"key":"events.node.down","params":{"name":"edge-1"}})";
    ASSERT_OK(events->Create(event));

    // The node's statistics name every host's backend as the planner names it.
    ON_CALL(upProxy, NativeStats).WillByDefault([this](const auto&) -> errs::Result<std::vector<drivers::BackendStat>> {
      auto all = hosts->FindAll();
      VYR_TRY(all);
      auto pools = this->pools->FindAll();
      VYR_TRY(pools);
      std::map<std::uint64_t, std::string> poolNames;
      for (const auto& p : *pools) poolNames[p.ID] = p.Name;
      const core::reconcile::ObjectNames names(*all, poolNames);
      std::vector<drivers::BackendStat> stats;
      for (const auto& h : *all) {
        stats.push_back({h.PoolID ? names.PoolBackend(*h.PoolID) : names.HostBackend(h), 42, 30, 1, 0, 1200, "UP"});
      }
      return stats;
    });
  }

  const Doc& operation(const std::string& method, const std::string& path) const { return doc["paths"][path][method]; }
  json example(const std::string& method, const std::string& path) const {
    const Doc& op = operation(method, path);
    if (!op.contains("requestBody") || !op["requestBody"]["content"].contains("application/json")) return json();
    return json::parse(op["requestBody"]["content"]["application/json"]["example"].dump());
  }

  // The described example body with the fixture's ids, and names no earlier call took.
  json body(const std::string& method, const std::string& path) {
    json b = example(method, path);
    if (!b.is_object()) return b;
    const std::string unique = std::to_string(++calls);
    for (const char* key : {"name", "username"}) {
      if (b.contains(key)) b[key] = b[key].get<std::string>() + "-" + unique;
    }
    if (b.contains("hostname")) b["hostname"] = "shop" + unique + ".example.com";
    if (b.contains("aliases")) b["aliases"] = {"www.shop" + unique + ".example.com"};
    if (b.contains("email") && path == "/users") b["email"] = "user" + unique + "@example.com";
    if (b.contains("site_id")) b["site_id"] = ids.at("/sites");
    if (b.contains("pool_id")) b["pool_id"] = ids.at("/pools");
    if (b.contains("certificate_id")) b["certificate_id"] = certificateID;
    if (b.contains("acme_account_id")) b["acme_account_id"] = acmeAccountID;
    if (b.contains("dns_provider_credential_id")) b["dns_provider_credential_id"] = credentialID;
    if (path == "/backup") b["path"] = (dir.path() / "backups").string();
    return b;
  }

  // "/users/{id}" with the id of the record the described POST made.
  std::string target(const std::string& path) const {
    std::string t = path;
    if (auto at = t.find("/{id}"); at != std::string::npos) {
      t.replace(at, 5, "/" + std::to_string(ids.at(t.substr(0, at))));
    }
    return "/api/v1" + t;
  }

  Reply send(const std::string& method, const std::string& path, const json& b) {
    std::string upper = method;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return as("admin", upper, target(path), b.is_null() ? "" : b.dump());
  }

  Doc doc;
  std::map<std::string, std::uint64_t> ids;  // by collection path, from the described POSTs
  std::uint64_t acmeAccountID = 0, credentialID = 0, certificateID = 0;
  int calls = 0;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every described answer of a JSON body, in the order of the description, against what the
// server sends for the described request (its example body, on the fixture's records).
TEST_F(OpenAPIAnswersTest, EveryDescribedAnswerHasTheShapeTheServerSends) {
  core::certificates::testing::PKI pki;
  pki.Key("ca.key", "ec");
  pki.SelfSigned("ca.pem", "ca.key", "/CN=answers-test-ca");
  pki.Key("leaf.key", "ec");
  pki.Issued("leaf.pem", "leaf.key", "/CN=intern.example.com", "ca.pem", "ca.key", "", "",
             "-addext subjectAltName=DNS:intern.example.com");
  ids["/sites"] = site("Zentrale");

  std::size_t compared = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      if (method == "parameters") continue;
      std::string status;
      for (const auto& [code, reply] : op["responses"].items()) {
        if (code.starts_with("2")) status = code;
      }
      const Doc& reply = op["responses"][status];
      const bool described = reply.contains("content") && reply["content"].contains("application/json");
      const std::string where = method + " " + path;
      if (!described) continue;
      if (path == "/audit/{id}/rollback") {
        Reply audit = as("admin", "GET", "/api/v1/audit");
        for (const auto& entry : audit.doc) {
          if (entry.value("entity", "") == "proxy_host" && entry.value("action", "") == "update") {
            ids["/audit"] = entry["id"].get<std::uint64_t>();
            break;
          }
        }
        ASSERT_TRUE(ids.contains("/audit")) << audit.body;
      }

      Reply r;
      if (path == "/auth/login") {
        r = call("POST", "/api/v1/auth/login", json{{"username", "viewer"}, {"password", "viewer-password"}}.dump(),
                 {});
      } else if (path == "/certificates/upload") {
        r = send(method, path,
                 {{"name", "intern"}, {"cert_pem", pki.Read("leaf.pem")}, {"key_pem", pki.Read("leaf.key")}});
      } else if (path == "/backup/restore") {
        std::vector<fs::path> archives;
        for (const auto& e : fs::directory_iterator(dir.path() / "backups")) archives.push_back(e.path());
        ASSERT_EQ(archives.size(), 1u);
        r = call("POST", target(path), ReadAll(archives[0]),
                 {{"Authorization", "Bearer " + tokens["admin"]},
                  {"Content-Type", "application/gzip"},
                  {"X-Backup-Password", example("put", "/backup")["backup_password"].get<std::string>()}});
      } else {
        r = send(method, path, body(method, path));
      }
      ASSERT_EQ(std::to_string(r.status), status) << where << ": " << r.body;
      if (method == "post" && r.doc.is_object() && r.doc.contains("id") && path.find('{') == std::string::npos) {
        ids[path] = r.doc["id"].get<std::uint64_t>();
      }
      const Doc& content = reply["content"]["application/json"];
      std::vector<std::string> faults;
      CompareShape(content.value("schema", Doc::object()), content.value("example", Doc()), Doc::parse(r.body), where,
                   faults);
      EXPECT_EQ(faults, std::vector<std::string>{}) << r.body;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 62u);
}

// True when `v` holds the member `name` with `value`, at any depth.
bool Holds(const json& v, const std::string& name, const json& value) {
  if (v.is_object()) {
    if (v.contains(name) && v[name] == value) return true;
    for (const auto& [key, child] : v.items()) {
      if (Holds(child, name, value)) return true;
    }
  }
  if (v.is_array()) {
    for (const auto& child : v) {
      if (Holds(child, name, value)) return true;
    }
  }
  return false;
}

// How the server treats a value outside a described enum: refused with a catalogue key, or
// stored as its default.
struct EnumRule {
  const char* method;
  const char* path;
  const char* field;
  const char* refusal;   // the key of the 422 answer
  const char* fallback;  // else: what the answer shows instead
};

const EnumRule kEnumRules[] = {
    {"put", "/account/language", "language", "errors.common.language_unknown", nullptr},
    {"post", "/apikeys", "scope", "errors.apikey.scope_invalid", nullptr},
    {"post", "/sites", "failover_mode", "errors.site.failover_mode_invalid", nullptr},
    {"put", "/sites/{id}", "failover_mode", "errors.site.failover_mode_invalid", nullptr},
    {"post", "/pools", "balance", "errors.pool.balance_invalid", nullptr},
    {"post", "/pools", "backend_protocol", "errors.common.target_protocol", nullptr},
    {"put", "/pools/{id}", "balance", "errors.pool.balance_invalid", nullptr},
    {"put", "/pools/{id}", "backend_protocol", "errors.common.target_protocol", nullptr},
    {"post", "/hosts", "http_reuse", "errors.backend.reuse_invalid", nullptr},
    {"put", "/hosts/{id}", "http_reuse", "errors.backend.reuse_invalid", nullptr},
    {"post", "/certificates", "challenge", "errors.cert.challenge_unknown", nullptr},
    {"post", "/ip-groups", "auth_mode", "errors.ipgroup.auth_mode_invalid", nullptr},
    {"post", "/security-profiles", "waf_mode", nullptr, "block"},
    {"post", "/security-profiles", "geoblock_mode", nullptr, "block"},
    {"put", "/backup", "target", "errors.backup.target_invalid", nullptr},
};

// Every enum of a request body: each listed value passes the server's checks and is what the
// answer shows, and a value outside the list is refused (or replaced) as the server does it.
TEST_F(OpenAPIAnswersTest, EveryEnumOfARequestBodyIsWhatTheServerAccepts) {
  ids["/sites"] = site("Zentrale");
  // A node the CA can reach, for HTTP-01.
  const std::uint64_t proxyID = create("/proxy-nodes", {{"site_id", ids["/sites"]},
                                                        {"name", "edge-http"},
                                                        {"type", "haproxy"},
                                                        {"endpoint_url", "http://up.example:5555"},
                                                        {"username", "admin"},
                                                        {"password", "secret"},
                                                        {"advertised_ipv4", "192.0.2.10"},
                                                        {"public_ipv4", "198.51.100.7"}});
  ids["/pools"] = create("/pools", body("post", "/pools"));
  ids["/hosts"] = create("/hosts", body("post", "/hosts"));

  // A host with a pool of its own takes the backend options from the pool: the host's
  // options count only with a target of its own.
  const auto ruleBody = [&](const EnumRule& rule) {
    json b = body(rule.method, rule.path);
    if (std::string(rule.path).starts_with("/hosts")) {
      b.erase("pool_id");
      b.update({{"target_address", "10.0.1.10"}, {"target_port", 8080}});
    }
    return b;
  };
  std::set<std::string> described, ruled;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      if (method == "parameters" || !op.contains("requestBody")) continue;
      for (const auto& [type, content] : op["requestBody"]["content"].items()) {
        const Doc properties = content["schema"].value("properties", Doc::object());
        for (const auto& [field, schema] : properties.items()) {
          if (schema.contains("enum")) described.insert(method + " " + path + " " + field);
        }
      }
    }
  }
  for (const auto& rule : kEnumRules) {
    const std::string where = std::string(rule.method) + " " + rule.path + " " + rule.field;
    SCOPED_TRACE(where);
    ruled.insert(where);
    const Doc& schema = operation(
        rule.method, rule.path)["requestBody"]["content"]["application/json"]["schema"]["properties"][rule.field];
    ASSERT_TRUE(schema.contains("enum"));
    for (const auto& described : schema["enum"]) {
      const json value = json::parse(described.dump());
      json b = ruleBody(rule);
      b[rule.field] = value;
      if (value == "http") b["http_proxy_node_id"] = proxyID;
      if (value == "sftp") b.update({{"sftp_host", "backup.example.com"}, {"sftp_user", "vyr"}});
      Reply r = send(rule.method, rule.path, b);
      EXPECT_TRUE(r.status == 200 || r.status == 201) << value << ": " << r.body;
      EXPECT_TRUE(Holds(r.doc, rule.field, value)) << value << ": " << r.body;
    }
    json b = ruleBody(rule);
    b[rule.field] = "kein-bekannter-wert";
    Reply r = send(rule.method, rule.path, b);
    if (rule.refusal) {
      EXPECT_EQ(r.status, 422) << r.body;
      EXPECT_EQ(r.key(), rule.refusal) << r.body;
    } else {
      EXPECT_TRUE(r.status == 200 || r.status == 201) << r.body;
      EXPECT_TRUE(Holds(r.doc, rule.field, rule.fallback)) << r.body;
    }
  }
  EXPECT_EQ(described, ruled) << "each enum of the description needs a rule here, and each rule an enum";
}

// The one enum of a parameter: pending=1 keeps the unconfirmed events, any other value is
// no filter.
TEST_F(OpenAPIAnswersTest, TheEventFilterTakesTheDescribedValue) {
  std::set<std::string> described;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      if (method == "parameters") continue;
      for (const auto& parameter : op.value("parameters", Doc::array())) {
        if (parameter["schema"].contains("enum")) {
          described.insert(method + " " + path + " " + parameter["name"].get<std::string>() + " " +
                           parameter["schema"]["enum"].dump());
        }
      }
    }
  }
  EXPECT_EQ(described, std::set<std::string>{R"(get /events pending ["1"])"});
  core::domain::Event confirmed;
  confirmed.Type = "node_up";
  confirmed.Message = R"({"key":"events.node.up","params":{"name":"edge-1"}})";
  confirmed.Confirmed = true;
  ASSERT_OK(events->Create(confirmed));
  EXPECT_EQ(as("viewer", "GET", "/api/v1/events").doc.size(), 2u);
  EXPECT_EQ(as("viewer", "GET", "/api/v1/events?pending=1").doc.size(), 1u);
  EXPECT_EQ(as("viewer", "GET", "/api/v1/events?pending=kein-wert").doc.size(), 2u);
}

}  // namespace
}  // namespace vyr::api::testing
