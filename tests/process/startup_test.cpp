// The service started as a real process on a temporary data directory.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "internal/fsutil/temp_dir_test_support.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the file byte for byte, so line breaks can be checked exactly. A file that cannot be
// opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh temporary directory and starts the executable with a cleaned environment.
// Several starts within one test share dir_, so a later start finds the files an earlier one left.
class Startup : public testing::Test {
 protected:
  // Environment without the variables that would redirect the service.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> e = ServiceEnvironment();
    // Entries of the test win over the blank ones, so VYR_PORT can be set here although
    // ServiceEnvironment removes it.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // Must stay declared before dir_, whose initializer uses its path.
  fsutil::testing::TempDir tmp_{"vyr-startup"};
  // Absent at the start: vyr makes its data directory itself.
  const fs::path dir_ = tmp_.path() / "data";
};

TEST_F(Startup, VersionLine) {
  Process p(VYR_EXECUTABLE, {"-version"}, env());
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_EQ(p.out(), "VYR 0.2.0 (Build 38)\n");
}

TEST_F(Startup, FirstStartCreatesFilesServesAndStopsOnSigterm) {
  int port = FreePort();
  Process p(VYR_EXECUTABLE, {"-data", dir_.string()}, env({{"VYR_PORT", std::to_string(port)}}));
  ASSERT_TRUE(p.waitForOutput("msg=\"VYR started\"", 30s)) << p.out() << p.err();

  std::string config = readFile(dir_ / "config.json");
  EXPECT_EQ(config.front(), '{');
  EXPECT_EQ(config.back(), '}');  // no trailing newline
  for (const char* key :
       {"host", "port", "database_path", "jwt_secret", "access_token_ttl_minutes", "admin_initial_password",
        "log_level", "access_log", "reconcile_interval_seconds", "full_reconcile_minutes",
        "api_key_rate_limit_per_minute", "renew_interval_seconds", "metrics_token", "local_port"}) {
    // The pattern also fixes the layout: each key on a line of its own, indented by two spaces,
    // with one space after the colon.
    EXPECT_NE(config.find("\n  \"" + std::string(key) + "\": "), std::string::npos) << key;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string key = readFile(dir_ / "secret.key");
  // The 45 bytes include the line break checked next, which leaves 44 characters for the key.
  EXPECT_EQ(key.size(), 45u);
  EXPECT_EQ(key.back(), '\n');
  ASSERT_EQ(::stat((dir_ / "secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string out = p.out();
  EXPECT_NE(out.find("config: created new " + (dir_ / "config.json").string() + " with generated secrets\n"),
            std::string::npos);
  EXPECT_NE(out.find("msg=\"master key created — make sure to back it up\""), std::string::npos) << out;
  EXPECT_NE(out.find("version=\"0.2.0 (Build 38)\" address=http://127.0.0.1:" + std::to_string(port) +
                     " log_level=info"),
            std::string::npos)
      << out;

  p.signal(SIGTERM);
  // Zero means the service handled the signal and left by itself; being killed by it would give
  // -15.
  EXPECT_EQ(p.wait(30s), 0);
  EXPECT_NE(p.out().find("level=INFO msg=\"beende Server ...\""), std::string::npos) << p.out();
}

// Operators send SIGHUP to reload: VYR has none and stops as gracefully as for SIGTERM.
TEST_F(Startup, HangupAndInterruptStopLikeTerminate) {
  // Left to their default action, these signals would end the process with -1 and -2 instead of
  // the 0 expected below. The second pass starts on the files of the first.
  for (int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    int port = FreePort();
    Process p(VYR_EXECUTABLE, {"-data", dir_.string()}, env({{"VYR_PORT", std::to_string(port)}}));
    ASSERT_TRUE(p.waitForOutput("msg=\"VYR started\"", 30s)) << p.out() << p.err();
    ASSERT_TRUE(WaitListening(p, port, 30s)) << p.out() << p.err();
    p.signal(sig);
    EXPECT_EQ(p.wait(30s), 0);
    EXPECT_NE(p.out().find("level=INFO msg=\"beende Server ...\""), std::string::npos) << p.out();
    EXPECT_EQ(p.err(), "");
  }
}

// The service manager's notification socket, held by the test.
class NotifySocket {
 public:
  // `name` is a path, or "@" and a name in the abstract namespace.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copied without a terminator; the zeroed structure supplies the one a path needs.
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    // Names in the abstract namespace begin with a null byte, for which "@" is only the written
    // form.
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    // Counts exactly the bytes of the name. In the abstract namespace the length is part of the
    // name, so passing the whole structure would bind a different, zero-padded one.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) ADD_FAILURE() << "bind " << name_;
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& name() const { return name_; }
  // The next datagram, empty after `timeout`.
  std::string next(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    // A time-out gives 0 and an error -1; both end up as the empty string.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Tries a single connection without retrying, unlike WaitListening, so it tells whether the port
// is served at this very moment.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Under Type=notify, `systemctl start` returns at READY=1: the main address must take
// connections by then.
TEST_F(Startup, TellsTheServiceManagerOnceServingAndWhenStopping) {
  // Covers both forms of socket name: a path in the file system and one in the abstract namespace,
  // made unique by the process id.
  for (const std::string& name :
       {(tmp_.path() / "notify").string(), "@vyr-notify-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    int port = FreePort();
    Process p(VYR_EXECUTABLE, {"-data", dir_.string()},
              env({{"VYR_PORT", std::to_string(port)}, {"NOTIFY_SOCKET", manager.name()}}));
    // A datagram arrives whole, so comparing for equality also shows that nothing else was sent
    // along with it.
    EXPECT_EQ(manager.next(30s), "READY=1") << p.out() << p.err();
    EXPECT_TRUE(Accepts(port));
    p.signal(SIGTERM);
    EXPECT_EQ(manager.next(30s), "STOPPING=1");
    EXPECT_EQ(p.wait(30s), 0);
    // The service has exited by now, so a surplus message would already be queued and a short wait
    // is enough.
    EXPECT_EQ(manager.next(100ms), "");
  }
}

TEST_F(Startup, InvalidPortOverridesAreFatal) {
  // One above the largest port, a sign without digits, digits with a trailing letter, and a
  // negative number.
  for (const char* port : {"65536", "+", "8080x", "-1"}) {
    SCOPED_TRACE(port);
    Process p(VYR_EXECUTABLE, {"-data", dir_.string()}, env({{"VYR_PORT", port}}));
    EXPECT_EQ(p.wait(30s), 1);
    EXPECT_NE(p.err().find("invalid VYR_PORT: \"" + std::string(port) + "\"\n"), std::string::npos) << p.err();
  }
}

// Port 0 leaves the choice to the system; the address bound is logged once it listens.
TEST_F(Startup, PortZeroServesOnThePortItLogs) {
  Process p(VYR_EXECUTABLE, {"-data", dir_.string()}, env({{"VYR_PORT", "0"}}));
  const int port = ListeningPort(p, 30s);
  ASSERT_GT(port, 0) << p.out() << p.err();
  // The start message repeats the configured 0, so the real port has to come from the line
  // ListeningPort reads.
  EXPECT_NE(p.out().find("address=http://127.0.0.1:0 log_level=info"), std::string::npos) << p.out();
  EXPECT_TRUE(WaitListening(p, port, 30s)) << p.out();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0);
}

TEST_F(Startup, UndefinedOptionPrintsUsageAndExits2) {
  Process p(VYR_EXECUTABLE, {"-bogus"}, env());
  EXPECT_EQ(p.wait(10s), 2);
  std::string err = p.err();
  // Searching backwards from position 0 can match only at the very beginning, so this checks how
  // the text starts.
  EXPECT_EQ(err.rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u) << err;
  EXPECT_NE(err.find("  -config string\n"), std::string::npos);
  EXPECT_LT(err.find("  -config"), err.find("  -data"));
  EXPECT_LT(err.find("  -debug"), err.find("  -version"));

  // Asking for help prints the usage on standard error as well, but counts as success: 0 instead
  // of 2.
  Process help(VYR_EXECUTABLE, {"-h"}, env());
  EXPECT_EQ(help.wait(10s), 0);
  EXPECT_NE(help.err().find("Usage of "), std::string::npos);
}

TEST_F(Startup, ListenFailureIsFatalAfterLoggingSetUp) {
  int port = FreePort();
  Process first(VYR_EXECUTABLE, {"-data", (dir_ / "a").string()}, env({{"VYR_PORT", std::to_string(port)}}));
  ASSERT_TRUE(first.waitForOutput("VYR started", 30s));
  // Uses a data directory of its own, so that the port is the only thing the two services compete
  // for.
  Process second(VYR_EXECUTABLE, {"-data", (dir_ / "b").string()}, env({{"VYR_PORT", std::to_string(port)}}));
  EXPECT_EQ(second.wait(30s), 1);
  // The message is expected as a log line on standard output, not as plain text on standard error.
  EXPECT_NE(second.out().find("level=INFO msg=\"listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << second.out();
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(30s), 0);
}

}  // namespace
}  // namespace vyr::tests

namespace vyr::tests {
namespace {

// Adds whole start and stop cycles and direct access to the database file. The data directory
// outlives each cycle, so tests can change files between two starts.
class StartupWithDatabase : public Startup {
 protected:
  // One start to SIGTERM; returns the output.
  std::string startAndStop() {
    // A port found free can be taken by a parallel test before the service binds it: try again.
    for (int attempt = 0;; ++attempt) {
      int port = FreePort();
      Process p(VYR_EXECUTABLE, {"-data", dir_.string()}, env({{"VYR_PORT", std::to_string(port)}}));
      bool started = p.waitForOutput("msg=\"VYR started\"", 60s) && WaitListening(p, port, 30s);
      // Retries only a start that exited with 1 and reported the address as taken, at most three
      // times, so four starts in all. Any other failure falls through to the expectation below.
      if (!started && attempt < 3 && p.wait(30s) == 1 && p.out().find("address already in use") != std::string::npos) {
        continue;
      }
      EXPECT_TRUE(started) << p.out() << p.err();
      p.signal(SIGTERM);
      EXPECT_EQ(p.wait(30s), 0);
      // Read after wait, so the output includes what was logged while stopping.
      return p.out();
    }
  }
  // Needs the sqlite3 program on the path and returns 0 on success. The statement sits in double
  // quotes on a shell command line, so it may hold single quotes but no double quotes, dollar
  // signs or backticks.
  int sqlite(const std::string& sql) {
    std::string cmd = "sqlite3 '" + (dir_ / "vyr.db").string() + "' \"" + sql + "\"";
    return std::system(cmd.c_str());
  }
};

TEST_F(StartupWithDatabase, FirstStartSeedsAndPrintsTheBannerOnce) {
  std::string first = startAndStop();
  EXPECT_TRUE(fs::exists(dir_ / "vyr.db"));
  EXPECT_TRUE(fs::exists(dir_ / "version.json"));
  EXPECT_NE(first.find("admin"), std::string::npos);
  // Runs on the directory the first start filled, so the key and the configuration must be reused
  // and not announced again.
  std::string second = startAndStop();
  EXPECT_EQ(second.find("master key created"), std::string::npos) << second;
  EXPECT_EQ(second.find("config: created new"), std::string::npos) << second;
}

TEST_F(StartupWithDatabase, LostMasterKeyIsRecreatedOnlyWhileNothingIsSealed) {
  startAndStop();
  // Nothing sealed yet: a lost key may simply be made again.
  fs::remove(dir_ / "secret.key");
  EXPECT_NE(startAndStop().find("master key created"), std::string::npos);

  // Once a sealed value exists, a missing key is fatal and nothing is created.
  ASSERT_EQ(sqlite("UPDATE users SET totp_secret = 'c2VhbGVk' WHERE username = 'admin'"), 0);
  fs::remove(dir_ / "secret.key");
  // Started directly, since startAndStop expects the service to come up and this one has to exit
  // with 1.
  Process p(VYR_EXECUTABLE, {"-data", dir_.string()}, env({{"VYR_PORT", std::to_string(FreePort())}}));
  EXPECT_EQ(p.wait(60s), 1);
  EXPECT_NE(p.out().find("no master key available"), std::string::npos) << p.out();
  EXPECT_FALSE(fs::exists(dir_ / "secret.key"));
}

TEST_F(StartupWithDatabase, RollbackOfAnUnknownHostExitsOne) {
  // A normal cycle first creates the configuration and the database, so the sub-command runs on a
  // data directory that is already set up.
  startAndStop();
  Process p(VYR_EXECUTABLE, {"rollback", "-data", dir_.string(), "-host", "unknown.example"}, env());
  EXPECT_EQ(p.wait(30s), 1);
  EXPECT_NE(p.err().find("no audit state found for \"unknown.example\""), std::string::npos) << p.err();

  // Names neither a host to roll back nor one to disable, which must be refused with a different
  // message.
  Process none(VYR_EXECUTABLE, {"rollback", "-data", dir_.string()}, env());
  EXPECT_EQ(none.wait(30s), 1);
  EXPECT_NE(none.err().find("specify either --host or --disable-host"), std::string::npos) << none.err();
}

// A service started on the fixture's data directory and seen listening; none on failure.
std::unique_ptr<Process> serving(const fs::path& dir, std::map<std::string, std::string> env, int& port) {
  // The caller's port is set even when the start fails and null is returned, so callers have to
  // check the pointer first.
  port = FreePort();
  env["VYR_PORT"] = std::to_string(port);
  auto p = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", dir.string()}, env);
  if (!p->waitForOutput("msg=\"VYR started\"", 60s) || !WaitListening(*p, port, 30s)) {
    ADD_FAILURE() << p->out() << p->err();
    return nullptr;
  }
  return p;
}

// Returns the permission bits including setuid, setgid and sticky. A file that cannot be examined
// gives 0, which fails a comparison with 0600 or 0644.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(StartupWithDatabase, SecondServiceOnTheDataDirectoryIsRefusedWhileRollbackWorksBeside) {
  int port = 0;
  auto first = serving(dir_, env(), port);
  ASSERT_TRUE(first);
  // The lock file holds the id of the process that owns it, which the refusal below must quote.
  std::string holder = readFile(dir_ / "vyr.lock");
  ASSERT_FALSE(holder.empty());
  holder.pop_back();  // the line break after the id

  Process second(VYR_EXECUTABLE, {"-data", dir_.string()}, env({{"VYR_PORT", std::to_string(FreePort())}}));
  EXPECT_EQ(second.wait(30s), 1);
  EXPECT_NE(second.err().find(" data directory " + dir_.string() + " is already in use by another vyr process (" +
                              (dir_ / "vyr.lock").string() + " is locked by process " + holder + ")\n"),
            std::string::npos)
      << second.err();
  EXPECT_EQ(second.out(), "");  // refused before it read or wrote anything

  // The first goes on serving, and the emergency sub-command still reaches the database.
  EXPECT_TRUE(WaitListening(*first, port, 5s));
  // Written straight into the database while the service has it open, so that the rollback has a
  // host to disable.
  ASSERT_EQ(sqlite("INSERT INTO proxy_hosts (hostname, enabled) VALUES ('brake.example', 1)"), 0);
  Process rollback(VYR_EXECUTABLE, {"rollback", "-data", dir_.string(), "-disable-host", "brake.example"}, env());
  EXPECT_EQ(rollback.wait(30s), 0) << rollback.err();
  EXPECT_EQ(rollback.out(), "service \"brake.example\" is disabled; its routes are removed on the next reconcile\n");

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(30s), 0);
  // The lock ends with its process: the next start runs.
  EXPECT_NE(startAndStop().find("VYR started"), std::string::npos);
}

TEST_F(StartupWithDatabase, DatabaseFilesAreForTheOwnerAlone) {
  // The child inherits this mask. It would turn a usual 0666 into 0644, so finding 0600 shows that
  // the service restricts the files itself. The old mask is put back before the assertion, which
  // could otherwise leave the test early with the mask changed.
  const mode_t oldMask = ::umask(022);
  int port = 0;
  auto p = serving(dir_, env(), port);
  ::umask(oldMask);
  ASSERT_TRUE(p);
  // Checked while the service runs, because SQLite normally deletes the -wal and -shm files when
  // the last connection closes.
  for (const char* name : {"vyr.db", "vyr.db-wal", "vyr.db-shm"}) EXPECT_EQ(modeOf(dir_ / name), 0600u) << name;
  EXPECT_EQ(modeOf(dir_ / "version.json"), 0644u);  // holds no secret
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30s), 0);

  // A database an older release left readable by everyone is narrowed at the next start.
  ASSERT_EQ(::chmod((dir_ / "vyr.db").c_str(), 0644), 0);
  startAndStop();
  EXPECT_EQ(modeOf(dir_ / "vyr.db"), 0600u);
}

TEST_F(StartupWithDatabase, DatabaseOutsideTheDataDirectoryIsForTheOwnerAloneToo) {
  const fs::path elsewhere = dir_ / "state";
  // Also creates the data directory itself, as the parent of "state", so config.json can be
  // written there before the first start.
  fs::create_directories(elsewhere);
  const fs::path db = elsewhere / "vyr-state.db";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the service reads it.
  std::ofstream(dir_ / "config.json") << "{\"database_path\": \"" << db.string() << "\", \"jwt_secret\": \""
                                      << std::string(48, 'j')
                                      << "\", \"admin_initial_password\": \"initial-admin-pw-42\"}";
  const mode_t oldMask = ::umask(022);
  int port = 0;
  auto p = serving(dir_, env(), port);
  ::umask(oldMask);
  ASSERT_TRUE(p);
  // Nothing at the default place shows that database_path was followed.
  EXPECT_FALSE(fs::exists(dir_ / "vyr.db"));
  // SQLite names its side files after the database, so the last one here is "vyr-state.db-shm";
  // the empty suffix stands for the database itself.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(modeOf(db.string() + suffix), 0600u) << suffix;
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30s), 0);
}

}  // namespace
}  // namespace vyr::tests
