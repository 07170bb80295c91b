/*
 * Tests the gate with real threads, then the hasher on top of it. Shared atomics record what the
 * threads saw, and they are read after all threads have been joined.
 */
#include "internal/core/services/identity/password_hasher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vyr::core::services::identity {
namespace {

TEST(ConcurrencyGate, NeverRunsMoreThanItsSlotsAtOnce) {
  ConcurrencyGate gate(3);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&] {
      gate.Run([&] {
        const int now = ++running;
        int seen = peak.load();
        // Raises peak to `now` unless another thread has stored a higher value; a failed exchange
        // reloads `seen`, so the loop ends once peak is at least `now`.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Holds the slot long enough for the threads to overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --running;
      });
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 24);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
}

TEST(ConcurrencyGate, ReleasesTheSlotWhenTheWorkThrows) {
  ConcurrencyGate gate(1);
  EXPECT_THROW(gate.Run([] { throw std::runtime_error("boom"); }), std::runtime_error);
  bool ran = false;
  // Were the only slot still taken after the throw, this call would block forever.
  gate.Run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ConcurrencyGate, ZeroSlotsMeansOne) { EXPECT_EQ(ConcurrencyGate(0).slots(), 1u); }

TEST(BoundedPasswordHasher, HashesAndVerifiesUnderLoad) {
  BoundedPasswordHasher hasher(2);
  std::vector<std::thread> threads;
  std::atomic<int> verified{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string password = "password-" + std::to_string(i);
      auto hash = hasher.Hash(password);
      // Three hash computations per thread, so four threads compete for two slots.
      if (hash.ok() && hasher.Verify(*hash, password) && !hasher.Verify(*hash, password + "x")) ++verified;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(verified.load(), 4);
  EXPECT_FALSE(hasher.Verify("not a hash", "x"));
}

}  // namespace
}  // namespace vyr::core::services::identity
