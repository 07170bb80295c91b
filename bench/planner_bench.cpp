// Planning cost at scale. Seeds H hosts over N proxy nodes (+4 DNS nodes; one alias per host,
// 30% of hosts on pools, 2 error profiles, 20 IP groups) in a database file and measures a
// cold plan, a steady re-plan, a re-plan after one host changed, one pool shared by K hosts
// with 10 path rules each, and two floors: one SELECT of every managed-object row, and the bare
// SQLite insert of the rows a cold plan writes (InsertFloor: the same rows, schema, statements,
// batches and transactions, bound straight from memory, no planning).
//
// PlanHostEdit/<hosts>/<proxyNodes> times one host edit as the host service makes it (read,
// repository update, PlanHosts of that host) on a fleet in one site (+1 DNS node), after a
// first complete plan; HostEditFloor/<proxyNodes> is the same edit on a fleet of that one host
// with the same nodes. Both count rows written and statements per edit. Each shape is seeded
// once (10000 x 20 writes 1.2M rows first); the two take about two minutes alone:
//
//   planner_bench --benchmark_counters_tabular=true
//   planner_bench --benchmark_counters_tabular=true --benchmark_filter='PlanHostEdit|HostEditFloor'
//
// PlanResidentMemory/<hosts>/<proxyNodes> reads the resident memory over 30 complete plans of
// that fleet asked for from eight request threads in turn (several minutes at 10000 x 20):
//
//   planner_bench --benchmark_counters_tabular=true --benchmark_filter=PlanResidentMemory

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/reconcile/planner_test_support.hpp"
#include "internal/storage/connection.hpp"
#include "internal/storage/query.hpp"
#include "internal/storage/records.hpp"

namespace {

using vyr::core::reconcile::StatePlanner;
using vyr::core::reconcile::testing::World;
namespace domain = vyr::core::domain;

// Counts statements and rows written on every connection of the database.
struct Meter {
  std::int64_t statements = 0;

  static int OnTrace(unsigned, void* self, void*, void*) {
    static_cast<Meter*>(self)->statements++;
    return 0;
  }
  void attach(const vyr::storage::Database& db) {
    for (auto& c : db.impl().all) sqlite3_trace_v2(c->db, SQLITE_TRACE_STMT, &Meter::OnTrace, this);
  }
  static std::int64_t rowsWritten(const vyr::storage::Database& db) {
    std::int64_t n = 0;
    for (auto& c : db.impl().all) n += sqlite3_total_changes64(c->db);
    return n;
  }
};

void Check(const vyr::errs::Error& err) {
  if (!err.ok()) {
    std::fprintf(stderr, "planner_bench: %s\n", err.text().c_str());
    std::abort();
  }
}

struct Bench {
  vyr::storage::testing::TempDir dir;
  std::unique_ptr<World> world;
  std::unique_ptr<StatePlanner> planner;
  Meter meter;
  std::vector<domain::ProxyHost> hosts;

  Bench() : world(std::make_unique<World>(dir.file("bench.db"))) {}

  void finishSetup() {
    planner = std::make_unique<StatePlanner>(world->deps());
    meter.attach(world->db);
  }
  void plan() { Check(planner->Plan()); }
  void markAllSynced() { Check(world->db.Exec("UPDATE managed_objects SET state = 'SYNCED'")); }
};

// The records hosts refer to: 2 error profiles, 20 IP groups with one user each, and one pool
// of 3 members per 10 hosts on pools (30% of H).
struct Catalogue {
  domain::ErrorProfile custom;
  std::vector<domain::IPGroup> groups;
  std::vector<domain::BackendPool> pools;
};

Catalogue SeedCatalogue(World& w, int H) {
  Catalogue c;
  w.errorProfile("standard", true, {{"not_found", "<h1>Not here</h1>"}});
  c.custom = w.errorProfile("custom", false, {{"not_found", "<h1>Elsewhere</h1>"}});
  c.groups.reserve(20);
  for (int g = 0; g < 20; ++g)
    c.groups.push_back(w.ipGroup("group-" + std::to_string(g), R"(["10.)" + std::to_string(g) + R"(.0.0/16"])",
                                 g % 2 ? "and" : "ip_only", {{"user" + std::to_string(g), "password"}}));
  const int poolCount = std::max(1, (H * 3 / 10) / 10);
  for (int p = 0; p < poolCount; ++p) {
    std::vector<domain::BackendPoolMember> members;
    for (int m = 0; m < 3; ++m) {
      domain::BackendPoolMember mem;
      mem.Name = "m" + std::to_string(m);
      mem.Address = "10.1." + std::to_string(p % 250) + "." + std::to_string(m + 1);
      mem.Port = 8080;
      mem.Weight = 100;
      members.push_back(mem);
    }
    c.pools.push_back(w.pool("pool-" + std::to_string(p), members));
  }
  return c;
}

// Host i of a fleet: one alias, a response header; hosts with i % 10 < 3 on a pool, every
// other one on the custom error profile, every 4th behind an IP group, every 5th with two path
// rules, every 3rd forcing HTTPS, every 7th rate-limited. `more` edits it last.
domain::ProxyHost SeedHost(World& w, const Catalogue& c, int i,
                           const std::function<void(domain::ProxyHost&)>& more = nullptr) {
  return w.host("host-" + std::to_string(i) + ".example.com", [&](domain::ProxyHost& h) {
    h.SetAliasList(std::vector<std::string>{"www.host-" + std::to_string(i) + ".example.com"});
    if (i % 10 < 3) h.PoolID = c.pools[(i / 10) % c.pools.size()].ID;
    if (i % 2) h.ErrorProfileID = c.custom.ID;
    if (i % 4 == 0) h.IPGroupID = c.groups[i % c.groups.size()].ID;
    if (i % 5 == 0)
      h.SetPathList(std::vector<domain::PathRule>{
          {"prefix", "/admin", "restrict", 0, c.groups[(i / 5) % c.groups.size()].ID, ""},
          {"exact", "/old", "redirect", 301, std::nullopt, "https://new.example.com/"}});
    h.ForceHTTPS = i % 3 == 0;
    h.RateLimitPer10s = i % 7 == 0 ? 100 : 0;
    h.SetHeaderList(std::vector<domain::HostHeader>{{"response", "X-Served-By", "vyr"}});
    if (more) more(h);
  });
}

// H hosts over N proxy nodes in two sites (+4 DNS nodes).
std::unique_ptr<Bench> Seed(int H, int N) {
  auto b = std::make_unique<Bench>();
  World& w = *b->world;
  Check(w.db.Transaction([&]() -> vyr::errs::Error {
    auto s1 = w.site("site-1");
    auto s2 = w.site("site-2", "active_passive");
    for (int i = 0; i < N; ++i) {
      const auto& s = i % 2 ? s2 : s1;
      w.proxy("proxy-" + std::to_string(i), s.ID, "192.0.2." + std::to_string(i + 1),
              "2001:db8::" + std::to_string(i + 1));
    }
    for (int i = 0; i < 4; ++i) w.dns("dns-" + std::to_string(i), (i % 2 ? s2 : s1).ID);
    const Catalogue c = SeedCatalogue(w, H);
    for (int i = 0; i < H; ++i) b->hosts.push_back(SeedHost(w, c, i));
    return {};
  }));
  b->finishSetup();
  return b;
}

// The hosts numbered `hostIndexes` over N proxy nodes and one DNS node, all in one site: the
// fleet a single host edit is measured on (every index) and its floor (one index).
std::unique_ptr<Bench> SeedOneSite(const std::vector<int>& hostIndexes, int H, int N) {
  auto b = std::make_unique<Bench>();
  World& w = *b->world;
  Check(w.db.Transaction([&]() -> vyr::errs::Error {
    auto site = w.site("site-1");
    for (int i = 0; i < N; ++i)
      w.proxy("proxy-" + std::to_string(i), site.ID, "192.0.2." + std::to_string(i + 1),
              "2001:db8::" + std::to_string(i + 1));
    w.dns("dns-0", site.ID);
    const Catalogue c = SeedCatalogue(w, H);
    for (int i : hostIndexes) b->hosts.push_back(SeedHost(w, c, i));
    return {};
  }));
  b->finishSetup();
  return b;
}

std::unique_ptr<Bench> SeedSharedPool(int K) {
  auto b = std::make_unique<Bench>();
  World& w = *b->world;
  Check(w.db.Transaction([&]() -> vyr::errs::Error {
    auto s = w.site("site-1");
    for (int i = 0; i < 2; ++i) w.proxy("proxy-" + std::to_string(i), s.ID, "192.0.2." + std::to_string(i + 1));
    w.errorProfile("standard", true);
    auto group = w.ipGroup("office", R"(["10.0.0.0/8"])");
    domain::BackendPoolMember m;
    m.Name = "m";
    m.Address = "10.0.0.1";
    m.Port = 80;
    auto pool = w.pool("shared", {m});
    for (int i = 0; i < K; ++i) {
      w.host("shared-" + std::to_string(i) + ".example.com", [&](domain::ProxyHost& h) {
        h.PoolID = pool.ID;
        std::vector<domain::PathRule> rules;
        rules.reserve(10);
        for (int r = 0; r < 10; ++r)
          rules.push_back({"prefix", "/p" + std::to_string(r), r % 2 ? "deny" : "restrict", r % 2 ? 403 : 0,
                           r % 2 ? std::nullopt : std::optional<std::uint64_t>(group.ID), ""});
        h.SetPathList(rules);
      });
    }
    return {};
  }));
  b->finishSetup();
  return b;
}

Bench& Fleet(int H, int N) {
  static std::map<std::pair<int, int>, std::unique_ptr<Bench>> cache;
  auto& slot = cache[{H, N}];
  if (!slot) slot = Seed(H, N);
  return *slot;
}

// Runs `body` once per iteration and reports per-iteration rows written and statements.
template <typename Body, typename Prepare>
void Measure(benchmark::State& state, Bench& b, Prepare prepare, Body body) {
  std::int64_t rows = 0, statements = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    const std::int64_t rows0 = Meter::rowsWritten(b.world->db);
    const std::int64_t st0 = b.meter.statements;
    state.ResumeTiming();
    body();
    state.PauseTiming();
    rows += Meter::rowsWritten(b.world->db) - rows0;
    statements += b.meter.statements - st0;
    state.ResumeTiming();
  }
  state.counters["rows_written"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kAvgIterations);
  state.counters["statements"] = benchmark::Counter(static_cast<double>(statements),
                                                    benchmark::Counter::kAvgIterations);
}

void PlanCold(benchmark::State& state) {
  Bench& b = Fleet(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Measure(
      state, b, [&] { Check(b.world->db.Exec("DELETE FROM managed_objects")); }, [&] { b.plan(); });
}

void PlanSteady(benchmark::State& state) {
  Bench& b = Fleet(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  b.plan();
  b.markAllSynced();
  Measure(
      state, b, [] {}, [&] { b.plan(); });
}

void PlanOneHostChanged(benchmark::State& state) {
  Bench& b = Fleet(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  b.plan();
  b.markAllSynced();
  int turn = 0;
  Measure(
      state, b,
      [&] {
        auto& h = b.hosts[(turn * 7919) % b.hosts.size()];
        h.TargetPort = 9000 + (turn++ % 100);
        std::vector<domain::ProxyHostOverride> overrides = h.Overrides;
        Check(b.world->hosts->Update(h, h.Sites, overrides));
      },
      [&] { b.plan(); });
}

// One host edit as the host service makes it: the stored host read back, its target port
// flipped between 8080 and 8081 (so that its backend's payload changes on every node), the
// repository update, then the planner asked for that host alone. Timed whole.
void EditHost(Bench& b, std::uint64_t id) {
  auto host = b.world->hosts->FindByID(id);
  Check(host.error());
  host->TargetPort = host->TargetPort == 8080 ? 8081 : 8080;
  std::vector<domain::ProxyHostOverride> overrides = host->Overrides;
  Check(b.world->hosts->Update(*host, host->Sites, overrides));
  Check(b.planner->PlanHosts({id}));
}

// Edits of the hosts in `ids` in turn, after a first complete plan that the reconciler applied.
void MeasureEdits(benchmark::State& state, Bench& b, const std::vector<std::uint64_t>& ids) {
  b.plan();
  b.markAllSynced();
  std::size_t turn = 0;
  // The complete plan's memory is built beside it; the first edit after it waits for the
  // build, which is not what an edit costs.
  EditHost(b, ids[turn++ % ids.size()]);
  Measure(
      state, b, [] {}, [&] { EditHost(b, ids[(turn++ * 7919) % ids.size()]); });
}

// The one-site fleet of PlanHostEdit, kept for the benchmarks of one shape only: a 10000 x 20
// fleet holds 1.2M rows, and the shapes come one after the other.
Bench& EditFleet(int H, int N) {
  static std::pair<int, int> shape;
  static std::unique_ptr<Bench> fleet;
  if (!fleet || shape != std::pair{H, N}) {
    fleet.reset();
    std::vector<int> all(static_cast<std::size_t>(H));
    for (int i = 0; i < H; ++i) all[static_cast<std::size_t>(i)] = i;
    fleet = SeedOneSite(all, H, N);
    shape = {H, N};
  }
  return *fleet;
}

// The host index of every edit: hosts with a target of their own (i % 10 >= 3) and no rate
// limit, whose port reaches the payload; HostEditFloor's one host is the first of them.
constexpr bool EditedShape(int i) { return i % 10 >= 3 && i % 7 != 0; }
constexpr int kFloorHost = 3;
static_assert(EditedShape(kFloorHost));

void PlanHostEdit(benchmark::State& state) {
  Bench& b = EditFleet(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < b.hosts.size(); ++i)
    if (EditedShape(static_cast<int>(i))) ids.push_back(b.hosts[i].ID);
  MeasureEdits(state, b, ids);
}

// The same edit on a fleet of that one host with the same nodes: what computing and storing
// one host's objects on every node costs.
void HostEditFloor(benchmark::State& state) {
  static std::map<int, std::unique_ptr<Bench>> cache;
  const int N = static_cast<int>(state.range(0));
  auto& slot = cache[N];
  if (!slot) slot = SeedOneSite({kFloorHost}, 1, N);
  MeasureEdits(state, *slot, {slot->hosts.front().ID});
}

// PlanHostEdit beside 20,000 rows waiting for their removal from nodes that fail to answer
// (deleting, FAILED after a few attempts): the same edits must cost what they cost without
// them (compare with PlanHostEdit of the same shape, measured in the same run).
void PlanHostEditBesideRemovals(benchmark::State& state) {
  Bench& b = EditFleet(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const int nodes = static_cast<int>(state.range(1));
  Check(b.world->db.Transaction([&]() -> vyr::errs::Error {
    for (int i = 0; i < 20000; ++i) {
      vyr::storage::Query q(b.world->db,
                            "INSERT INTO managed_objects (created_at, updated_at, node_kind, node_id, kind, key, "
                            "payload, remote_id, state, deleting, adopted, attempts, last_error, source_kind, "
                            "source_id) VALUES ('2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00', 'proxy', ?, "
                            "'route', ?, '{}', '', 'FAILED', 1, 0, 3, 'connection refused', 'proxy_host', ?)");
      q.bindAll(static_cast<std::uint64_t>(1 + i % nodes), "gone-" + std::to_string(i) + ".example.com",
                static_cast<std::uint64_t>(900000 + i / nodes));
      VYR_TRY(q.exec());
    }
    return {};
  }));
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < b.hosts.size(); ++i)
    if (EditedShape(static_cast<int>(i))) ids.push_back(b.hosts[i].ID);
  MeasureEdits(state, b, ids);
  Check(b.world->db.Exec("DELETE FROM managed_objects WHERE source_id >= 900000 AND key LIKE 'gone-%'"));
  state.counters["waiting_removals"] = 20000;
}

void ScanObjects(benchmark::State& state) {
  Bench& b = Fleet(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  b.plan();
  std::int64_t count = 0;
  Measure(
      state, b, [] {},
      [&] {
        vyr::storage::Query q(
            b.world->db, "SELECT id, node_kind, node_id, kind, key, payload, state, deleting FROM managed_objects");
        std::size_t bytes = 0;
        for (;;) {
          auto row = q.next();
          if (!row || !*row) break;
          bytes += q.getText(5).size() + q.getText(4).size();
          ++count;
        }
        benchmark::DoNotOptimize(bytes);
      });
  state.counters["rows"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
}

// The rows of a cold plan as stored, column by column in the insert statement's order, one
// list per node in the order the plan writes them.
struct StoredRows {
  std::vector<std::string> columns;
  struct Value {
    int type = SQLITE_NULL;
    std::int64_t i = 0;
    std::string text;
  };
  std::vector<std::vector<std::vector<Value>>> nodes;  // node → row → column
};

void MustSQLite(sqlite3* db, int rc, int want = SQLITE_OK) {
  if (rc != want) {
    std::fprintf(stderr, "planner_bench: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

StoredRows ReadPlannedRows(sqlite3* db, const std::string& insertSQL) {
  StoredRows out;
  // The column list of `INSERT INTO "t" ("a","b",...) VALUES (...)`.
  const auto open = insertSQL.find('('), close = insertSQL.find(')');
  const std::string list = insertSQL.substr(open + 1, close - open - 1);
  for (std::size_t at = 0; at < list.size();) {
    auto comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    out.columns.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  sqlite3_stmt* st = nullptr;
  MustSQLite(db, sqlite3_prepare_v2(
                     db, ("SELECT node_kind || '/' || node_id, " + list + " FROM managed_objects ORDER BY id").c_str(),
                     -1, &st, nullptr));
  std::string node;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string rowNode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    if (out.nodes.empty() || rowNode != node) out.nodes.emplace_back();
    node = rowNode;
    auto& row = out.nodes.back().emplace_back();
    for (int c = 1; c <= static_cast<int>(out.columns.size()); ++c) {
      StoredRows::Value v;
      v.type = sqlite3_column_type(st, c);
      if (v.type == SQLITE_INTEGER) v.i = sqlite3_column_int64(st, c);
      if (v.type == SQLITE_TEXT)
        v.text.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                      static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
      row.push_back(std::move(v));
    }
  }
  sqlite3_finalize(st);
  return out;
}

// One transaction per node and multi-row inserts of at most 1,024 rows in sizes that halve, as
// the managed-object repository writes a cold plan.
void InsertRows(sqlite3* db, const std::string& insertSQL, const StoredRows& rows) {
  const std::string group = insertSQL.substr(insertSQL.find(" VALUES ") + 8);
  std::map<std::size_t, sqlite3_stmt*> statements;
  auto statementFor = [&](std::size_t n) {
    sqlite3_stmt*& st = statements[n];
    if (st == nullptr) {
      std::string text = insertSQL;
      for (std::size_t i = 1; i < n; ++i) text += ", " + group;
      MustSQLite(db, sqlite3_prepare_v3(db, text.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr));
    }
    return st;
  };
  for (const auto& node : rows.nodes) {
    MustSQLite(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    std::size_t done = 0;
    while (done < node.size()) {
      std::size_t n = 1024;
      while (n > node.size() - done) n /= 2;
      sqlite3_stmt* st = statementFor(n);
      int param = 1;
      for (std::size_t r = done; r < done + n; ++r) {
        for (const auto& v : node[r]) {
          if (v.type == SQLITE_INTEGER) sqlite3_bind_int64(st, param, v.i);
          else if (v.type == SQLITE_TEXT)
            sqlite3_bind_text(st, param, v.text.data(), static_cast<int>(v.text.size()), SQLITE_STATIC);
          else sqlite3_bind_null(st, param);
          ++param;
        }
      }
      MustSQLite(db, sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
      done += n;
    }
    MustSQLite(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  }
  for (auto& [n, st] : statements) sqlite3_finalize(st);
}

void InsertFloor(benchmark::State& state) {
  Bench& b = Fleet(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  b.plan();
  const std::string insertSQL = vyr::storage::SQLFor(domain::ManagedObject::Meta()).insertWithoutID;
  sqlite3* db = b.world->db.impl().all.front()->db;
  const StoredRows rows = ReadPlannedRows(db, insertSQL);
  Measure(
      state, b, [&] { Check(b.world->db.Exec("DELETE FROM managed_objects")); },
      [&] { InsertRows(db, insertSQL, rows); });
}

void SharedPool(benchmark::State& state) {
  static std::map<int, std::unique_ptr<Bench>> cache;
  const int K = static_cast<int>(state.range(0));
  auto& slot = cache[K];
  if (!slot) slot = SeedSharedPool(K);
  Bench& b = *slot;
  b.plan();
  b.markAllSynced();
  Measure(
      state, b, [] {}, [&] { b.plan(); });
}

// ---- writes of records other than hosts ----
//
// RecordWrite/<write>/<hosts>/<proxyNodes> times one write as its service makes it (the
// repository write, then PlanChanges) on a fleet in one site (+1 DNS node) whose every 10th
// host is on one pool ("big", 1,000 hosts at 10,000) and every 100th has a certificate of its
// own, after a first complete plan that the reconciler applied. Its floor, measured in the
// same iteration: the same kind of record write to a record no host uses, and a bare store of
// exactly the rows the planned write changed (each rewritten by id, new ones inserted again
// under another node id), in one transaction. `ratio` is the write over its floor.
//
//   planner_bench --benchmark_counters_tabular=true --benchmark_filter=RecordWrite

enum class RecordWrite {
  PoolMembers,
  PoolRename,
  GroupNetworks,
  GroupRename,
  CertRenewal,
  CertUpload,
  SiteRename,
  NodeAdd
};

struct RecordFleet {
  std::unique_ptr<Bench> b;
  domain::BackendPool big, spare;
  std::vector<domain::IPGroup> groups;
  domain::IPGroup spareGroup;
  domain::Certificate hostCert, spareCert;
  domain::Site site, spareSite;
  int nodes = 0;
  int turn = 0;
};

domain::Certificate BenchCert(const std::string& name, int serial) {
  domain::Certificate c;
  c.Name = name;
  c.Domains = "[]";
  c.Source = "upload";
  c.Status = "active";
  c.SerialNumber = std::to_string(serial);
  c.Fingerprint = "FP-" + c.SerialNumber;
  return c;
}

RecordFleet& RecordFleetOf(int H, int N) {
  static std::pair<int, int> shape;
  static std::unique_ptr<RecordFleet> fleet;
  if (fleet && shape == std::pair{H, N}) return *fleet;
  fleet.reset();
  auto f = std::make_unique<RecordFleet>();
  f->b = std::make_unique<Bench>();
  f->nodes = N;
  World& w = *f->b->world;
  Check(w.db.Transaction([&]() -> vyr::errs::Error {
    f->site = w.site("site-1");
    f->spareSite = w.site("spare");
    for (int i = 0; i < N; ++i)
      w.proxy("proxy-" + std::to_string(i), f->site.ID, "192.0.2." + std::to_string(i + 1),
              "2001:db8::" + std::to_string(i + 1));
    w.dns("dns-0", f->site.ID);
    const Catalogue c = SeedCatalogue(w, H);
    f->groups = c.groups;
    f->spareGroup = w.ipGroup("spare", R"(["192.168.0.0/16"])");
    domain::BackendPoolMember m;
    m.Name = "m0";
    m.Address = "10.9.0.1";
    m.Port = 8080;
    m.Weight = 100;
    f->big = w.pool("big", {m});
    f->spare = w.pool("spare", {m});
    std::vector<domain::Certificate> certs;
    for (int i = 0; i < H / 100; ++i) {
      certs.push_back(BenchCert("cert-" + std::to_string(i), i));
      Check(w.certificates->Create(certs.back()));
    }
    f->spareCert = BenchCert("spare-cert", 999999);
    Check(w.certificates->Create(f->spareCert));
    for (int i = 0; i < H; ++i)
      f->b->hosts.push_back(SeedHost(w, c, i, [&](domain::ProxyHost& h) {
        if (i % 10 == 9) {
          h.PoolID = f->big.ID;
          h.TargetAddress.clear();
          h.TargetPort = 0;
          h.SetHeaderList(std::vector<domain::HostHeader>{});
        }
        if (i % 100 == 50) h.CertificateID = certs[static_cast<std::size_t>(i / 100)].ID;
      }));
    f->hostCert = certs.front();
    return {};
  }));
  f->b->finishSetup();
  f->b->plan();
  f->b->markAllSynced();
  // The first run after a complete one waits for the memory being built beside it.
  Check(f->b->planner->PlanChanges());
  shape = {H, N};
  fleet = std::move(f);
  return *fleet;
}

void RenameSite(RecordFleet& f, bool spare, int turn) {
  auto s = f.b->world->sites->FindByID((spare ? f.spareSite : f.site).ID);
  Check(s.error());
  s->Name = (spare ? "spare-" : "site-") + std::to_string(turn);
  Check(f.b->world->sites->Update(*s));
}

// The record write itself; `spare`: the same kind of write to a record no host uses.
void WriteRecord(RecordFleet& f, RecordWrite what, bool spare) {
  World& w = *f.b->world;
  const int t = ++f.turn;
  switch (what) {
    case RecordWrite::PoolMembers:
    case RecordWrite::PoolRename: {
      auto p = w.pools->FindByID((spare ? f.spare : f.big).ID);
      Check(p.error());
      if (what == RecordWrite::PoolMembers) p->Members.front().Maintenance = !p->Members.front().Maintenance;
      else p->Name = (spare ? "spare-" : "big-") + std::to_string(t);
      for (auto& m : p->Members) m.ID = 0;
      Check(w.pools->Update(*p));
      break;
    }
    case RecordWrite::GroupNetworks:
    case RecordWrite::GroupRename: {
      auto g = w.ipGroups->FindByID((spare ? f.spareGroup : f.groups[3]).ID);
      Check(g.error());
      if (what == RecordWrite::GroupNetworks) g->CIDRs = R"(["10.)" + std::to_string(100 + t % 100) + R"(.0.0/16"])";
      else g->Name = (spare ? "spare-" : "group-3-") + std::to_string(t);
      Check(w.ipGroups->Update(*g));
      break;
    }
    case RecordWrite::CertRenewal: {
      auto c = w.certificates->FindByID((spare ? f.spareCert : f.hostCert).ID);
      Check(c.error());
      c->SerialNumber = std::to_string(1000 + t);
      c->Fingerprint = "FP-" + c->SerialNumber;
      Check(w.certificates->Update(*c));
      break;
    }
    case RecordWrite::CertUpload: {
      auto c = BenchCert((spare ? "spare-upload-" : "upload-") + std::to_string(t), 2000 + t);
      Check(w.certificates->Create(c));
      break;
    }
    case RecordWrite::SiteRename: RenameSite(f, spare, t); break;
    case RecordWrite::NodeAdd: {
      // Every host applies to every site, so the floor writes one site row instead of a node.
      if (spare) {
        RenameSite(f, spare, t);
        break;
      }
      const int n = f.nodes++;
      w.proxy("proxy-" + std::to_string(n), f.site.ID, "198.51.100." + std::to_string(n % 250 + 1));
      break;
    }
  }
}

// The rows written since `since`: their ids, and for rows of `newNode` all columns as stored.
struct ChangedRows {
  std::vector<std::pair<std::uint64_t, std::string>> updated;  // id, payload
  StoredRows inserted;
};

ChangedRows RowsSince(sqlite3* db, const std::string& since, const std::string& insertSQL, std::uint64_t firstNewID) {
  ChangedRows out;
  sqlite3_stmt* st = nullptr;
  MustSQLite(db, sqlite3_prepare_v2(db, "SELECT id, payload FROM managed_objects WHERE updated_at >= ? AND id < ?", -1,
                                    &st, nullptr));
  sqlite3_bind_text(st, 1, since.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(firstNewID));
  while (sqlite3_step(st) == SQLITE_ROW)
    out.updated.emplace_back(static_cast<std::uint64_t>(sqlite3_column_int64(st, 0)),
                             std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(st, 1))));
  sqlite3_finalize(st);
  // Rows inserted by the write, under a node id no node has, so they can be inserted again.
  const std::string list = insertSQL.substr(insertSQL.find('(') + 1, insertSQL.find(')') - insertSQL.find('(') - 1);
  MustSQLite(db, sqlite3_prepare_v2(db, ("SELECT " + list + " FROM managed_objects WHERE id >= ? ORDER BY id").c_str(),
                                    -1, &st, nullptr));
  sqlite3_bind_int64(st, 1, static_cast<std::int64_t>(firstNewID));
  auto& rows = out.inserted.nodes.emplace_back();
  const int columns = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < columns; ++c) {
      StoredRows::Value v;
      v.type = sqlite3_column_type(st, c);
      if (v.type == SQLITE_INTEGER) v.i = sqlite3_column_int64(st, c);
      if (v.type == SQLITE_TEXT)
        v.text.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                      static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
      if (sqlite3_column_name(st, c) == std::string("\"node_id\"") ||
          sqlite3_column_name(st, c) == std::string("node_id"))
        v.i += 1000000;
      row.push_back(std::move(v));
    }
  }
  sqlite3_finalize(st);
  return out;
}

// The floor's store: every updated row rewritten as a plan's upsert leaves it, by id, in one
// transaction; then the inserted rows inserted again, one transaction. Its commits do not wait
// for the disk, as the planner's stores do not.
void StoreRowsBare(sqlite3* db, const ChangedRows& rows, const std::string& insertSQL) {
  MustSQLite(db, sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr));
  MustSQLite(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  sqlite3_stmt* st = nullptr;
  MustSQLite(db, sqlite3_prepare_v2(db,
                                    "UPDATE managed_objects SET payload = ?, state = 'PENDING', attempts = 0, "
                                    "last_error = '', deleting = 0, updated_at = ? WHERE id = ?",
                                    -1, &st, nullptr));
  const std::string now = vyr::storage::FormatDBTime(std::chrono::system_clock::now());
  for (const auto& [id, payload] : rows.updated) {
    sqlite3_bind_text(st, 1, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, now.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, static_cast<std::int64_t>(id));
    MustSQLite(db, sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  MustSQLite(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  if (!rows.inserted.nodes.front().empty()) InsertRows(db, insertSQL, rows.inserted);
  MustSQLite(db, sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr));
}

void RecordWriteBench(benchmark::State& state, RecordWrite what) {
  RecordFleet& f = RecordFleetOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Bench& b = *f.b;
  sqlite3* db = b.world->db.impl().all.front()->db;
  const std::string insertSQL = vyr::storage::SQLFor(domain::ManagedObject::Meta()).insertWithoutID;
  double writeSeconds = 0, floorSeconds = 0;
  std::int64_t rowsChanged = 0, complete = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const std::string since = vyr::storage::FormatDBTime(std::chrono::system_clock::now());
    const auto firstNewID = static_cast<std::uint64_t>(
        *vyr::storage::ScalarInt(b.world->db, "SELECT coalesce(max(id), 0) + 1 FROM managed_objects"));
    const std::uint64_t completeBefore = b.planner->completeRuns();
    const auto t0 = Clock::now();
    WriteRecord(f, what, false);
    Check(b.planner->PlanChanges());
    const auto t1 = Clock::now();
    complete += static_cast<std::int64_t>(b.planner->completeRuns() - completeBefore);
    const ChangedRows rows = RowsSince(db, since, insertSQL, firstNewID);
    rowsChanged += static_cast<std::int64_t>(rows.updated.size() + rows.inserted.nodes.front().size());
    const auto f0 = Clock::now();
    WriteRecord(f, what, true);
    StoreRowsBare(db, rows, insertSQL);
    const auto f1 = Clock::now();
    // Untimed: the spare write planned, the floor's copies removed, every row applied.
    Check(b.world->db.Exec("DELETE FROM managed_objects WHERE node_id >= 1000000"));
    Check(b.planner->PlanChanges());
    Check(b.world->db.Exec("DELETE FROM managed_objects WHERE deleting = 1"));
    Check(b.world->db.Exec("UPDATE managed_objects SET state = 'SYNCED' WHERE state <> 'SYNCED'"));
    writeSeconds += std::chrono::duration<double>(t1 - t0).count();
    floorSeconds += std::chrono::duration<double>(f1 - f0).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floorSeconds / n * 1e3;
  state.counters["ratio"] = floorSeconds > 0 ? writeSeconds / floorSeconds : 0;
  state.counters["rows_changed"] = static_cast<double>(rowsChanged) / n;
  state.counters["complete_runs"] = static_cast<double>(complete) / n;
}

// Resident memory in MiB.
double ResidentMiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A few long-lived threads that run what they are handed, one job at a time each: the API's
// request threads and the reconciler's, which ask the planner for its runs.
class RequestThreads {
 public:
  explicit RequestThreads(std::size_t n) : slots_(n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { serve(i); });
  }
  ~RequestThreads() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  // Runs `job` on thread `i` and waits for it.
  void run(std::size_t i, std::function<void()> job) {
    std::unique_lock lock(mu_);
    slots_[i] = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !slots_[i]; });
  }

 private:
  void serve(std::size_t i) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || slots_[i]; });
      if (stopping_) return;
      lock.unlock();
      slots_[i]();
      lock.lock();
      slots_[i] = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;  // guards slots_ and stopping_
  std::condition_variable cv_;
  std::vector<std::function<void()>> slots_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Resident memory over 30 complete plans of the one-site fleet, each asked for by the next of
// eight long-lived request threads and followed by one host edit from the thread after it,
// which plans from the memory of that complete run. `rss_after_1_mib` is the floor: what the
// process holds with one plan and its memory; `rss_growth_ratio` is the last over it.
void PlanResidentMemory(benchmark::State& state) {
  Bench& b = EditFleet(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < b.hosts.size(); ++i)
    if (EditedShape(static_cast<int>(i))) ids.push_back(b.hosts[i].ID);
  constexpr int plans = 30;
  constexpr std::size_t requestThreads = 8;
  std::vector<double> rss;
  for (auto _ : state) {
    RequestThreads threads(requestThreads);
    for (int i = 0; i < plans; ++i) {
      const auto k = static_cast<std::size_t>(i);
      threads.run(k % requestThreads, [&] { b.plan(); });
      threads.run((k + 1) % requestThreads, [&] { EditHost(b, ids[k % ids.size()]); });
      rss.push_back(ResidentMiB());
    }
  }
  state.counters["rss_after_1_mib"] = rss.front();
  state.counters["rss_after_10_mib"] = rss[9];
  state.counters["rss_after_20_mib"] = rss[19];
  state.counters["rss_after_30_mib"] = rss.back();
  state.counters["rss_max_mib"] = *std::max_element(rss.begin(), rss.end());
  state.counters["growth_per_plan_mib"] = (rss.back() - rss.front()) / (plans - 1);
  state.counters["rss_growth_ratio"] = rss.back() / rss.front();
}

void Fleets(benchmark::internal::Benchmark* bm) {
  bm->Args({1000, 20})->Args({5000, 20})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Cold first: the others then measure the same database, as it is after re-plans.
BENCHMARK(PlanCold)->Apply(Fleets)->Iterations(3);
BENCHMARK(InsertFloor)->Apply(Fleets)->Iterations(3);
BENCHMARK(ScanObjects)->Apply(Fleets)->Iterations(5);
BENCHMARK(PlanSteady)->Apply(Fleets)->Iterations(5);
BENCHMARK(PlanOneHostChanged)->Apply(Fleets)->Iterations(5);
// A host edit at fleet size beside its floor (run alone with
// --benchmark_filter='PlanHostEdit|HostEditFloor').
BENCHMARK(PlanHostEdit)
    ->ArgsProduct({{200, 1600, 10000}, {2, 20}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK(PlanHostEditBesideRemovals)->Args({10000, 20})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
// Alone: --benchmark_filter=PlanResidentMemory (seeding and 30 plans at 10000 x 20 take minutes).
BENCHMARK(PlanResidentMemory)->Args({10000, 20})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(HostEditFloor)->Arg(2)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
void RecordWriteShapes(benchmark::internal::Benchmark* bm) {
  bm->Args({10000, 20})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
}
BENCHMARK_CAPTURE(RecordWriteBench, PoolMembers, RecordWrite::PoolMembers)->Apply(RecordWriteShapes);
BENCHMARK_CAPTURE(RecordWriteBench, PoolRename, RecordWrite::PoolRename)->Apply(RecordWriteShapes);
BENCHMARK_CAPTURE(RecordWriteBench, GroupNetworks, RecordWrite::GroupNetworks)->Apply(RecordWriteShapes);
BENCHMARK_CAPTURE(RecordWriteBench, GroupRename, RecordWrite::GroupRename)->Apply(RecordWriteShapes);
BENCHMARK_CAPTURE(RecordWriteBench, CertRenewal, RecordWrite::CertRenewal)->Apply(RecordWriteShapes);
BENCHMARK_CAPTURE(RecordWriteBench, CertUpload, RecordWrite::CertUpload)->Apply(RecordWriteShapes);
BENCHMARK_CAPTURE(RecordWriteBench, SiteRename, RecordWrite::SiteRename)->Apply(RecordWriteShapes);
BENCHMARK_CAPTURE(RecordWriteBench, NodeAdd, RecordWrite::NodeAdd)->Apply(RecordWriteShapes);
BENCHMARK(SharedPool)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
