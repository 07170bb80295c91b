// A restore killed at each step of staging and of applying, through the real process: after
// the next start the installation is either wholly as before or wholly the restored one, its
// secrets open, and nothing is left half-applied. Then the start-up checks: a secret.key
// that does not open the stored secrets, and a damaged database file.

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/fsutil/temp_dir_test_support.hpp"
#include "tests/api/http_client.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Both installations are configured with this same password, so the sign-in in Start still works
// after the target's database has been replaced by the source's.
constexpr const char* kAdminPassword = "crash-admin-pw-42";
constexpr const char* kBackupPassword = "a good backup password";

// Reads in binary so that archive bytes come through unchanged. A file that cannot be opened gives
// an empty string, not an error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One installation: its data directory and, while it runs, its process.
class Installation {
 public:
  explicit Installation(fs::path dir) : dir_(std::move(dir)) {}
  // Reached with running_ still set when a failed assertion left a test early or Wait timed out.
  // The process is killed and waited for, so that it no longer uses the data directory when that
  // is removed.
  ~Installation() {
    if (proc_ && running_) {
      proc_->signal(SIGKILL);
      proc_->wait(10s);
    }
  }

  // Port 0: each start listens where the system says, and a copy or a restored config.json
  // never names a port that another installation holds.
  void Configure() {
    json cfg{{"host", "127.0.0.1"},
             {"port", 0},
             {"jwt_secret", std::string(48, 'j')},
             {"admin_initial_password", kAdminPassword},
             {"reconcile_interval_seconds", 0},
             {"renew_interval_seconds", 0}};
    // The directory has to exist first: an ofstream does not create missing parents.
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config.json") << cfg.dump(2);
  }
  // A copy of this installation's data directory.
  std::unique_ptr<Installation> CopyTo(const fs::path& to) const {
    // The tests copy after Stop, when no process is writing to the database or its log.
    fs::copy(dir_, to, fs::copy_options::recursive);
    return std::make_unique<Installation>(to);
  }

  // Starts the process; true once it serves and the administrator is signed in.
  bool Start(const std::string& killAt = "") {
    // False can mean that no listening port was seen or that the sign-in failed; the process may
    // have ended or still be running, and Wait tells which. An earlier process must have been
    // waited for before the next call, because the new one is launched before proc_ lets go of the
    // old.
    auto env = ServiceEnvironment();
    // The step goes into the environment of this one launch, so a later Start() without an
    // argument runs through.
    if (!killAt.empty()) env["VYR_TEST_KILL_AT"] = killAt;
    proc_ = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", dir_.string()}, env);
    // Set before the port is known, so that the destructor also ends a process that never came to
    // serve.
    running_ = true;
    port_ = ListeningPort(*proc_, 120s);
    if (port_ == 0) return false;
    auto login = HTTPCall("POST", url("/api/v1/auth/login"),
                          json{{"username", "admin"}, {"password", kAdminPassword}}.dump(),
                          {{"Content-Type", "application/json"}});
    if (login.status != 200) return false;
    token_ = json::parse(login.body)["token"];
    return true;
  }
  // Needs an earlier Start. Empty when the process outlives the 120 seconds; running_ then stays
  // true and the destructor kills it. Death by a signal shows as the negative signal number, which
  // the crash tests compare with -SIGKILL.
  std::optional<int> Wait() {
    auto status = proc_->wait(120s);
    if (status) running_ = false;
    return status;
  }
  void Stop() {
    proc_->signal(SIGTERM);
    EXPECT_EQ(Wait(), 0) << proc_->out();
  }
  // Covers the latest start alone, since Start replaces proc_. A message found here therefore
  // cannot stem from the run before the kill.
  std::string Output() { return proc_ ? proc_->out() + proc_->err() : ""; }

  HTTPReply api(const std::string& method, const std::string& path, const std::string& body = "",
                std::map<std::string, std::string> headers = {}) {
    headers["Authorization"] = "Bearer " + token_;
    // JSON is the default for a request with a body; Upload names its own type for the raw
    // archive, and that one is kept.
    if (!body.empty() && !headers.count("Content-Type")) headers["Content-Type"] = "application/json";
    return HTTPCall(method, url("/api/v1" + path), body, headers);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const fs::path& dir() const { return dir_; }

  // The installation as a test sees it: its site names and whether its sealed secret opens.
  std::string State() {
    auto sites = api("GET", "/sites");
    auto providers = api("GET", "/dns-providers");
    if (sites.status != 200 || providers.status != 200) return "unreadable: " + sites.body + providers.body;
    std::string out;
    for (const auto& s : json::parse(sites.body)) out += "site " + s["name"].get<std::string>() + "; ";
    for (const auto& p : json::parse(providers.body)) {
      out += "provider " + p["name"].get<std::string>() + " " + p.value("populated_variables", json()).dump() + "; ";
    }
    return out;
  }
  // The name goes into the site, the provider and its token, which is what makes the states of
  // source and target differ.
  void Fill(const std::string& name) {
    ASSERT_EQ(api("POST", "/sites", json{{"name", "site-" + name}}.dump()).status, 201);
    auto provider = api("POST", "/dns-providers",
                        json{{"name", "dns-" + name},
                             {"provider", "cloudflare"},
                             {"values", {{"CLOUDFLARE_DNS_API_TOKEN", "token-of-" + name}}}}
                            .dump());
    ASSERT_EQ(provider.status, 201) << provider.body;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Process> proc_;
  bool running_ = false;
};

// Matches names such as vyr.db.pre-restore and config.json.restore-incoming, at the top level of
// the directory. Sorted because directory iteration has no fixed order.
std::vector<std::string> RestoreLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.find("restore") != std::string::npos) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RestoreCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The archive comes from another installation, with its own master key inside.
    Installation source(tmp_.path() / "source");
    source.Configure();
    ASSERT_TRUE(source.Start()) << source.Output();
    source.Fill("source");
    // The backup password has to be stored before the backup is made; Upload later sends the same
    // one to open the archive.
    ASSERT_EQ(
        source
            .api("PUT", "/backup",
                 json{
                     {"interval_hours", 24}, {"retention", 5}, {"target", "path"}, {"backup_password", kBackupPassword}}
                     .dump())
            .status,
        200);
    auto made = source.api("POST", "/backup/now");
    ASSERT_EQ(made.status, 201) << made.body;
    archive_ = Slurp(source.dir() / "backups" / json::parse(made.body)["name"].get<std::string>());
    // State asks the running service, so it has to be taken before Stop.
    restoredState_ = source.State();
    source.Stop();

    target_ = std::make_unique<Installation>(tmp_.path() / "target");
    target_->Configure();
    ASSERT_TRUE(target_->Start()) << target_->Output();
    target_->Fill("target");
    oldState_ = target_->State();
    target_->Stop();
  }

  HTTPReply Upload(Installation& inst) {
    return inst.api("POST", "/backup/restore", archive_,
                    {{"Content-Type", "application/octet-stream"}, {"X-Backup-Password", kBackupPassword}});
  }

  // Declared before target_ and so destroyed after it: a process still running is killed before
  // its directory goes.
  fsutil::testing::TempDir tmp_{"vyr-restore-crash"};
  std::string archive_;
  std::string restoredState_, oldState_;
  std::unique_ptr<Installation> target_;
};

TEST_F(RestoreCrash, AKillWhileStagingLeavesTheOldInstallation) {
#ifndef VYR_TEST_HOOKS
  GTEST_SKIP() << "built without the test hooks (VYR_TEST_HOOKS)";
#endif
  // If the two states were equal, the comparisons below could not tell the old installation from
  // the restored one.
  ASSERT_NE(restoredState_, oldState_);
  int n = 0;
  for (std::string step : {"stage:vyr.db", "stage:config.json", "stage:secret.key", "stage:complete"}) {
    SCOPED_TRACE(step);
    auto inst = target_->CopyTo(tmp_.path() / ("staging-" + std::to_string(n++)));
    // This start succeeds although a kill is set, because the staging steps are reached by the
    // upload. The upload's reply is ignored, as the process dies while handling it.
    ASSERT_TRUE(inst->Start(step)) << inst->Output();
    (void)Upload(*inst);
    // Shows that the step was really reached; a misspelt step name would fail here.
    EXPECT_EQ(inst->Wait(), -SIGKILL) << inst->Output();
    ASSERT_TRUE(inst->Start()) << inst->Output();
    EXPECT_NE(inst->Output().find("msg=\"incomplete restore discarded\""), std::string::npos) << inst->Output();
    EXPECT_EQ(inst->State(), oldState_);
    EXPECT_EQ(RestoreLeftovers(inst->dir()), std::vector<std::string>{});
    inst->Stop();
  }
}

TEST_F(RestoreCrash, AKillWhileApplyingIsFinishedAtTheNextStart) {
#ifndef VYR_TEST_HOOKS
  GTEST_SKIP() << "built without the test hooks (VYR_TEST_HOOKS)";
#endif
  int n = 0;
  // Eleven steps: one before the files, three for each of the three files, and one at the end.
  // Each runs on its own copy, so no step builds on what another left.
  for (std::string step : {"apply:marked", "apply:vyr.db:beside", "apply:vyr.db:aside", "apply:vyr.db",
                           "apply:config.json:beside", "apply:config.json:aside", "apply:config.json",
                           "apply:secret.key:beside", "apply:secret.key:aside", "apply:secret.key", "apply:done"}) {
    SCOPED_TRACE(step);
    auto inst = target_->CopyTo(tmp_.path() / ("apply-" + std::to_string(n++)));
    ASSERT_TRUE(inst->Start()) << inst->Output();
    auto staged = Upload(*inst);
    ASSERT_EQ(staged.status, 202) << staged.body;
    // No signal is sent here: after accepting the upload with 202 the service ends by itself, and
    // applying is left to the next start.
    EXPECT_EQ(inst->Wait(), 0);
    // The service manager starts it again; this start dies at the step.
    EXPECT_FALSE(inst->Start(step));
    EXPECT_EQ(inst->Wait(), -SIGKILL) << inst->Output();
    // Nothing is lost in between: the replaced files wait beside the restored ones.
    for (const char* name : {"vyr.db", "config.json", "secret.key"}) {
      EXPECT_TRUE(fs::exists(inst->dir() / name) || fs::exists(inst->dir() / (std::string(name) + ".pre-restore")) ||
                  fs::exists(inst->dir() / (std::string(name) + ".restore-incoming")))
          << name;
    }
    ASSERT_TRUE(inst->Start()) << inst->Output();
    EXPECT_NE(inst->Output().find("msg=\"restored backup applied\" files=\"[vyr.db config.json secret.key]\""),
              std::string::npos)
        << inst->Output();
    // The provider's variables are part of the state, so equality also shows that the restored
    // secret.key opens the restored database.
    EXPECT_EQ(inst->State(), restoredState_);
    // Started on the restored set: the replaced files go once it listens, with the staged ones.
    for (int i = 0; i < 100 && !RestoreLeftovers(inst->dir()).empty(); ++i) std::this_thread::sleep_for(100ms);
    // The wait above gives up after 100 rounds of 100 ms, about 10 seconds, so a file that stays
    // fails the test here instead of hanging it.
    EXPECT_EQ(RestoreLeftovers(inst->dir()), std::vector<std::string>{});
    inst->Stop();
  }
}

TEST_F(RestoreCrash, AWrongMasterKeyStopsTheStartAndTheRightOneStartsAgain) {
  const std::string rightKey = Slurp(target_->dir() / "secret.key");
  // The temporary stream is closed at the end of the statement, so the key is written out before
  // the start that reads it.
  std::ofstream(target_->dir() / "secret.key", std::ios::trunc) << std::string(43, 'A') << "=\n";
  EXPECT_FALSE(target_->Start());
  EXPECT_EQ(target_->Wait(), 1);
  EXPECT_NE(target_->Output().find("the master key does not open the secrets in the database"), std::string::npos)
      << target_->Output();
  std::ofstream(target_->dir() / "secret.key", std::ios::trunc) << rightKey;
  ASSERT_TRUE(target_->Start()) << target_->Output();
  // The refused start must not have changed the stored data: with the right key back, the state is
  // the one recorded in SetUp.
  EXPECT_EQ(target_->State(), oldState_);
  target_->Stop();
}

TEST_F(RestoreCrash, ADamagedDatabaseStopsTheStartNamingTheDamage) {
  // Fold the write-ahead log in, then flip the header of the users table's root page.
  const std::string db = (target_->dir() / "vyr.db").string();
  // Pages still in the log would take precedence over those in the main file and could hide the
  // damage written below.
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null").c_str()), 0);
  const std::string query = "sqlite3 '" + db + "' \"SELECT rootpage FROM sqlite_schema WHERE name = 'users'\" " +
                            "\"PRAGMA page_size\"";
  FILE* out = ::popen(query.c_str(), "r");
  ASSERT_NE(out, nullptr);
  long root = 0, pageSize = 0;
  // sqlite3 prints the two results on separate lines; the space in the format also matches the
  // line break.
  ASSERT_EQ(std::fscanf(out, "%ld %ld", &root, &pageSize), 2);
  ::pclose(out);
  // Page 1 begins with the header of the whole file; damage there would be a different fault from
  // a broken table.
  ASSERT_GT(root, 1);
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // Pages count from 1: root page 5 at a page size of 4096 starts at byte 4 * 4096 = 16384.
    f.seekp(static_cast<std::streamoff>((root - 1) * pageSize));
    const std::string garbage(16, '\x7f');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // The block above has closed the file, so the garbage is flushed before the service opens the
  // database.
  EXPECT_FALSE(target_->Start());
  EXPECT_EQ(target_->Wait(), 1);
  EXPECT_NE(target_->Output().find("database is damaged"), std::string::npos) << target_->Output();
}

}  // namespace
}  // namespace vyr::tests
