// The built service as a real process: a stop at any moment of start-up ends it with status 0,
// a fatal start-up failure is told under every log level, a lasting outage is one event and one
// alert mail, and a failed test alert is a clear refusal that names the cause.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "internal/fsutil/temp_dir_test_support.hpp"
#include "tests/api/http_client.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kAdminPassword = "reliable-admin-pw-9";
constexpr const char* kMailUser = "alerts";
constexpr const char* kMailPassword = "mail-secret-42";

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The text at `pointer` in an API answer, empty when it has none.
std::string At(const json& doc, const char* pointer) {
  try {
    return doc.at(json::json_pointer(pointer)).get<std::string>();
  } catch (const json::exception&) {
    return "";
  }
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

void WriteConfig(const fs::path& dir, json extra) {
  fs::create_directories(dir);
  json cfg{{"host", "127.0.0.1"},
           {"jwt_secret", std::string(48, 'r')},
           {"admin_initial_password", kAdminPassword},
           {"renew_interval_seconds", 0}};
  for (auto& [k, v] : extra.items()) cfg[k] = v;
  std::ofstream(dir / "config.json") << cfg.dump(2);
}

// A loopback port held open by the test, so that the service cannot listen on it.
struct TakenPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  TakenPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot hold a port";
    }
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

// Lets a start-up held at VYR_TEST_HOLD_BEFORE_SERVE go on: opens the FIFO once the service
// reads it, then closes it. False when the service never reached the hold.
bool Release(const fs::path& fifo) {
  return Eventually(
      [&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      60s);
}

// ---- stop during start-up ----

TEST(StopDuringStartUp, EndsWithStatusZeroAtEveryMoment) {
  struct Case {
    const char* what;
    bool pendingAtExec;  // SIGTERM is pending before main runs
    bool hold;           // start-up waits between the watcher's start and serving
    bool signalAtHold;   // SIGTERM is sent while it waits there
    bool localListener;  // the emergency listener is started before the hold
  } cases[] = {
      {"signal pending before the service starts", true, false, false, false},
      {"signal pending, start-up held before serving", true, true, false, false},
      {"signal while held before serving", false, true, true, false},
      {"signal while held, emergency listener running", false, true, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fsutil::testing::TempDir tmp{"vyr-stop"};
    const fs::path dir = tmp.path() / ("data-" + std::to_string(++n));
    json extra{{"reconcile_interval_seconds", 1}};
    // The emergency listener has no port 0 (0 leaves it out); the main port is the system's.
    if (c.localListener) extra["local_port"] = FreePort();
    WriteConfig(dir, extra);
    auto env = ServiceEnvironment();
    env["VYR_PORT"] = "0";
    const fs::path fifo = tmp.path() / "hold";
#ifndef VYR_TEST_HOOKS
    if (c.hold) continue;  // the hold is a test hook, left out of this build
#endif
    if (c.hold) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      env["VYR_TEST_HOLD_BEFORE_SERVE"] = fifo.string();
    }
    std::unique_ptr<Process> p;
    if (c.pendingAtExec) {
      // Blocked and raised before exec: the new program starts with the signal pending.
      const std::string wrapper =
          "import os, signal, sys\n"
          "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})\n"
          "os.kill(os.getpid(), signal.SIGTERM)\n"
          "os.execv(sys.argv[1], sys.argv[1:])\n";
      p = std::make_unique<Process>("/usr/bin/python3",
                                    std::vector<std::string>{"-c", wrapper, VYR_EXECUTABLE, "-data", dir.string()},
                                    env);
    } else {
      p = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", dir.string()}, env);
    }
    if (c.signalAtHold) {
      ASSERT_TRUE(p->waitForOutput("msg=\"VYR started\"", 60s)) << p->out() << p->err();
      p->signal(SIGTERM);
    }
    if (c.hold) {
      ASSERT_TRUE(p->waitForOutput("msg=\"beende Server ...\"", 60s)) << p->out() << p->err();
      ASSERT_TRUE(Release(fifo)) << p->out();
    }
    auto status = p->wait(60s);
    if (!status) p->signal(SIGKILL);
    EXPECT_EQ(status, 0) << p->out() << p->err();
    EXPECT_EQ(Count(p->out(), "msg=\"beende Server ...\""), 1u) << p->out();
    EXPECT_EQ(p->err(), "");
  }
}

// ---- fatal start-up failures under quiet log levels ----

// The one line on standard error that is an ERROR record with `message`, or "" with a failure.
std::string ErrorRecord(const std::string& err, const std::string& message) {
  const std::string line = err.substr(0, err.find('\n'));
  EXPECT_EQ(Count(err, "\n"), 1u) << err;
  EXPECT_EQ(line.rfind("time=", 0), 0u) << err;
  EXPECT_NE(line.find(" level=ERROR msg=\"" + message), std::string::npos) << err;
  return line;
}

TEST(FatalStartUpFailure, IsToldUnderEveryLogLevelAndAtErrorOnStandardError) {
  TakenPort taken;
  enum class Fault { PortInUse, UnopenableDatabase, DamagedDatabase, WrongMasterKey };
  struct Case {
    const char* what;
    const char* level;
    Fault fault;
    std::string message;  // how the failure's text begins
  } cases[] = {
      {"port in use", "warn", Fault::PortInUse, "listen tcp 127.0.0.1:" + std::to_string(taken.port)},
      {"port in use", "error", Fault::PortInUse, "listen tcp 127.0.0.1:" + std::to_string(taken.port)},
      {"database path cannot be opened", "warn", Fault::UnopenableDatabase, ""},
      {"database path cannot be opened", "error", Fault::UnopenableDatabase, ""},
      {"damaged database", "error", Fault::DamagedDatabase, ""},
      {"wrong master key", "error", Fault::WrongMasterKey, "the master key does not open the secrets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + c.level);
    fsutil::testing::TempDir tmp{"vyr-fatal"};
    const fs::path dir = tmp.path() / "data";
    json extra{{"log_level", c.level}, {"reconcile_interval_seconds", 0}};
    // A regular file as a parent directory: the database cannot be opened.
    if (c.fault == Fault::UnopenableDatabase) extra["database_path"] = (dir / "config.json" / "vyr.db").string();
    WriteConfig(dir, extra);
    auto env = ServiceEnvironment();
    env["VYR_PORT"] = c.fault == Fault::PortInUse ? std::to_string(taken.port) : "0";
    if (c.fault == Fault::DamagedDatabase) {
      std::ofstream(dir / "vyr.db") << std::string(8192, 'x');
    }
    if (c.fault == Fault::WrongMasterKey) {
      // One sealed value under the installation's own key, then another key. Debug mode logs
      // the listening line that the quiet level of the case would leave out.
      Process first(VYR_EXECUTABLE, {"-data", dir.string(), "-debug"}, env);
      ASSERT_GT(ListeningPort(first, 60s), 0) << first.out() << first.err();
      first.signal(SIGTERM);
      ASSERT_EQ(first.wait(60s), 0);
      const std::string sql = "sqlite3 '" + (dir / "vyr.db").string() +
                              "' \"UPDATE users SET totp_secret = 'c2VhbGVk' WHERE username = 'admin'\"";
      ASSERT_EQ(std::system(sql.c_str()), 0);
      env["VYR_SECRET_KEY"] = std::string(43, 'A') + "=";
    }
    Process p(VYR_EXECUTABLE, {"-data", dir.string()}, env);
    EXPECT_EQ(p.wait(60s), 1) << p.out() << p.err();
    const std::string out = p.out();
    // Nothing else is written at info under these levels: the one INFO record is the failure.
    EXPECT_EQ(Count(out, "level=INFO msg="), 1u) << out;
    const std::size_t at = out.find("level=INFO msg=");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string info = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(info.find("level=INFO msg=\"" + c.message), std::string::npos) << out;
    // The same text once more at ERROR on standard error.
    const std::string error = ErrorRecord(p.err(), c.message);
    EXPECT_EQ(error.substr(error.find(" msg=")), info.substr(info.find(" msg="))) << error;
  }
}

// Under systemd standard error is the journal's stream (JOURNAL_STREAM names it): the record
// carries the journal's prefix for priority err, which the journal takes off the line.
TEST(FatalStartUpFailure, CarriesThePriorityPrefixOnTheJournalStream) {
  TakenPort taken;
  fsutil::testing::TempDir tmp{"vyr-fatal"};
  const fs::path dir = tmp.path() / "data";
  WriteConfig(dir, {{"reconcile_interval_seconds", 0}, {"port", taken.port}});
  // The shell names its standard error, the stream vyr inherits, as systemd would.
  const std::string script = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" -data \"$1\"";
  Process p("/bin/sh", {"-c", script, VYR_EXECUTABLE, dir.string()}, ServiceEnvironment());
  EXPECT_EQ(p.wait(60s), 1) << p.out() << p.err();
  const std::string err = p.err();
  EXPECT_EQ(err.rfind("<3>time=", 0), 0u) << err;
  EXPECT_NE(err.find(" level=ERROR msg=\"listen tcp 127.0.0.1:" + std::to_string(taken.port)), std::string::npos)
      << err;
  // Standard output is not the journal's stream there: no prefix on the INFO record.
  EXPECT_EQ(p.out().find("<3>"), std::string::npos) << p.out();
}

// ---- a running service with a mail receiver ----

class Running : public ::testing::Test {
 protected:
  void start(int reconcileSeconds, json extra = json::object()) {
    extra["port"] = 0;
    extra["reconcile_interval_seconds"] = reconcileSeconds;
    WriteConfig(dir_, extra);
    proc_ = std::make_unique<Process>(VYR_EXECUTABLE, std::vector<std::string>{"-data", dir_.string()},
                                      ServiceEnvironment());
    port_ = ListeningPort(*proc_, 60s);
    ASSERT_GT(port_, 0) << proc_->out() << proc_->err();
    HTTPReply r = HTTPCall("POST", url("/api/v1/auth/login"),
                           json{{"username", "admin"}, {"password", kAdminPassword}}.dump(),
                           {{"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = json::parse(r.body).value("token", "");
  }
  void TearDown() override {
    if (proc_) {
      proc_->signal(SIGTERM);
      EXPECT_EQ(proc_->wait(30s), 0) << proc_->out();
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::pair<long, json> call(const std::string& method, const std::string& path, const json& body = nullptr) {
    HTTPReply r = HTTPCall(method, url(path), body.is_null() ? "" : body.dump(),
                           {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}});
    json doc = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
    return {r.status, doc};
  }

  // The mail receiver of the alert tests (aiosmtpd), without TLS on loopback.
  void startReceiver() {
    fs::create_directories(mailDir_);
    mailPort_ = FreePort();
    receiver_ = std::make_unique<Process>("/usr/bin/python3",
                                          std::vector<std::string>{std::string(VYR_SOURCE_DIR) +
                                                                       "/internal/core/alert/testdata/smtp_receiver.py",
                                                                   std::to_string(mailPort_), "127.0.0.1", "unused.pem",
                                                                   "unused.pem", kMailUser, kMailPassword,
                                                                   mailDir_.string(), "plain"});
    ASSERT_TRUE(receiver_->waitForOutput("ready", 30s)) << receiver_->err();
  }
  std::size_t mails() {
    std::size_t n = 0;
    while (fs::exists(mailDir_ / ("mail-" + std::to_string(n) + ".json"))) ++n;
    return n;
  }
  json mailSettings(int port, const std::string& password) {
    return {{"smtp_enabled", true},         {"smtp_host", "127.0.0.1"},  {"smtp_port", port},
            {"smtp_user", kMailUser},       {"smtp_password", password}, {"smtp_from", "vyr@example.org"},
            {"smtp_to", "ops@example.org"}, {"webhook_enabled", false},  {"language", "en"}};
  }

  fsutil::testing::TempDir tmp_{"vyr-reliability"};
  const fs::path dir_ = tmp_.path() / "data";
  const fs::path mailDir_ = tmp_.path() / "mail";
  int port_ = 0;
  int mailPort_ = 0;
  std::string token_;
  std::unique_ptr<Process> proc_;
  std::unique_ptr<Process> receiver_;
};

// Each expiry event becomes a mail and a webhook call: a certificate within its threshold is
// told once, not at every pass of the renewer; a restart may tell it once more.
TEST_F(Running, ExpiringCertificateIsToldOnceAcrossPasses) {
  start(0, {{"renew_interval_seconds", 1}});
  const fs::path key = tmp_.path() / "soon.key", cert = tmp_.path() / "soon.pem";
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
      "/CN=soon.example -addext subjectAltName=DNS:soon.example -keyout '" +
      key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto uploaded = call("POST", "/api/v1/certificates/upload",
                       {{"name", "soon"}, {"cert_pem", read(cert)}, {"key_pem", read(key)}});
  ASSERT_EQ(uploaded.first, 201) << uploaded.second;

  auto told = [&] { return call("GET", "/api/v1/events?type=cert_expiry").second.size(); };
  ASSERT_TRUE(Eventually([&] { return told() >= 1; }, 30s)) << proc_->out();
  // Passes once a second: several more come and go without a second event.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(told(), 1u);

  proc_->signal(SIGTERM);
  ASSERT_EQ(proc_->wait(30s), 0);
  proc_.reset();
  start(0, {{"renew_interval_seconds", 1}});
  ASSERT_TRUE(Eventually([&] { return told() >= 2; }, 30s)) << proc_->out();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(told(), 2u);
}

TEST_F(Running, LastingOutageIsOneEventAndOneMail) {
  startReceiver();
  start(1);
  auto saved = call("PUT", "/api/v1/settings/alerts", mailSettings(mailPort_, kMailPassword));
  ASSERT_EQ(saved.first, 200) << saved.second;
  auto site = call("POST", "/api/v1/sites", {{"name", "home"}});
  ASSERT_EQ(site.first, 201) << site.second;
  // A proxy node nobody answers for, on a site without DNS nodes: the site is down.
  auto node = call("POST", "/api/v1/proxy-nodes",
                   {{"site_id", site.second["id"]},
                    {"name", "edge"},
                    {"type", "haproxy"},
                    {"endpoint_url", "http://127.0.0.1:" + std::to_string(FreePort())},
                    {"username", "admin"},
                    {"password", "secret"},
                    {"advertised_ipv4", "192.0.2.10"}});
  ASSERT_EQ(node.first, 201) << node.second;

  auto siteDowns = [&] { return call("GET", "/api/v1/events?type=site_down").second.size(); };
  ASSERT_TRUE(Eventually([&] { return siteDowns() >= 1; }, 60s)) << proc_->out();
  // The alert loop's first pass comes a minute after the start; the outage lasts meanwhile,
  // one reconcile cycle a second.
  ASSERT_TRUE(Eventually([&] { return mails() >= 1; }, 150s)) << proc_->out();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(siteDowns(), 1u);
  EXPECT_EQ(mails(), 1u);
  EXPECT_EQ(Count(proc_->out(), "msg=failover type=site_down"), 1u) << proc_->out();
  std::ifstream in(mailDir_ / "mail-0.json");
  const json mail = json::parse(in);
  EXPECT_NE(mail["data"].get<std::string>().find("Subject: [VYR] "), std::string::npos) << mail;
}

TEST_F(Running, FailedTestAlertIsARefusalThatNamesTheCause) {
  startReceiver();
  start(0);
  // A webhook receiver that answers every call with 500.
  Process webhook("/usr/bin/python3", {"-c",
                                       "import http.server\n"
                                       "class H(http.server.BaseHTTPRequestHandler):\n"
                                       "    def do_POST(self):\n"
                                       "        self.rfile.read(int(self.headers.get('Content-Length', 0)))\n"
                                       "        self.send_response(500)\n"
                                       "        self.send_header('Content-Length', '0')\n"
                                       "        self.end_headers()\n"
                                       "    def log_message(self, *a):\n"
                                       "        pass\n"
                                       "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                                       "print('listening on', s.server_address[1], flush=True)\n"
                                       "s.serve_forever()\n"});
  ASSERT_TRUE(webhook.waitForOutput("listening on ", 30s)) << webhook.err();
  std::string webhookPort = webhook.out().substr(std::string("listening on ").size());
  webhookPort.erase(webhookPort.find('\n'));

  json badWebhook{{"smtp_enabled", false},
                  {"webhook_enabled", true},
                  {"webhook_url", "http://127.0.0.1:" + webhookPort + "/hook"},
                  {"webhook_token", "hook-token-77"}};
  struct Case {
    const char* what;
    json settings;
    const char* key;
    const char* detail;  // part of the cause the answer names
    const char* channel;
  } cases[] = {
      {"mail server refuses the login", mailSettings(mailPort_, "wrong-password-3"), "errors.alert.smtp_failed", "535",
       "smtp"},
      {"no mail server listens", mailSettings(FreePort(), "wrong-password-3"), "errors.alert.smtp_failed",
       "connection refused", "smtp"},
      {"webhook answers 500", badWebhook, "errors.alert.webhook_failed", "HTTP 500", "webhook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved = call("PUT", "/api/v1/settings/alerts", c.settings);
    ASSERT_EQ(saved.first, 200) << saved.second;
    const std::size_t logFrom = proc_->outSize();
    auto [status, body] = call("POST", "/api/v1/settings/alerts/test");
    EXPECT_EQ(status, 422) << body;
    EXPECT_EQ(At(body, "/message/key"), c.key) << body;
    const std::string detail = At(body, "/message/params/detail");
    EXPECT_NE(detail.find(c.detail), std::string::npos) << body;
    EXPECT_NE(At(body, "/error").find(c.detail), std::string::npos) << body;
    // Credentials are never part of the answer.
    EXPECT_EQ(body.dump().find("wrong-password-3"), std::string::npos) << body;
    EXPECT_EQ(body.dump().find("hook-token-77"), std::string::npos) << body;
    EXPECT_TRUE(Eventually(
        [&] {
          return proc_->outSince(logFrom).find("level=WARN msg=\"test alert failed\" channel=" +
                                               std::string(c.channel) + " error=") != std::string::npos;
        },
        10s))
        << proc_->outSince(logFrom);
    // Nothing is stored by the refusal: no event, the settings as saved.
    EXPECT_TRUE(call("GET", "/api/v1/events").second.empty());
    EXPECT_EQ(call("GET", "/api/v1/settings/alerts").second, saved.second);
  }
  EXPECT_EQ(mails(), 0u);

  // The test mail that gets through is no refusal.
  ASSERT_EQ(call("PUT", "/api/v1/settings/alerts", mailSettings(mailPort_, kMailPassword)).first, 200);
  EXPECT_EQ(call("POST", "/api/v1/settings/alerts/test").first, 204);
  EXPECT_EQ(mails(), 1u);
}

TEST_F(Running, HostCreatedWithHTTP2OffKeepsIt) {
  start(0);
  auto site = call("POST", "/api/v1/sites", {{"name", "home"}});
  ASSERT_EQ(site.first, 201) << site.second;
  const json sites = json::array({site.second["id"]});
  struct Case {
    const char* what;
    json body;
    long status;
    const char* key;
    std::size_t hosts;  // stored after the request
  } cases[] = {
      {"http2 off",
       {{"hostname", "app.example.com"},
        {"target_address", "10.0.0.5"},
        {"target_port", 8080},
        {"site_ids", sites},
        {"http2", false}},
       201,
       "",
       1},
      {"same name again",
       {{"hostname", "app.example.com"},
        {"target_address", "10.0.0.6"},
        {"target_port", 8080},
        {"site_ids", sites},
        {"http2", false}},
       422,
       "errors.host.hostname_taken",
       1},
      {"http2 absent",
       {{"hostname", "web.example.com"}, {"target_address", "10.0.0.7"}, {"target_port", 8080}, {"site_ids", sites}},
       201,
       "",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [status, body] = call("POST", "/api/v1/hosts", c.body);
    EXPECT_EQ(status, c.status) << body;
    EXPECT_EQ(At(body, "/message/key"), c.key) << body;
    auto all = call("GET", "/api/v1/hosts").second;
    EXPECT_EQ(all.size(), c.hosts);
  }
  auto all = call("GET", "/api/v1/hosts").second;
  ASSERT_EQ(all.size(), 2u);
  for (const auto& h : all) {
    EXPECT_EQ(h["http2"], h["hostname"] == "web.example.com") << h;
    EXPECT_NE(h["target_address"], "10.0.0.6") << "the refused create stored nothing";
  }
}

}  // namespace
}  // namespace vyr::tests
