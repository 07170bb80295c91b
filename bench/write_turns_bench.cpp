// The longest single write of the work queue while writers of one process compete for the
// database file under CPU contention, against the floor of the same write alone, measured in
// the same run. Planner-like threads store whole nodes in transactions, reconciler-like threads
// record each applied row in an autocommit write, a probe writes one row now and then as an API
// request would, and spinning threads keep every core busy. Failed writes ("database is
// locked") are counted apart.
//
//   write_turns_bench [seconds] [spinners]   (default: 20 s, two spinners per core)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/managed_objects.hpp"

namespace {

using namespace vyr;
using Clock = std::chrono::steady_clock;
using core::domain::ManagedObject;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

ManagedObject Desired(std::string key, std::string payload, std::uint64_t node) {
  ManagedObject m;
  m.NodeKind = "proxy";
  m.NodeID = node;
  m.Kind = "route";
  m.Key = std::move(key);
  m.Payload = std::move(payload);
  m.SourceKind = "proxy_host";
  m.SourceID = 7;
  return m;
}

// The durations of one kind of write, and the failures among them.
struct Writes {
  std::mutex mu;
  std::vector<double> ms;
  std::map<std::string, int> failures;

  template <typename F>
  void time(F write) {
    auto start = Clock::now();
    errs::Error err = write();
    double took = Millis(Clock::now() - start);
    std::lock_guard lock(mu);
    ms.push_back(took);
    if (!err.ok()) ++failures[err.text()];
  }
  void print(const char* what, double floor) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    int failed = 0;
    for (const auto& [text, n] : failures) failed += n;
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
    std::printf("| %s | %zu | %d | %.1f | %.1f | %.1f | %.2f | %.0f |\n", what, ms.size(), failed, at(0.5), at(0.99),
                ms.back(), floor, ms.back() / floor);
    for (const auto& [text, n] : failures) std::printf("    %d x %s\n", n, text.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int spinners = argc > 2 ? std::atoi(argv[2]) : 2 * static_cast<int>(std::thread::hardware_concurrency());
  constexpr int kNodes = 8, kKeys = 40;

  storage::testing::TempDir dir;
  storage::Database db = storage::testing::OpenMigrated(dir.file("vyr.db"));
  auto repo = storage::repositories::NewManagedObjectRepository(db);
  for (int node = 1; node <= kNodes; ++node) {
    std::vector<ManagedObject> desired;
    for (int k = 0; k < kKeys; ++k) desired.push_back(Desired("k" + std::to_string(k), "r0", node));
    if (!repo->StoreNode("proxy", node, desired).ok()) std::abort();
  }

  // The probe's write alone: one row upserted with a new payload each time.
  int probeRound = 0;
  auto probe = [&] {
    auto m = Desired("probe", "p" + std::to_string(probeRound++), 1);
    return repo->Upsert(m);
  };
  Writes alone;
  for (int i = 0; i < 200; ++i) alone.time(probe);
  std::sort(alone.ms.begin(), alone.ms.end());
  const double floor = alone.ms[alone.ms.size() / 2];

  std::atomic<bool> stop{false};
  Writes stores, outcomes, probes;
  std::vector<std::thread> threads;
  for (int s = 0; s < spinners; ++s) {
    threads.emplace_back([&] {
      volatile std::uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      for (int round = 0; !stop.load(); ++round) {
        for (int node = 1; node <= kNodes && !stop.load(); ++node) {
          std::vector<ManagedObject> desired;
          for (int k = 0; k < kKeys; ++k)
            desired.push_back(Desired("k" + std::to_string(k), "r" + std::to_string(round) + "-" + std::to_string(p),
                                      static_cast<std::uint64_t>(node)));
          stores.time([&] { return repo->StoreNode("proxy", static_cast<std::uint64_t>(node), desired); });
        }
      }
    });
  }
  for (int node = 1; node <= kNodes; ++node) {
    threads.emplace_back([&, node] {
      while (!stop.load()) {
        auto rows = repo->PendingForNode("proxy", static_cast<std::uint64_t>(node));
        if (!rows) continue;
        for (const auto& r : *rows) outcomes.time([&] { return repo->Done(r); });
        std::this_thread::yield();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      probes.time(probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();

  std::printf(
      "%d s, %d spinning threads, 2 planners, %d reconcilers, 1 probe; floor: the probe's write alone "
      "(median of 200)\n",
      seconds, spinners, kNodes);
  std::printf("| write | count | failed | median ms | p99 ms | longest ms | floor ms | longest / floor |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  probes.print("probe upsert (autocommit)", floor);
  outcomes.print("outcome of a row (autocommit)", floor);
  stores.print("node stored (transaction)", floor);
  return 0;
}
