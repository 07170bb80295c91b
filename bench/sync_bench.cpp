// The sync view's reads at fleet size, against floors measured in the same run: GET /sync
// against `sqlite3 -json` of the same rows (plain, and gzip-compressed as a browser asks for
// it), the summary against a `GROUP BY state`, the Sites column's per-host states against the
// same floor, from the cache and computed after a change. Served by the real HTTP server from a
// database file; the client counts the bytes and drops them. Peak RSS is the rise of VmHWM
// over the resident size before the request (reset through /proc/self/clear_refs).
//
//   sync_bench [objects...]   (default: 100000 500000 1000000)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/router/server.hpp"
#include "internal/core/services/sync_service.hpp"
#include "internal/json/writer.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace {

using namespace vyr;
namespace repos = storage::repositories;
using Clock = std::chrono::steady_clock;

// Finds the first line of /proc/self/status that starts with `field` and parses the number after
// it. `field` must carry its colon, as in "VmRSS:", so that atol starts at the padding, skips it
// and stops at the unit: "VmRSS:   5120 kB" gives 5120. A field that is not there gives 0.
long StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

// Writing 5 makes the kernel set VmHWM back to the current resident size. The temporary stream is
// flushed and closed at the end of the statement, so the reset has happened when the function
// returns.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// What one request cost. `bytes` counts everything received, status line and headers included.
// `peakKB` is for the whole process, in which server and client both run.
struct Fetched {
  double seconds = 0;
  std::size_t bytes = 0;
  long peakKB = 0;
};

// GET `path` on a fresh connection, counting the bytes until the server closes.
Fetched Fetch(std::uint16_t port, const std::string& path, const std::string& headers = "") {
  Fetched f;
  ResetPeak();
  // Read after the reset, so that the peak and this baseline start from about the same resident
  // size.
  const long before = StatusKB("VmRSS:");
  auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // `headers` is pasted in just before the blank line that ends the request, so each header passed
  // must end in \r\n. Connection: close makes the server end the connection, which is what ends
  // the read loop below.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) std::abort();
  // Static, so the 64 KiB are reused by each call and the body is never held by the client, which
  // would add to the peak being measured.
  static char buf[1 << 16];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    f.bytes += static_cast<std::size_t>(n);
  }
  ::close(fd);
  f.seconds = Seconds(start);
  f.peakKB = StatusKB("VmHWM:") - before;
  return f;
}

// Runs `cmd` through the shell and drains its output. The time runs from before the launch until
// pclose has waited for the exit, so a floor includes starting the process.
double Command(const std::string& cmd, std::size_t* bytes = nullptr) {
  auto start = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  static char buf[1 << 16];
  std::size_t n = 0, total = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) total += n;
  ::pclose(p);
  if (bytes) *bytes = total;
  return Seconds(start);
}

// Sorts the runs by `seconds` and returns the middle one whole, so its bytes and peak belong to
// the same run as its time. Three runs give index 1, five give index 2. `runs` must be at least 1.
template <typename F>
auto Median(int runs, F f) {
  std::vector<decltype(f())> all;
  all.reserve(runs);
  for (int i = 0; i < runs; ++i) all.push_back(f());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.seconds < b.seconds; });
  return all[all.size() / 2];
}

// A floor's result. `seconds` has to keep this name because Median sorts by it.
struct Timed {
  double seconds;
  std::size_t bytes;
};

// `objects` rows over 20 proxy nodes and 2 DNS nodes, about one in a hundred an IP group with
// auth tokens, most synced; hosts of 5 proxy objects per node and 2 DNS records.
void Fill(storage::Database& db, std::size_t objects) {
  // The last recursion counts i from 0 to objects - 1, one row each. Rows with i % 52 of 50 or 51
  // go to DNS nodes 1 and 2, the others to proxy node i % 20 + 1: i = 107 is an IP group on node
  // 8. In the state CASE the first match wins, so i = 0 is FAILED although 89 and 1009 divide it
  // too. Each run of 104 rows shares a source_id: 0 to 103 have 1, 104 starts 2.
  std::string sql = R"(
INSERT INTO sites (created_at, updated_at, name, failover_mode) VALUES
  ('2026-12-16 10:00:00+00:00', '2026-12-16 10:00:00+00:00', 'Berlin', 'active_active'),
  ('2026-12-16 10:00:00+00:00', '2026-12-16 10:00:00+00:00', 'Hamburg', 'active_active');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)
INSERT INTO proxy_nodes (created_at, updated_at, site_id, name, type, endpoint_url, credentials)
  SELECT '2026-12-16 10:00:00+00:00', '2026-12-16 10:00:00+00:00', 1 + i % 2, 'edge-' || i, 'haproxy', 'http://x', '' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2)
INSERT INTO dns_nodes (created_at, updated_at, site_id, name, type, endpoint_url, credentials)
  SELECT '2026-12-16 10:00:00+00:00', '2026-12-16 10:00:00+00:00', i, 'resolver-' || i, 'adguard_home', 'http://x', '' FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < )" +
                    std::to_string(objects - 1) + R"()
INSERT INTO managed_objects (created_at, updated_at, node_kind, node_id, kind, key, payload, remote_id, state,
  deleting, adopted, attempts, last_error, last_synced_at, source_kind, source_id)
SELECT '2026-12-16 10:00:00.123+00:00', '2026-12-16 10:00:00.123+00:00',
  CASE WHEN i % 52 >= 50 THEN 'dns' ELSE 'proxy' END,
  CASE WHEN i % 52 >= 50 THEN i % 52 - 49 ELSE i % 20 + 1 END,
  CASE WHEN i % 52 >= 50 THEN 'record' WHEN i % 100 = 7 THEN 'ipgroup' ELSE
    CASE (i / 20) % 5 WHEN 0 THEN 'backend' WHEN 1 THEN 'route' WHEN 2 THEN 'ratelimit' WHEN 3 THEN 'cert' ELSE 'bind' END END,
  'host' || i || '.example.com',
  CASE WHEN i % 100 = 7 THEN '{"name":"office' || i || '","cidrs":["10.0.0.0/8"],"auth_tokens":["office:YWxpY2U6czNjcmV0"]}'
  ELSE '{"name":"vyr_host_h' || i || '_example_com","balance":"roundrobin","check_http":true,"check_uri":"/","server":[{"name":"target","address":"10.0.0.1","port":80,"weight":100,"check":true}],"protocol":"http","tls_mode":"","header":[{"direction":"request","name":"X-Forwarded-Proto","value":"https"},{"direction":"response","name":"Content-Security-Policy","value":"default-src ''self''"}],"timeout_connect_ms":5000,"timeout_server_ms":30000,"timeout_queue_ms":0,"timeout_http_request_ms":0,"timeout_keep_alive_ms":0,"timeout_tunnel_ms":0,"retries":3,"redispatch":true,"http_reuse":"safe","compression":false,"cookie_name":"","check_interval_ms":2000,"check_fall":3,"check_rise":2,"hash_consistent":false}' END,
  'vyr_' || i,
  CASE WHEN i % 97 = 0 THEN 'FAILED' WHEN i % 89 = 0 THEN 'PENDING' WHEN i % 1009 = 0 THEN 'DRIFT' ELSE 'SYNCED' END,
  0, 0, 0, '', '2026-12-16 10:00:00.123+00:00', 'proxy_host', i / 104 + 1
FROM n;
)";
  if (!db.Exec(sql).ok()) std::abort();
}

}  // namespace

// For each size, builds a database, times the sqlite3 floors on it, then fetches each path from a
// server in this process and prints one table row per request.
int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {100000, 500000, 1000000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
  }
  std::printf("| objects | request | time s | floor s | ratio | bytes | floor bytes | peak RSS above idle MiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (std::size_t n : sizes) {
    // The process id keeps two runs at the same time apart. The directory is removed at the end of
    // each round, so the next size starts from an empty one.
    auto dir = std::filesystem::temp_directory_path() / ("vyr-sync-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "vyr.db").string();
    {
      // Filled through a connection of its own, closed at the end of this block. The checkpoint
      // moves the write-ahead log into the main file and empties it, so the reads below don't have
      // to go through a log of the whole fill.
      auto db = storage::testing::OpenMigrated(path);
      Fill(db, n);
      if (!db.Exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) std::abort();
    }
    auto db = storage::testing::OpenMigrated(path);
    auto objects = repos::NewManagedObjectRepository(db);
    auto proxies = repos::NewProxyNodeRepository(db);
    auto dns = repos::NewDNSNodeRepository(db);
    auto sites = repos::NewSiteRepository(db);
    auto sync = std::make_shared<core::services::SyncService>(*objects, *proxies, *dns, *sites);
    api::ServerOptions o;
    o.threads = 4;
    api::Server server(
        [sync](api::Request& r) {
          api::Response resp;
          resp.set("Content-Type", "application/json");
          if (r.path == "/sync") {
            // Fetched before the stream is set up and moved into its closure, since the body is
            // written after this handler has returned. The closure also holds `sync` by shared
            // pointer for the same reason.
            auto names = sync->Names();
            resp.stream = [sync, names = std::move(*names)](const api::Response::BodyWriter& write) {
              return sync->WriteList({}, names, write).ok();
            };
          } else if (r.path == "/sync/summary") {
            resp.body = core::services::ToJSON(*sync->Summary());
          } else {
            // Any other path ends here; the benchmark asks for /sync/hosts. Unlike the list, this
            // body is built whole in memory before it is sent.
            json::Writer w;
            w.beginArray();
            for (const auto& s : *sync->HostSites()) core::services::WriteJSON(w, s);
            w.endArray();
            resp.body = w.take();
          }
          return resp;
        },
        o);
    // Port 0 lets the system pick a free port, which server.Port() then reports.
    if (!server.Start("127.0.0.1", 0).ok()) std::abort();

    // Single quotes keep the shell from splitting the path.
    const std::string q = "'" + path + "'";
    const std::string columns =
        "id, created_at, updated_at, node_kind, node_id, kind, key, payload, remote_id, state, deleting, adopted, "
        "attempts, last_error, last_synced_at, source_kind, source_id";
    auto floorList = Median(3, [&] {
      std::size_t bytes = 0;
      double s = Command("sqlite3 -json " + q + " \"SELECT " + columns +
                             " FROM managed_objects ORDER BY state, node_kind, node_id, kind, key\"",
                         &bytes);
      return Timed{s, bytes};
    });
    // No byte count is taken here, so rows measured against this floor show 0 floor bytes.
    auto floorCount = Median(5, [&] {
      return Timed{Command("sqlite3 " + q + " \"SELECT state, count(*) FROM managed_objects GROUP BY state\""), 0};
    });
    // A ratio above 1 means slower than the floor: 0.6 s against 0.3 s prints 2.00. The peak is
    // turned from KiB to MiB, so 51200 prints 50.0.
    auto row = [&](const char* what, const Fetched& f, const Timed& floor) {
      std::printf("| %zu | %s | %.3f | %.3f | %.2f | %zu | %zu | %.1f |\n", n, what, f.seconds, floor.seconds,
                  f.seconds / floor.seconds, f.bytes, floor.bytes, static_cast<double>(f.peakKB) / 1024.0);
      // Shows each row as soon as it is measured, even when the output goes to a pipe or a file.
      std::fflush(stdout);
    };
    row("GET /sync", Median(3, [&] { return Fetch(server.Port(), "/sync"); }), floorList);
    row("GET /sync/summary", Median(5, [&] { return Fetch(server.Port(), "/sync/summary"); }), floorCount);
    // Should the first of the five have to compute its answer, the median still comes from the
    // later ones.
    row("GET /sync/hosts (cached)", Median(5, [&] { return Fetch(server.Port(), "/sync/hosts"); }), floorCount);
    // A changed object makes the next answer computed afresh.
    row("GET /sync/hosts (computed)",
        Median(3,
               [&] {
                 // Done before each fetch, so that no run can reuse the previous run's answer. The
                 // write is outside the clock, which Fetch starts itself.
                 if (!objects->SetState(1, "SYNCED", "").ok()) std::abort();
                 return Fetch(server.Port(), "/sync/hosts");
               }),
        floorCount);
    // The bytes are counted as received, without unpacking, while the floor's bytes are those of
    // the plain JSON.
    row("GET /sync, gzip", Median(3, [&] { return Fetch(server.Port(), "/sync", "Accept-Encoding: gzip\r\n"); }),
        floorList);
    // The server stops before its database file is removed. `db` is still open at that point,
    // which Linux allows: the file's data stays until the last handle closes.
    server.Shutdown();
    std::filesystem::remove_all(dir);
  }
  return 0;
}
