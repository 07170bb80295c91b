// One reconciler cycle that applies N pending objects to one node through the real driver and
// a fake peer: a Data Plane API node (backends, routes, rate limits), an AdGuard Home node and a
// RouterOS node (A and AAAA record sets). Reports objects per second and node requests per
// object. The node's drift check is kept out of the measured cycle by a warm-up cycle.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/reconcile/names.hpp"
#include "internal/core/reconcile/payloads.hpp"
#include "internal/core/reconcile/planner_test_support.hpp"
#include "internal/core/reconcile/reconciler.hpp"
#include "internal/core/services/node_access.hpp"
#include "internal/drivers/factory.hpp"
#include "internal/lifecycle/context.hpp"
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
  std::unique_ptr<reconcile::Reconciler> reconciler;
  std::vector<domain::ManagedObject> objects;

  explicit Bench() {
    reconcile::ReconcilerDeps d{.proxyNodes = *w.proxyNodes,
                                .dnsNodes = *w.dnsNodes,
                                .objects = *w.objects,
                                .certificates = *w.certificates,
                                .box = w.box,
                                .options = {std::chrono::hours(24), std::chrono::hours(1)}};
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

std::uint64_t ProxyNode(Bench& b, const std::string& url) {
  domain::ProxyNode n;
  n.Name = "edge";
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

// Per host name: an A and an AAAA record set.
void RecordObjects(Bench& b, std::uint64_t node, std::int64_t count) {
  for (std::int64_t i = 0; b.objects.size() < static_cast<std::size_t>(count); ++i) {
    const std::string name = "h" + std::to_string(i) + ".example";
    for (const auto& [type, value] :
         {std::pair<std::string, std::string>{"A", "192.0.2.10"}, {"AAAA", "2001:db8::10"}}) {
      b.add(reconcile::kNodeKindDNS, node, reconcile::kKindRecord, reconcile::RecordKey(name, type),
            reconcile::Encode(reconcile::RecordPayload{name, type, {value}, 300}));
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

void BM_CycleRouterOS(benchmark::State& state) {
  Cycle<vyr::fakes::FakeRouterOS>(state, reconcile::kNodeKindDNS, kWithLogin, [&](Bench& b, auto& fake) {
    RecordObjects(b, DNSNode(b, std::string(drivers::kTypeRouterOS), fake.url()), state.range(0));
  });
}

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

}  // namespace

BENCHMARK_MAIN();
