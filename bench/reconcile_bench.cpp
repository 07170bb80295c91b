// One reconciler cycle that applies N pending objects to one node through the real driver and
// a fake peer: a Data Plane API node (backends, routes, rate limits), an AdGuard Home node and a
// RouterOS node (A and AAAA record sets). Reports objects per second and node requests per
// object. The node's drift check is kept out of the measured cycle by a warm-up cycle.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/reconcile/names.hpp"
#include "internal/core/reconcile/payloads.hpp"
#include "internal/core/reconcile/planner_test_support.hpp"
#include "internal/core/reconcile/reconciler.hpp"
#include "internal/core/services/node_access.hpp"
#include "internal/drivers/factory.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/storage/repositories/nodes.hpp"
#include "tests/fakes/adguard/fake_adguard.hpp"
#include "tests/fakes/dataplane/dataplane.hpp"
#include "tests/fakes/routeros/fake_routeros.hpp"

namespace {

namespace reconcile = vyr::core::reconcile;
namespace domain = vyr::core::domain;
namespace drivers = vyr::drivers;
using vyr::lifecycle::Context;

struct Bench {
  vyr::storage::testing::TempDir dir;
  reconcile::testing::World w{dir.file("vyr.db")};
  // Noted as the service notes them: each configuration transaction before its first change.
  std::shared_ptr<vyr::storage::repositories::NodeTransactionRepository> transactions =
      vyr::storage::repositories::NewNodeTransactionRepository(w.db);
  std::unique_ptr<reconcile::Reconciler> reconciler;
  std::vector<domain::ManagedObject> objects;

  explicit Bench() {
    reconcile::ReconcilerDeps d{.proxyNodes = *w.proxyNodes,
                                .dnsNodes = *w.dnsNodes,
                                .objects = *w.objects,
                                .certificates = *w.certificates,
                                .box = w.box,
                                .options = {std::chrono::hours(24), std::chrono::hours(1)}};
    d.transactions = transactions.get();
    d.logger = std::make_shared<vyr::logging::Logger>(vyr::logging::Level::Error, [](std::string_view) {});
    reconciler = std::make_unique<reconcile::Reconciler>(std::move(d));
  }
  std::string sealed() { return *w.box.Seal(vyr::core::services::EncodeCredentials({"admin", "secret"})); }
  void add(std::string_view nodeKind, std::uint64_t nodeID, std::string_view kind, std::string key,
           std::string payload) {
    domain::ManagedObject o;
    o.NodeKind = nodeKind;
    o.NodeID = nodeID;
    o.Kind = kind;
    o.Key = std::move(key);
    o.Payload = std::move(payload);
    o.SourceKind = reconcile::kSourceProxyHost;
    objects.push_back(std::move(o));
  }
  // Warm-up (the first cycle's drift check), then the queue is filled.
  void prepare() {
    reconciler->Run(Context::Background());
    if (!w.objects->UpsertAll(objects).ok()) std::abort();
  }
};

std::uint64_t ProxyNode(Bench& b, const std::string& url, const std::string& name = "edge") {
  domain::ProxyNode n;
  n.Name = name;
  n.SiteID = 1;
  n.Type = std::string(drivers::kTypeHAProxy);
  n.EndpointURL = url;
  n.Credentials = b.sealed();
  if (!b.w.proxyNodes->Create(n).ok()) std::abort();
  return n.ID;
}

std::uint64_t DNSNode(Bench& b, const std::string& type, const std::string& url) {
  domain::DNSNode n;
  n.Name = "resolver";
  n.SiteID = 1;
  n.Type = type;
  n.EndpointURL = url;
  n.Credentials = b.sealed();
  if (!b.w.dnsNodes->Create(n).ok()) std::abort();
  return n.ID;
}

// Per host: its backend, two routes and a rate limit.
void ProxyObjects(Bench& b, std::uint64_t node, std::int64_t count) {
  for (std::int64_t i = 0; b.objects.size() < static_cast<std::size_t>(count); ++i) {
    const std::string host = "h" + std::to_string(i) + ".example";
    const std::string backend = reconcile::HostBackendName(host);
    reconcile::BackendPayload be;
    be.Name = backend;
    be.Balance = "roundrobin";
    be.Protocol = "http";
    be.Server = {{"target", "10.0.0.10", 8080, 100, false, "ready", 0}};
    b.add(reconcile::kNodeKindProxy, node, reconcile::kKindBackend, backend, reconcile::Encode(be));
    for (const std::string& name : {host, "www." + host}) {
      b.add(reconcile::kNodeKindProxy, node, reconcile::kKindRoute, name,
            reconcile::Encode(reconcile::RoutePayload{name, backend}));
    }
    b.add(reconcile::kNodeKindProxy, node, reconcile::kKindRateLimit, host,
          reconcile::Encode(reconcile::RateLimitPayload{host, 50, "", "f", "", ""}));
  }
  b.objects.resize(count);
}

// Per host name: an A and an AAAA record set, each with `addresses` values (one per proxy
// address of the host's sites).
void RecordObjects(Bench& b, std::uint64_t node, std::int64_t count, int addresses = 1) {
  std::vector<std::string> v4, v6;
  for (int a = 0; a < addresses; ++a) {
    v4.push_back("192.0.2." + std::to_string(10 + a));
    v6.push_back("2001:db8::" + std::to_string(10 + a));
  }
  for (std::int64_t i = 0; b.objects.size() < static_cast<std::size_t>(count); ++i) {
    const std::string name = "h" + std::to_string(i) + ".example";
    for (const auto& [type, values] : {std::pair<std::string, std::vector<std::string>>{"A", v4}, {"AAAA", v6}}) {
      b.add(reconcile::kNodeKindDNS, node, reconcile::kKindRecord, reconcile::RecordKey(name, type),
            reconcile::Encode(reconcile::RecordPayload{name, type, values, 300}));
    }
  }
  b.objects.resize(count);
}

void Report(benchmark::State& state, std::chrono::steady_clock::duration took, std::size_t requests,
            std::int64_t pendingAfter) {
  const double n = static_cast<double>(state.range(0));
  state.counters["objects_per_s"] = n / std::chrono::duration<double>(took).count();
  state.counters["requests_per_object"] = static_cast<double>(requests) / n;
  state.counters["left_pending"] = static_cast<double>(pendingAfter);
}

std::int64_t Pending(Bench& b, std::string_view kind) {
  auto counts = b.w.objects->CountPendingPerNode(kind);
  std::int64_t n = 0;
  for (const auto& [id, c] : *counts) n += c;
  return n;
}

// One measured cycle per iteration over a fresh database and a fresh fake; `fill` stores the
// node and queues its objects.
template <typename Fake, typename Fill>
void Cycle(benchmark::State& state, std::string_view nodeKind, vyr::fakes::ServerOptions options, Fill fill) {
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    Fake fake{options};
    fake.server().start();
    fill(b, fake);
    b.prepare();
    fake.server().clearLog();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    b.reconciler->Run(Context::Background());
    const auto took = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    Report(state, took, fake.server().requests().size(), Pending(b, nodeKind));
    fake.server().stop();
    state.ResumeTiming();
  }
}

const vyr::fakes::ServerOptions kWithLogin{"127.0.0.1", 0, "admin", "secret", std::nullopt};

void BM_CycleDataplane(benchmark::State& state) {
  Cycle<vyr::fakes::dataplane::DataplaneFake>(state, reconcile::kNodeKindProxy, {}, [&](Bench& b, auto& fake) {
    ProxyObjects(b, ProxyNode(b, fake.server().url()), state.range(0));
  });
}

void BM_CycleAdGuard(benchmark::State& state) {
  Cycle<vyr::fakes::FakeAdGuard>(state, reconcile::kNodeKindDNS, kWithLogin, [&](Bench& b, auto& fake) {
    RecordObjects(b, DNSNode(b, std::string(drivers::kTypeAdGuard), fake.url()), state.range(0));
  });
}

// The first push of record sets whose hosts are served by 1 and by 20 proxy addresses: AdGuard
// Home keeps one rewrite per name and answer and adds one per call, so `requests_per_object`
// grows with the addresses.
void BM_CycleAdGuardAddresses(benchmark::State& state) {
  Cycle<vyr::fakes::FakeAdGuard>(state, reconcile::kNodeKindDNS, kWithLogin, [&](Bench& b, auto& fake) {
    RecordObjects(b, DNSNode(b, std::string(drivers::kTypeAdGuard), fake.url()), state.range(0),
                  static_cast<int>(state.range(1)));
  });
}

void BM_CycleRouterOS(benchmark::State& state) {
  Cycle<vyr::fakes::FakeRouterOS>(state, reconcile::kNodeKindDNS, kWithLogin, [&](Bench& b, auto& fake) {
    RecordObjects(b, DNSNode(b, std::string(drivers::kTypeRouterOS), fake.url()), state.range(0));
  });
}

// A plain client for the floor: one easy handle kept alive, each request as it was logged.
struct Replayer {
  CURL* h = curl_easy_init();
  std::string base;
  explicit Replayer(std::string url) : base(std::move(url)) {
    curl_easy_setopt(h, CURLOPT_USERNAME, "admin");
    curl_easy_setopt(h, CURLOPT_PASSWORD, "secret");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  }
  ~Replayer() { curl_easy_cleanup(h); }
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;
  // The answer's status.
  long send(const vyr::fakes::LoggedRequest& r) {
    const std::string url = base + r.path + (r.query.empty() ? "" : "?" + r.query);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_slist* headers = nullptr;
    if (const auto t = r.headers.find("Content-Type"); t != r.headers.end()) {
      headers = curl_slist_append(headers, ("Content-Type: " + t->second).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (r.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    long status = curl_easy_perform(h) == CURLE_OK ? 0 : -1;
    if (status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return status;
  }
};

// The first push to eight proxy nodes at once, N objects each, in one reconciler cycle
// (eight node tasks side by side, their outcomes stored into one database); beside it the
// fakes' concurrent floor: every node's logged requests sent again, in order, to a fresh fake
// of that node by a plain client, the eight clients side by side. `floor_ratio` is the floor's
// time over the cycle's (1 would be the wire's own pace).
void BM_PushEightNodes(benchmark::State& state) {
  constexpr int nodes = 8;
  for (auto _ : state) {
    state.PauseTiming();
    Bench b;
    std::vector<std::unique_ptr<vyr::fakes::dataplane::DataplaneFake>> fakes;
    std::vector<domain::ManagedObject> all;
    for (int i = 0; i < nodes; ++i) {
      fakes.push_back(std::make_unique<vyr::fakes::dataplane::DataplaneFake>(kWithLogin));
      fakes.back()->server().start();
      const std::uint64_t id = ProxyNode(b, fakes.back()->server().url(), "edge" + std::to_string(i));
      b.objects.clear();
      ProxyObjects(b, id, state.range(0));
      all.insert(all.end(), b.objects.begin(), b.objects.end());
    }
    b.objects = std::move(all);
    b.prepare();
    for (auto& f : fakes) f->server().clearLog();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    b.reconciler->Run(Context::Background());
    const auto took = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    std::size_t requests = 0;
    std::vector<std::vector<vyr::fakes::LoggedRequest>> logs;
    for (auto& f : fakes) {
      logs.push_back(f->server().requests());
      requests += logs.back().size();
      f->server().stop();
    }
    // The floor: fresh fakes, as the nodes were before the push.
    std::vector<std::unique_ptr<vyr::fakes::dataplane::DataplaneFake>> fresh;
    for (int i = 0; i < nodes; ++i) {
      fresh.push_back(std::make_unique<vyr::fakes::dataplane::DataplaneFake>(kWithLogin));
      fresh.back()->server().start();
    }
    std::atomic<std::size_t> refused{0};
    const auto floorStart = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < nodes; ++i) {
      clients.emplace_back([&, i] {
        Replayer client(fresh[static_cast<std::size_t>(i)]->server().url());
        for (const auto& r : logs[static_cast<std::size_t>(i)]) {
          const long status = client.send(r);
          if (status < 200 || status > 299) ++refused;
        }
      });
    }
    for (auto& c : clients) c.join();
    const auto floor = std::chrono::steady_clock::now() - floorStart;
    for (auto& f : fresh) f->server().stop();
    const double n = static_cast<double>(state.range(0)) * nodes;
    state.counters["objects_per_s"] = n / std::chrono::duration<double>(took).count();
    state.counters["floor_objects_per_s"] = n / std::chrono::duration<double>(floor).count();
    state.counters["floor_ratio"] = std::chrono::duration<double>(floor).count() /
                                    std::chrono::duration<double>(took).count();
    state.counters["requests_per_object"] = static_cast<double>(requests) / n;
    state.counters["floor_refused"] = static_cast<double>(refused.load());
    state.counters["left_pending"] = static_cast<double>(Pending(b, reconcile::kNodeKindProxy));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PushEightNodes)
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 2,000 and 10,000 side by side show whether a cycle grows with the number of objects. One
// cycle is a chain of round trips, so a shared machine's pauses move single runs by 10% and
// more: the median of five runs is the figure to compare.
void Sizes(benchmark::internal::Benchmark* bm) {
  bm->Arg(1000)->Arg(2000)->Arg(10000)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
  bm->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_CycleDataplane)->Apply(Sizes);
BENCHMARK(BM_CycleAdGuard)->Apply(Sizes);
BENCHMARK(BM_CycleRouterOS)->Apply(Sizes);
BENCHMARK(BM_CycleAdGuardAddresses)
    ->Args({1000, 1})
    ->Args({1000, 20})
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
