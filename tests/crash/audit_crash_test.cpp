// Every audited write of the API, killed with SIGKILL at its worst instants through the real
// process: where the entry is written, and just after the change committed. After the next
// start every change that is stored has its audit entry (the command line's rollback reads
// the before states from them).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/fsutil/temp_dir_test_support.hpp"
#include "tests/api/http_client.hpp"
#include "tests/crash/crash_test_support.hpp"

namespace vyr::tests::crash {
namespace {

constexpr const char* kAdminPassword = "audit-crash-admin-pw";
constexpr const char* kUserPassword = "audit-crash-user-pw";

struct Reply {
  long status = 0;
  json doc;
  std::string body;
};

// The request of one audited write.
struct Call {
  std::string method, path;
  json body;
  bool signedIn = true;         // the login goes out without a token
  std::uint64_t id = 0;         // the record changed or removed (0: the one created)
  std::string field, value;     // an update: the member it sets, as text
  std::string collection;       // where the record is listed
  std::string nameField, name;  // a create: the new record's name
};

// One installation; the process is started again after each kill.
class Installation {
 public:
  explicit Installation(fs::path dir) : dir_(std::move(dir)), vyr_(dir_) {
    WriteConfig(dir_, kAdminPassword, {{"api_key_rate_limit_per_minute", 1000000}, {"reconcile_interval_seconds", 0}});
  }

  // Starts the process, which kills itself at `killAt`. The first start signs the
  // administrator in and makes the API key that every later request carries: a sign-in is
  // an audited write itself.
  void Start(const std::string& killAt) {
    ASSERT_NO_FATAL_FAILURE(vyr_.StartListening(killAt));
    if (!key_.empty()) return;
    auto login = send("POST", "/auth/login", json{{"username", "admin"}, {"password", kAdminPassword}}, false);
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = login.doc.value("token", "");
    auto key = HTTPCall("POST", vyr_.api("/apikeys"), json{{"name", "crash-test"}}.dump(),
                        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    ASSERT_EQ(key.status, 201) << key.body;
    key_ = json::parse(key.body).value("key", "");
  }
  void Stop() { vyr_.Stop(); }
  // The exit status after the process was to kill itself: -SIGKILL when it did.
  std::optional<int> Killed() { return vyr_.AwaitKill(30s); }

  Reply send(const std::string& method, const std::string& path, const json& body = nullptr, bool signedIn = true) {
    std::map<std::string, std::string> headers;
    if (signedIn) headers["X-API-Key"] = key_;
    std::string text;
    if (!body.is_null()) {
      text = body.dump();
      headers["Content-Type"] = "application/json";
    }
    HTTPOptions options;
    options.timeoutSeconds = 20;
    auto r = HTTPCall(method, vyr_.api(path), text, headers, options);
    Reply out{r.status, json(), r.body};
    if (!r.body.empty()) out.doc = json::parse(r.body, nullptr, false);
    return out;
  }
  // The id of a record created for the test (201 expected).
  std::uint64_t made(const std::string& path, const json& body) {
    auto r = send("POST", path, body);
    EXPECT_EQ(r.status, 201) << path << " " << r.body;
    if (r.doc.contains("api_key")) return r.doc["api_key"].value("id", std::uint64_t{0});
    return r.doc.is_object() ? r.doc.value("id", std::uint64_t{0}) : 0;
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  CrashingVyr vyr_;
  std::string key_;
};

// Records the audited writes need, made once per installation.
struct Prerequisites {
  std::uint64_t site = 0, account = 0, provider = 0;
  std::string certPEM, keyPEM;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// One audited write: the entry it must leave, the request made ready in the running process
// (with the records it needs), and how a stored change shows after the next start.
struct AuditedWrite {
  std::string action, entity;
  std::function<Call(Installation&, Prerequisites&, const std::string& tag)> prepare;
};

// The record's id when the change of `call` is stored, nullopt when it is not. Records are
// looked up in their lists: not every kind has a route of its own per record.
std::optional<std::uint64_t> Stored(Installation& inst, const AuditedWrite& w, const Call& call) {
  auto list = inst.send("GET", call.collection);
  EXPECT_EQ(list.status, 200) << call.collection << " " << list.body;
  const json* found = nullptr;
  for (const auto& r : list.doc) {
    const bool match = w.action == "create" ? r.value(call.nameField, "") == call.name
                                            : r.value("id", std::uint64_t{0}) == call.id;
    if (match) found = &r;
  }
  if (w.action == "delete") {
    if (w.entity == "apikey") return found && found->value("revoked", false) ? std::optional(call.id) : std::nullopt;
    return found ? std::nullopt : std::optional(call.id);
  }
  if (!found) {
    EXPECT_NE(w.action, "update") << "the record to change is gone";
    return std::nullopt;
  }
  const std::uint64_t id = found->value("id", std::uint64_t{0});
  if (w.action == "create") return id;
  if (w.action == "login") return found->value("last_login_at", json()).is_null() ? std::nullopt : std::optional(id);
  const json got = found->value(call.field, json());
  if (call.field == "roles") {
    for (const auto& role : got)
      if (Text(role.is_object() ? role.value("name", json()) : role) == call.value) return id;
    return std::nullopt;
  }
  return Text(got) == call.value ? std::optional(id) : std::nullopt;
}

bool HasEntry(Installation& inst, const AuditedWrite& w, std::uint64_t id) {
  auto entries = inst.send("GET", "/audit?limit=1000&entity=" + w.entity + "&entity_id=" + std::to_string(id));
  EXPECT_EQ(entries.status, 200) << entries.body;
  for (const auto& e : entries.doc)
    if (e.value("action", "") == w.action) return true;
  return false;
}

Call Create(std::string path, json body, std::string nameField, std::string collection = "") {
  Call c{"POST", path, std::move(body)};
  c.nameField = std::move(nameField);
  c.name = c.body.value(c.nameField, "");
  c.collection = collection.empty() ? path : std::move(collection);
  return c;
}
Call Update(std::string path, std::uint64_t id, json body, std::string field) {
  Call c{"PUT", path + "/" + std::to_string(id), std::move(body)};
  c.id = id;
  c.collection = path;
  c.field = std::move(field);
  c.value = Text(c.body.value(c.field, json()));
  return c;
}
Call Delete(std::string path, std::uint64_t id) {
  Call c{"DELETE", path + "/" + std::to_string(id)};
  c.id = id;
  c.collection = path;
  return c;
}

json UserBody(const std::string& name) {
  return {{"username", name}, {"email", name + "@example.test"}, {"password", kUserPassword}, {"roles", {"viewer"}}};
}
json AccountBody(const std::string& name) {
  // Nothing listens there: orders fail in the background, which the writes do not wait for.
  return {{"name", name}, {"directory_url", "https://127.0.0.1:9/dir"}, {"email", "ops@example.test"}};
}
json ProviderBody(const std::string& name) {
  return {{"name", name}, {"provider", "cloudflare"}, {"values", {{"CLOUDFLARE_DNS_API_TOKEN", "token-" + name}}}};
}
json CertBody(const Prerequisites& p, const std::string& name) {
  return {{"name", name},
          {"domains", {name + ".example.test"}},
          {"acme_account_id", p.account},
          {"challenge", "dns"},
          {"dns_provider_credential_id", p.provider}};
}
json ProxyNodeBody(const Prerequisites& p, const std::string& name) {
  return {{"site_id", p.site},
          {"name", name},
          {"type", "haproxy"},
          {"endpoint_url", "http://127.0.0.1:9"},
          {"username", "vyr"},
          {"password", "node-pw"},
          {"advertised_ipv4", "192.0.2.10"}};
}
json DNSNodeBody(const Prerequisites& p, const std::string& name) {
  return {{"site_id", p.site}, {"name", name},         {"type", "adguard_home"}, {"endpoint_url", "http://127.0.0.1:9"},
          {"username", "vyr"}, {"password", "node-pw"}};
}
json PoolBody(const std::string& name) {
  return {{"name", name}, {"members", {{{"name", "m1"}, {"address", "10.0.0.1"}, {"port", 8080}}}}};
}
json HostBody(const std::string& name) {
  return {{"hostname", name + ".example.test"}, {"target_address", "10.0.0.2"}, {"target_port", 80}};
}

const std::vector<AuditedWrite>& AuditedWrites() {
  using I = Installation;
  using P = Prerequisites;
  using S = const std::string;
  static const std::vector<AuditedWrite> writes = {
      {"login", "auth",
       [](I& i, P&, S& t) {
         const std::string name = "login-" + t;
         Call c{"POST", "/auth/login", {{"username", name}, {"password", kUserPassword}}, false};
         c.id = i.made("/users", UserBody(name));
         c.collection = "/users";
         return c;
       }},
      {"create", "user", [](I&, P&, S& t) { return Create("/users", UserBody("new-" + t), "username"); }},
      {"update", "user",
       [](I& i, P&, S& t) {
         return Update("/users", i.made("/users", UserBody("upd-" + t)), {{"first_name", "Changed"}}, "first_name");
       }},
      {"update", "user",
       [](I& i, P&, S& t) {
         Call c = Update("/users", i.made("/users", UserBody("roles-" + t)), {{"roles", {"admin"}}}, "roles");
         c.path += "/roles";
         c.value = "admin";
         return c;
       }},
      {"delete", "user", [](I& i, P&, S& t) { return Delete("/users", i.made("/users", UserBody("del-" + t))); }},
      {"create", "apikey",
       [](I&, P&, S& t) {
         return Create("/apikeys", {{"name", "key-" + t}}, "name");
       }},
      {"delete", "apikey",
       [](I& i, P&, S& t) {
         Call c = Delete("/apikeys", i.made("/apikeys", {{"name", "revoked-" + t}}));
         return c;
       }},
      {"create", "certificate",
       [](I&, P& p, S& t) { return Create("/certificates", CertBody(p, "cert-" + t), "name"); }},
      {"create", "certificate",
       [](I&, P& p, S& t) {
         return Create("/certificates/upload", {{"name", "up-" + t}, {"cert_pem", p.certPEM}, {"key_pem", p.keyPEM}},
                       "name", "/certificates");
       }},
      {"update", "certificate",
       [](I& i, P& p, S& t) {
         json body = CertBody(p, "cert-upd-" + t);
         const auto id = i.made("/certificates", body);
         body["name"] = "cert-changed-" + t;
         return Update("/certificates", id, body, "name");
       }},
      {"delete", "certificate",
       [](I& i, P& p, S& t) { return Delete("/certificates", i.made("/certificates", CertBody(p, "cert-del-" + t))); }},
      {"create", "acme_account",
       [](I&, P&, S& t) { return Create("/acme-accounts", AccountBody("acme-" + t), "name"); }},
      {"update", "acme_account",
       [](I& i, P&, S& t) {
         json body = AccountBody("acme-upd-" + t);
         const auto id = i.made("/acme-accounts", body);
         body["email"] = "changed@example.test";
         return Update("/acme-accounts", id, body, "email");
       }},
      {"delete", "acme_account",
       [](I& i, P&, S& t) { return Delete("/acme-accounts", i.made("/acme-accounts", AccountBody("acme-del-" + t))); }},
      {"create", "dns_provider",
       [](I&, P&, S& t) { return Create("/dns-providers", ProviderBody("dns-" + t), "name"); }},
      {"update", "dns_provider",
       [](I& i, P&, S& t) {
         json body = ProviderBody("dns-upd-" + t);
         const auto id = i.made("/dns-providers", body);
         body["name"] = "dns-changed-" + t;
         return Update("/dns-providers", id, body, "name");
       }},
      {"delete", "dns_provider",
       [](I& i, P&, S& t) { return Delete("/dns-providers", i.made("/dns-providers", ProviderBody("dns-del-" + t))); }},
      {"create", "proxy_node",
       [](I&, P& p, S& t) { return Create("/proxy-nodes", ProxyNodeBody(p, "edge-" + t), "name"); }},
      {"update", "proxy_node",
       [](I& i, P& p, S& t) {
         json body = ProxyNodeBody(p, "edge-upd-" + t);
         const auto id = i.made("/proxy-nodes", body);
         body["advertised_ipv4"] = "192.0.2.99";
         return Update("/proxy-nodes", id, body, "advertised_ipv4");
       }},
      {"delete", "proxy_node",
       [](I& i, P& p, S& t) {
         return Delete("/proxy-nodes", i.made("/proxy-nodes", ProxyNodeBody(p, "edge-del-" + t)));
       }},
      {"create", "dns_node", [](I&, P& p, S& t) { return Create("/dns-nodes", DNSNodeBody(p, "res-" + t), "name"); }},
      {"update", "dns_node",
       [](I& i, P& p, S& t) {
         json body = DNSNodeBody(p, "res-upd-" + t);
         const auto id = i.made("/dns-nodes", body);
         body["name"] = "res-changed-" + t;
         return Update("/dns-nodes", id, body, "name");
       }},
      {"delete", "dns_node",
       [](I& i, P& p, S& t) { return Delete("/dns-nodes", i.made("/dns-nodes", DNSNodeBody(p, "res-del-" + t))); }},
      {"create", "pool", [](I&, P&, S& t) { return Create("/pools", PoolBody("pool-" + t), "name"); }},
      {"update", "pool",
       [](I& i, P&, S& t) {
         json body = PoolBody("pool-upd-" + t);
         const auto id = i.made("/pools", body);
         body["description"] = "changed";
         return Update("/pools", id, body, "description");
       }},
      {"delete", "pool", [](I& i, P&, S& t) { return Delete("/pools", i.made("/pools", PoolBody("pool-del-" + t))); }},
      {"create", "proxy_host", [](I&, P&, S& t) { return Create("/hosts", HostBody("app-" + t), "hostname"); }},
      {"update", "proxy_host",
       [](I& i, P&, S& t) {
         json body = HostBody("app-upd-" + t);
         const auto id = i.made("/hosts", body);
         body["target_port"] = 8081;
         return Update("/hosts", id, body, "target_port");
       }},
      {"delete", "proxy_host",
       [](I& i, P&, S& t) { return Delete("/hosts", i.made("/hosts", HostBody("app-del-" + t))); }},
      {"create", "site",
       [](I&, P&, S& t) {
         return Create("/sites", {{"name", "site-" + t}}, "name");
       }},
      {"update", "site",
       [](I& i, P&, S& t) {
         const auto id = i.made("/sites", {{"name", "site-upd-" + t}});
         return Update("/sites", id, {{"name", "site-changed-" + t}}, "name");
       }},
      {"delete", "site",
       [](I& i, P&, S& t) {
         return Delete("/sites", i.made("/sites", {{"name", "site-del-" + t}}));
       }},
  };
  return writes;
}

class AuditCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path key = tmp_.path() / "up.key", cert = tmp_.path() / "up.pem";
    CommandOutput(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=up.example.test"
        " -addext subjectAltName=DNS:up.example.test -keyout " +
        key.string() + " -out " + cert.string() + " 2>/dev/null");
    pre_.certPEM = Slurp(cert);
    pre_.keyPEM = Slurp(key);
    ASSERT_FALSE(pre_.certPEM.empty());
    fs::create_directories(tmp_.path() / "data");
    inst_ = std::make_unique<Installation>(tmp_.path() / "data");
    ASSERT_NO_FATAL_FAILURE(inst_->Start(""));
    pre_.site = inst_->made("/sites", {{"name", "home"}});
    pre_.account = inst_->made("/acme-accounts", AccountBody("home-ca"));
    pre_.provider = inst_->made("/dns-providers", ProviderBody("home-dns"));
    inst_->Stop();
  }

  // Each write in turn, in a process that kills itself at `instant` of that write; the next
  // start checks what the kill left behind.
  void KillEachWriteAt(const std::string& instant) {
    const auto& writes = AuditedWrites();
    std::optional<std::pair<const AuditedWrite*, Call>> killed;
    for (std::size_t n = 0; n <= writes.size(); ++n) {
      const std::string step = n < writes.size() ? instant + ":" + writes[n].action + ":" + writes[n].entity : "";
      ASSERT_NO_FATAL_FAILURE(inst_->Start(step));
      if (killed) {
        const auto& [w, call] = *killed;
        SCOPED_TRACE(w->action + " " + w->entity + " " + call.method + " " + call.path);
        auto id = Stored(*inst_, *w, call);
        if (instant == "audit:committed") {
          EXPECT_TRUE(id.has_value()) << "the change was to be stored";
        }
        if (id) {
          EXPECT_TRUE(HasEntry(*inst_, *w, *id)) << "a stored change without its audit entry";
        }
      }
      if (n == writes.size()) break;
      Call call = writes[n].prepare(*inst_, pre_, instant.substr(instant.find(':') + 1) + std::to_string(n));
      // The process dies inside this request; what it answers, if anything, does not count.
      (void)inst_->send(call.method, call.path, call.body, call.signedIn);
      ASSERT_TRUE(inst_->Killed().has_value()) << writes[n].action << " " << writes[n].entity;
      killed.emplace(&writes[n], std::move(call));
    }
  }

  fsutil::testing::TempDir tmp_{"vyr-audit-crash"};
  Prerequisites pre_;
  std::unique_ptr<Installation> inst_;
};

// The worst instant before the change: the entry's own write. A change stored without it fails.
TEST_F(AuditCrash, KilledWhereTheEntryIsWrittenNoStoredChangeLacksItsEntry) {
#ifndef VYR_TEST_HOOKS
  GTEST_SKIP() << "built without the test hooks (VYR_TEST_HOOKS)";
#endif
  KillEachWriteAt("audit:entry");
}

// Just after the change's transaction committed: the change is stored, and so is its entry.
TEST_F(AuditCrash, KilledJustAfterTheCommitTheChangeHasItsEntry) {
#ifndef VYR_TEST_HOOKS
  GTEST_SKIP() << "built without the test hooks (VYR_TEST_HOOKS)";
#endif
  KillEachWriteAt("audit:committed");
}

}  // namespace
}  // namespace vyr::tests::crash
