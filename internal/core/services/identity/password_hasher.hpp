#pragma once
// Password hashing for sign-in, account and user changes. Each Argon2id hash takes 64 MiB, so
// hashes pass a gate that lets about one per core run at once: a burst of sign-ins waits its
// turn (first come, first served) instead of exhausting memory.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/crypto/random.hpp"
#include "internal/errs/result.hpp"

namespace vyr::core::services::identity {

class PasswordHasher {
 public:
  virtual ~PasswordHasher() = default;
  // The stored form of a new hash of `password`.
  virtual errs::Result<std::string> Hash(std::string_view password) = 0;
  // True when `password` matches, false when it does not, an error when `encoded` is no
  // readable hash.
  virtual errs::Result<bool> Check(std::string_view encoded, std::string_view password) = 0;
  // True only when `encoded` is a well-formed hash that `password` matches.
  bool Verify(std::string_view encoded, std::string_view password) {
    auto ok = Check(encoded, password);
    return ok.ok() && *ok;
  }
};

// Lets at most `slots` callers run at once; the others wait in arrival order.
class ConcurrencyGate {
 public:
  explicit ConcurrencyGate(std::size_t slots);
  ConcurrencyGate(const ConcurrencyGate&) = delete;
  ConcurrencyGate& operator=(const ConcurrencyGate&) = delete;

  void Run(const std::function<void()>& work);
  std::size_t slots() const { return slots_; }

 private:
  const std::size_t slots_;
  std::mutex mu_;  // guards nextTicket_ and finished_
  std::condition_variable cv_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t finished_ = 0;
};

// The number of cores (at least 1).
std::size_t DefaultHashSlots();

// Argon2id hashes (internal/crypto) behind a ConcurrencyGate. Safe for concurrent use.
// A hash that runs alone computes its lanes on a thread each and answers in about 0.1 s; one
// that starts while another runs computes them on its own thread, so that a burst of sign-ins
// takes one core per hash and leaves the others to the request threads (starting and ending
// lane threads four times per hash disturbs every other thread of the process).
class BoundedPasswordHasher final : public PasswordHasher {
 public:
  explicit BoundedPasswordHasher(std::size_t slots = DefaultHashSlots(),
                                 const crypto::RandomSource& random = crypto::SecureRandom());

  errs::Result<std::string> Hash(std::string_view password) override;
  errs::Result<bool> Check(std::string_view encoded, std::string_view password) override;
  std::size_t slots() const { return gate_.slots(); }

 private:
  // Counts a hash as running and tells the threads it may use.
  unsigned enter();
  struct Running {
    explicit Running(BoundedPasswordHasher& h) : hasher(h), threads(h.enter()) {}
    ~Running() { hasher.running_.fetch_sub(1); }
    BoundedPasswordHasher& hasher;
    const unsigned threads;
  };

  ConcurrencyGate gate_;
  const crypto::RandomSource& random_;
  std::atomic<std::size_t> running_{0};
};

}  // namespace vyr::core::services::identity
