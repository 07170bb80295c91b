// The whole restore through the real process: a backup over the API, a change, the archive
// uploaded to /backup/restore (202), the process ends after its answer, the test starts it
// again as the service manager would, and the backed-up state is back. Refused archives
// leave nothing staged.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/core/backup/archive.hpp"
#include "internal/crypto/box.hpp"
#include "internal/errs/errs_test_support.hpp"
#include "internal/fsutil/temp_dir_test_support.hpp"
#include "internal/storage/bootstrap/bootstrap.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/version/installed.hpp"
#include "internal/version/release.hpp"
#include "tests/api/http_client.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
namespace backup = core::backup;

// Goes into the configuration as the initial password and is used again for the login in every
// Start, so a restored database has to accept it too.
constexpr const char* kAdminPassword = "restore-admin-pw-42";

// Each test gets a data directory and a service process of its own. The directory outlives the
// process: a test may let the process end, change files, and call Start again on the same data.
class RestoreProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which Start then learns from the running process.
    json cfg{{"host", "127.0.0.1"},
             {"port", 0},
             {"jwt_secret", std::string(48, 'j')},
             {"admin_initial_password", kAdminPassword},
             {"reconcile_interval_seconds", 0},
             {"renew_interval_seconds", 0}};
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the process reads it.
    std::ofstream(tmp_.file("config.json")) << cfg.dump(2);
    Start();
  }
  void TearDown() override {
    // There is no process if SetUp failed before making one. Otherwise every test also checks that
    // SIGTERM ends the service with exit code 0, so a test that lets the process end has to start
    // it again.
    if (!proc_) return;
    proc_->signal(SIGTERM);
    EXPECT_EQ(proc_->wait(30s), 0) << proc_->out();
  }
  // Launches the service and sets proc_, port_ and token_ anew; values from an earlier run are
  // stale afterwards. The previous process must have ended, since both use the same data
  // directory. A failed assertion leaves only this function, so callers that must stop wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Start() {
    std::map<std::string, std::string> env = ServiceEnvironment();
    proc_ = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", tmp_.path().string()}, env);
    port_ = ListeningPort(*proc_, 60s);
    ASSERT_GT(port_, 0) << proc_->out() << proc_->err();
    // A refused connection gives status 0 and counts as not ready yet. After 500 tries, 10 ms
    // apart, the loop just ends and the login below reports the failure.
    for (int i = 0; i < 500 && HTTPCall("GET", url("/api/v1/health")).status != 200; ++i)
      std::this_thread::sleep_for(10ms);
    auto login = HTTPCall("POST", url("/api/v1/auth/login"),
                          json{{"username", "admin"}, {"password", kAdminPassword}}.dump(),
                          {{"Content-Type", "application/json"}});
    ASSERT_EQ(login.status, 200) << login.body;
    token_ = json::parse(login.body)["token"];
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Sends a request as the logged-in admin, so it needs a finished Start. The headers are taken by
  // value because the token is added to them; a body counts as JSON unless the caller names
  // another type, as the archive uploads do.
  HTTPReply api(const std::string& method, const std::string& path, const std::string& body = "",
                std::map<std::string, std::string> headers = {}) {
    headers["Authorization"] = "Bearer " + token_;
    if (!body.empty() && !headers.count("Content-Type")) headers["Content-Type"] = "application/json";
    return HTTPCall(method, url("/api/v1" + path), body, headers);
  }
  std::vector<std::string> SiteNames() {
    auto r = api("GET", "/sites");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    for (const auto& s : json::parse(r.body)) names.push_back(s["name"]);
    // Sorted so that tests can compare whole lists whatever order the API answers in.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The API answers with the archive's name only; the bytes are read from backups/ in the data
  // directory. Tests set the backup target to "path" first. The copy in memory no longer depends
  // on the file.
  std::string BackupNow() {
    auto made = api("POST", "/backup/now");
    EXPECT_EQ(made.status, 201) << made.body;
    std::ifstream in(tmp_.file("backups/" + json::parse(made.body)["name"].get<std::string>()), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The staged set's files; an unfinished staging folder and anything beside a target count too.
  std::vector<std::string> Staged() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      const std::string n = e.path().filename().string();
      // The folder restore.pending does not match here, as its name has no dot before "restore";
      // only its contents are listed below. A file such as vyr.db.restore does match.
      if (n.find(".restore") != std::string::npos || n == "restore.staging") out.push_back(n);
    }
    if (fs::exists(tmp_.path() / "restore.pending")) {
      for (const auto& e : fs::directory_iterator(tmp_.path() / "restore.pending")) {
        out.push_back(e.path().filename().string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The archive's parts with `change` applied, written again with a manifest that matches.
  // `generation` is the schema generation the manifest states; 0 leaves it out, as releases
  // before the generation number did.
  std::string Recraft(const std::string& archive, const std::function<void(backup::Parts&, std::string&)>& change,
                      std::int64_t generation = version::kSchemaGeneration) {
    std::istringstream in(archive);
    auto read = backup::ReadArchive(in);
    EXPECT_OK(read);
    backup::Parts parts = read->parts;
    // The old manifest is itself one of the parts read; it has to go, because WriteArchive is
    // given a new one.
    parts.erase("MANIFEST.json");
    std::string version = read->manifest.Version;
    // The version is passed by reference as well, so a change may raise it, for example to
    // "9.0.0", without touching any part.
    change(parts, version);
    const std::string path = tmp_.file("crafted.tar.gz");
    // Whether a sealed key is included is read off the parts, and the creation time is kept from
    // the original archive.
    backup::Manifest manifest = backup::MakeManifest(parts, parts.count("secret.key.sealed") > 0, version,
                                                     read->manifest.Created);
    // Set last, so that it replaces whatever generation MakeManifest filled in.
    manifest.SchemaGeneration = generation;
    EXPECT_OK(backup::WriteArchive(path, parts, manifest));
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    // The bytes are already in memory, and the next call writes to the same path.
    fs::remove(path);
    return bytes;
  }

  // Members are destroyed in reverse order, so proc_, declared last, goes before the directory it
  // works in.
  fsutil::testing::TempDir tmp_{"vyr-restore"};
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Process> proc_;
};

// Site "before" is in the backup and site "after" is created later, so the list of names at the
// end tells which state the service runs on.
TEST_F(RestoreProcess, BackupChangeRestoreRestartAndTheStateIsBack) {
  ASSERT_EQ(api("PUT", "/backup", json{{"interval_hours", 24}, {"retention", 5}, {"target", "path"}}.dump()).status,
            200);
  ASSERT_EQ(api("POST", "/sites", json{{"name", "before"}}.dump()).status, 201);
  const std::string archive = BackupNow();
  {
    // Whoever reads the backup target cannot sign tokens with it.
    std::istringstream in(archive);
    auto read = backup::ReadArchive(in);
    ASSERT_OK(read);
    const json cfg = json::parse(read->parts.at("config.json"));
    EXPECT_FALSE(cfg.contains("jwt_secret"));
    EXPECT_FALSE(cfg.contains("admin_initial_password"));
    EXPECT_EQ(cfg["port"], 0);  // as configured, not the port the system chose
  }
  ASSERT_EQ(api("POST", "/sites", json{{"name", "after"}}.dump()).status, 201);
  EXPECT_EQ(SiteNames(), (std::vector<std::string>{"after", "before"}));

  auto restored = api("POST", "/backup/restore", archive, {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(restored.status, 202) << restored.body;
  // The hint is a string that itself holds JSON, not a nested object, hence the escaped quotes.
  EXPECT_EQ(json::parse(restored.body), json({{"hint", "{\"key\":\"hints.restore_restarting\"}"}}));
  // The process ends by itself once the answer is out; the service manager's part is ours.
  EXPECT_EQ(proc_->wait(30s), 0) << proc_->out();
  EXPECT_NE(proc_->out().find("backup verified and staged"), std::string::npos);
  // The upload only stages the files; they are applied at the next start. This backup was made
  // without a password, and exactly these two files are expected.
  EXPECT_EQ(Staged(), (std::vector<std::string>{"config.json", "vyr.db"}));
  // An upload a killed process left in the spool (inside the data directory) goes at start.
  std::ofstream(tmp_.file("spool/vyr-body-left")) << "an archive with config.json inside";
  Start();
  EXPECT_FALSE(fs::exists(tmp_.file("spool/vyr-body-left")));
  // The mask drops special bits such as sticky, so only the nine permission bits are compared:
  // 0700 here.
  EXPECT_EQ(fs::status(tmp_.file("spool")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_NE(proc_->out().find("msg=\"restored backup applied\" files=\"[vyr.db config.json]\""), std::string::npos)
      << proc_->out();
  EXPECT_TRUE(Staged().empty());
  // "after" is gone, so the database was replaced and not merged.
  EXPECT_EQ(SiteNames(), (std::vector<std::string>{"before"}));
}

// A restore upload is spooled inside the data directory, readable by the service alone, and
// goes when the request ends.
TEST_F(RestoreProcess, AnUploadIsSpooledInsideTheDataDirectory) {
  // A raw socket is used because HTTPCall sends the complete body and returns only when the
  // request is over; this test needs an upload that is stuck halfway.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The header announces 1000000 bytes but only 4096 follow, so the server keeps waiting for the
  // rest and the spooled file stays there to be inspected.
  const std::string head = "POST /api/v1/backup/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           token_ + "\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\n" +
                           std::string(4096, 'x');
  // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
  // could kill the test program.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::vector<fs::path> spooled;
  // The server writes the file in its own time, so the folder is polled, up to 300 times with 20
  // ms between, about 6 seconds.
  for (int i = 0; i < 300 && spooled.empty(); ++i) {
    for (const auto& e : fs::directory_iterator(tmp_.file("spool"))) spooled.push_back(e.path());
    if (spooled.empty()) std::this_thread::sleep_for(20ms);
  }
  // Exactly one file: this request is the only upload under way.
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(fs::status(spooled[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ::close(fd);
  // Closing the socket breaks off the request, but the server notices it a little later, so the
  // removal is polled for as well.
  for (int i = 0; i < 300 && fs::exists(spooled[0]); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(spooled[0]));
}

// All bad archives go to one running service in turn. Each must be answered with 422 and its own
// message key, with nothing staged, so one refusal cannot affect the next case.
TEST_F(RestoreProcess, RefusedArchivesLeaveNothingStaged) {
  ASSERT_EQ(
      api("PUT", "/backup",
          json{{"interval_hours", 24}, {"retention", 5}, {"target", "path"}, {"backup_password", "a good password!"}}
              .dump())
          .status,
      200);
  // Made while a backup password is set, for the wrong-password case. The password is then
  // cleared, so the second archive can be read and recrafted without one.
  const std::string withKey = BackupNow();
  ASSERT_EQ(
      api("PUT", "/backup",
          json{{"interval_hours", 24}, {"retention", 5}, {"target", "path"}, {"clear_backup_password", true}}.dump())
          .status,
      200);
  const std::string plain = BackupNow();

  // A database of another installation, its secrets sealed with that installation's key.
  std::string foreignDB;
  {
    // This directory lives only for the block; the database leaves it as bytes in memory.
    fsutil::testing::TempDir other("vyr-foreign");
    auto db = storage::testing::OpenMigrated(other.file("vyr.db"));
    ASSERT_OK(storage::bootstrap::EnsureRoles(db));
    core::domain::DNSProviderCredential cred;
    cred.Name = "dns";
    cred.Provider = "cloudflare";
    // Sealed with a key of 32 'f' characters, which is not the key of the service under test. The
    // value is properly sealed, so what is wrong is the key, not the data.
    cred.Values = *crypto::NewBox(std::string(32, 'f'))->Seal("{}");
    ASSERT_OK(storage::repositories::NewDNSProviderCredentialRepository(db)->Create(cred));
    // Only vyr.db is read below, while the connection is still open. Without the checkpoint,
    // recent rows could still sit in the write-ahead log beside it and be missing from the copy.
    ASSERT_OK(db.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    std::ifstream in(other.file("vyr.db"), std::ios::binary);
    foreignDB.assign(std::istreambuf_iterator<char>(in), {});
  }

  // A sound SQLite file that is not a VYR database.
  std::string bareDB;
  {
    fsutil::testing::TempDir other("vyr-bare");
    // Opened the same way as the foreign database, but without EnsureRoles and without a
    // credential. The expected refusal is therefore database_broken and not key_mismatch.
    auto db = storage::testing::OpenMigrated(other.file("vyr.db"));
    ASSERT_OK(db.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    std::ifstream in(other.file("vyr.db"), std::ios::binary);
    bareDB.assign(std::istreambuf_iterator<char>(in), {});
  }

  // An empty password means that no password header is sent; `key` is the message key expected in
  // the answer.
  struct Case {
    std::string name;
    std::string archive;
    std::string password;
    std::string key;
  };
  // Each entry departs from a good archive in one respect. The newer schema keeps the version and
  // states kSchemaGeneration + 1. The damaged database keeps its first 4096 bytes, so the SQLite
  // header is intact and the damage starts behind it. The truncated archive is the first half of
  // the good one, so its compressed data ends early.
  const std::vector<Case> cases = {
      {"wrong password", withKey, "not the password", "errors.backup.password_wrong"},
      {"newer release", Recraft(plain, [](backup::Parts&, std::string& v) { v = "9.0.0"; }), "",
       "errors.backup.newer_version"},
      {"newer schema of the same release",
       Recraft(
           plain, [](backup::Parts&, std::string&) {}, version::kSchemaGeneration + 1),
       "", "errors.backup.newer_schema"},
      {"damaged database",
       Recraft(plain, [](backup::Parts& p,
                         std::string&) { p["vyr.db"] = p["vyr.db"].substr(0, 4096) + std::string(4096, 'x'); }),
       "", "errors.backup.database_broken"},
      {"foreign master key", Recraft(plain, [&](backup::Parts& p, std::string&) { p["vyr.db"] = foreignDB; }), "",
       "errors.backup.key_mismatch"},
      {"truncated archive", plain.substr(0, plain.size() / 2), "", "errors.backup.not_an_archive"},
      {"empty database", Recraft(plain, [](backup::Parts& p, std::string&) { p["vyr.db"].clear(); }), "",
       "errors.backup.database_broken"},
      {"database without the schema", Recraft(plain, [&](backup::Parts& p, std::string&) { p["vyr.db"] = bareDB; }), "",
       "errors.backup.database_broken"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers{{"Content-Type", "application/octet-stream"}};
    if (!c.password.empty()) headers["X-Backup-Password"] = c.password;
    auto r = api("POST", "/backup/restore", c.archive, headers);
    EXPECT_EQ(r.status, 422) << c.name << " " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", json::object()).value("key", ""), c.key)
        << c.name << " " << r.body;
    // Checked after every case, so a leftover is blamed on the archive that caused it.
    EXPECT_TRUE(Staged().empty()) << c.name;
  }
  // The service goes on as before.
  EXPECT_EQ(api("GET", "/backup").status, 200);
}

// ---- archives and databases of earlier schema generations ----

// The database file of an archive, changed by `sql` as an earlier release would have left it.
std::string Rewritten(const std::string& database, const std::vector<std::string>& sql) {
  // Works on a copy in a temporary directory: write the bytes, run the statements in order, read
  // the file back. A failing statement is reported but does not stop the ones after it; a file
  // that cannot be opened gives "".
  fsutil::testing::TempDir dir("vyr-generation");
  const std::string path = dir.file("vyr.db");
  { std::ofstream(path, std::ios::binary) << database; }
  {
    auto db = storage::Open(path);
    EXPECT_OK(db);
    if (!db.ok()) return {};
    for (const auto& statement : sql) EXPECT_OK(db->Exec(statement)) << statement;
    // Moves the changes from the write-ahead log into vyr.db, the one file that is read back.
    EXPECT_OK(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What each generation before this one lacked, undone on a database of this one; newest first,
// so that an older generation is all the steps from the newest down to it.
struct GenerationStep {
  std::int64_t generation;  // the generation these statements take a database back to
  std::vector<std::string> sql;
};
// The order matters, since BackTo joins the steps as they stand here. When kSchemaGeneration goes
// up, the step that undoes the new generation belongs at the top; the test's loop picks up the new
// number by itself but not the statements.
const std::vector<GenerationStep>& StepsBack() {
  static const std::vector<GenerationStep> steps = {
      // Generation 3: no table of the transactions opened on proxy nodes.
      {3, {"DROP TABLE node_transactions"}},
      // Generation 2: IP-group and error-profile objects under the hosts' source kind, no
      // record of the migration that separates them, no TOTP step with the users.
      {2,
       {"UPDATE managed_objects SET source_kind = 'proxy_host' WHERE source_kind IN ('ipgroup', 'error_profile')",
        "DELETE FROM update_migrations WHERE name = 'managed-object-sources'",
        "ALTER TABLE users DROP COLUMN totp_last_step"}},
      // Generation 1: no alias table.
      {1, {"DROP TABLE proxy_host_aliases"}},
  };
  return steps;
}

// Takes each step whose generation is not below the one asked for. BackTo(2) gives the drop of
// node_transactions and then the three statements of generation 2, but not the drop of
// proxy_host_aliases; BackTo(1) gives all five. For a generation above 3 the list is empty and the
// database stays as it is.
std::vector<std::string> BackTo(std::int64_t generation) {
  std::vector<std::string> sql;
  for (const auto& step : StepsBack())
    if (step.generation >= generation) sql.insert(sql.end(), step.sql.begin(), step.sql.end());
  return sql;
}

// One state is set up and backed up once. Then each round takes the archive's database back to an
// older generation, restores it, restarts the service and expects the same sites, hosts, objects
// and name checks as at the start.
TEST_F(RestoreProcess, ArchivesOfEveryEarlierSchemaGenerationRestore) {
  ASSERT_EQ(api("PUT", "/backup", json{{"interval_hours", 24}, {"retention", 5}, {"target", "path"}}.dump()).status,
            200);
  auto site = api("POST", "/sites", json{{"name", "berlin"}}.dump());
  ASSERT_EQ(site.status, 201) << site.body;
  auto node = api("POST", "/proxy-nodes",
                  json{{"site_id", json::parse(site.body).value("id", 0)},
                       {"name", "edge-1"},
                       {"advertised_ipv4", "192.0.2.10"},
                       {"type", "haproxy"},
                       {"endpoint_url", "http://127.0.0.1:9"},
                       {"username", "vyr"},
                       {"password", "node-secret"}}
                      .dump());
  ASSERT_EQ(node.status, 201) << node.body;
  // The hosts carry the values checked after each restore: an alias on both, an IP group on the
  // first, and http2 switched off on the second.
  const json hosts[] = {
      {{"hostname", "app.example.com"},
       {"target_address", "10.0.0.1"},
       {"target_port", 80},
       {"aliases", {"www.example.com"}},
       {"ip_group_id", 1}},
      {{"hostname", "shop.example.com"},
       {"target_address", "10.0.0.2"},
       {"target_port", 80},
       {"aliases", {"store.example.com"}},
       {"http2", false}},
  };
  for (const auto& h : hosts) ASSERT_EQ(api("POST", "/hosts", h.dump()).status, 201);
  // Maps every object of the sync list to its source kind, so that one comparison covers both
  // which objects exist and where they come from.
  auto objects = [&] {
    auto r = api("GET", "/sync");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::string> out;  // kind/key -> source kind
    for (const auto& o : json::parse(r.body, nullptr, false))
      out[o.value("kind", "") + "/" + o.value("key", "")] = o.value("source_kind", "");
    return out;
  };
  const auto planned = objects();
  // These two objects have the source kinds that the step back to generation 2 rewrites to
  // proxy_host. Without them, the comparison after the restore would prove nothing about that
  // migration.
  ASSERT_EQ(planned.at("ipgroup/" + json::parse(api("GET", "/ip-groups/1").body).value("name", "")), "ipgroup");
  ASSERT_EQ(planned.at("error_page/vyr_err_unauthorized.http"), "error_profile");
  const std::string archive = BackupNow();

  struct Case {
    std::string name;
    std::int64_t generation;
    std::vector<std::string> extra;  // leftovers of releases older still
  };
  std::vector<Case> cases;
  // Starts with the current generation, where no statement runs, as the plain case, and goes down
  // to 1.
  for (std::int64_t g = version::kSchemaGeneration; g >= 1; --g) cases.push_back({std::to_string(g), g, {}});
  cases.push_back({"1 with the leftovers of the first releases",
                   1,
                   {"ALTER TABLE sites ADD COLUMN public_addresses text",
                    "CREATE UNIQUE INDEX idx_proxy_hosts_hostname ON proxy_hosts(hostname)",
                    "DROP TABLE update_migrations"}});
  for (const auto& c : cases) {
    SCOPED_TRACE("generation " + c.name);
    std::vector<std::string> sql = BackTo(c.generation);
    // The extra statements must come last: one drops update_migrations, and the step back to
    // generation 2 still deletes a row from that table.
    sql.insert(sql.end(), c.extra.begin(), c.extra.end());
    // Every round starts from the same untouched archive. Only the current generation is stated in
    // the manifest; for the older ones 0 leaves it out.
    const std::string crafted = Recraft(
        archive, [&](backup::Parts& p, std::string&) { p["vyr.db"] = Rewritten(p["vyr.db"], sql); },
        c.generation == version::kSchemaGeneration ? c.generation : 0);
    // Created after the backup, so it must be missing from the site list once the restore is
    // applied.
    ASSERT_EQ(api("POST", "/sites", json{{"name", "after"}}.dump()).status, 201);
    auto restored = api("POST", "/backup/restore", crafted, {{"Content-Type", "application/octet-stream"}});
    ASSERT_EQ(restored.status, 202) << restored.body;
    EXPECT_EQ(proc_->wait(30s), 0) << proc_->out();
    // Without the wrapper, a failed start would leave only Start, and the checks below would run
    // against a service that is not there.
    ASSERT_NO_FATAL_FAILURE(Start());

    EXPECT_EQ(SiteNames(), std::vector<std::string>{"berlin"});
    auto list = api("GET", "/hosts");
    ASSERT_EQ(list.status, 200) << list.body;
    std::map<std::string, json> byName;
    for (const auto& h : json::parse(list.body)) byName[h.value("hostname", "")] = h;
    // Comes before the lookups by name, because operator[] on the map would quietly add a missing
    // host.
    ASSERT_EQ(byName.size(), 2u) << list.body;
    EXPECT_EQ(byName["app.example.com"]["aliases"], json({"www.example.com"}));
    EXPECT_EQ(byName["shop.example.com"]["http2"], false);
    // The aliases are known to the name check, and every object has the source it had.
    auto clash =
        api("POST", "/hosts",
            json{{"hostname", "store.example.com"}, {"target_address", "10.0.0.3"}, {"target_port", 80}}.dump());
    // The name is an alias of shop.example.com. In the generation 1 rounds the alias table was
    // dropped, so the refusal shows that it was filled again from the restored hosts.
    EXPECT_EQ(clash.status, 422) << clash.body;
    EXPECT_EQ(objects(), planned);
    auto info = version::ReadInstalled(tmp_.file("version.json"));
    ASSERT_OK(info);
    ASSERT_TRUE(*info);
    // Whatever generation the archive had, the file must state the current one after the start.
    EXPECT_EQ((*info)->schema_generation, version::kSchemaGeneration);
  }
}

// An earlier release knows nothing of the alias table: the lists it edits are what counts, and
// the next start of this release makes the table agree with them.
TEST_F(RestoreProcess, AliasListsEditedByAnEarlierReleaseAreWhatTheNameCheckSees) {
  // Tries to create a host and returns only the status: 201 if the name was free, 422 if the name
  // check refused it.
  auto host = [&](const std::string& name, const json& aliases) {
    auto r =
        api("POST", "/hosts",
            json{{"hostname", name}, {"target_address", "10.0.0.1"}, {"target_port", 80}, {"aliases", aliases}}.dump());
    return r.status;
  };
  ASSERT_EQ(api("POST", "/sites", json{{"name", "berlin"}}.dump()).status, 201);
  ASSERT_EQ(host("a.example.com", {"a-www.example.com"}), 201);
  ASSERT_EQ(host("b.example.com", {"freed.example.com"}), 201);
  // The database file is edited directly below, so the service has to be stopped first.
  proc_->signal(SIGTERM);
  ASSERT_EQ(proc_->wait(30s), 0) << proc_->out();

  // What the earlier release wrote: the lists alone, and a version file without a generation.
  {
    auto db = storage::Open(tmp_.file("vyr.db"));
    ASSERT_OK(db);
    // From here on, lists and table disagree: the list of a.example.com gains taken.example.com
    // and that of b.example.com loses freed.example.com, while the alias table still holds the old
    // names.
    ASSERT_OK(db->Exec(
        "UPDATE proxy_hosts SET alias_hostnames = '[\"a-www.example.com\",\"taken.example.com\"]' WHERE hostname = "
        "'a.example.com'"));
    ASSERT_OK(db->Exec("UPDATE proxy_hosts SET alias_hostnames = '[]' WHERE hostname = 'b.example.com'"));
  }
  // Only three values are given, so the generation keeps its default.
  ASSERT_OK(version::WriteInstalled(tmp_.file("version.json"),
                                    version::FileInfo{std::string(version::kVersion), std::string(version::kBuild),
                                                      std::chrono::system_clock::now()}));

  ASSERT_NO_FATAL_FAILURE(Start());
  // One check for each way a name can go: taken was added to a list and is refused, freed was
  // removed and can be used, and a-www stayed in its list and is still refused.
  EXPECT_EQ(host("taken.example.com", json::array()), 422);
  EXPECT_EQ(host("freed.example.com", json::array()), 201);
  EXPECT_EQ(host("a-www.example.com", json::array()), 422);
}

}  // namespace
}  // namespace vyr::tests
