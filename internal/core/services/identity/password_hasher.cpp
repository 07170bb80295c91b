/*
 * Runs password hashes behind a ticket gate that bounds how many work at once. A call takes a
 * ticket, waits for its turn, counts itself as running to learn its thread allowance, hashes, and
 * then undoes both steps in reverse order.
 */
#include "internal/core/services/identity/password_hasher.hpp"

#include <optional>
#include <thread>

#include "internal/crypto/password.hpp"

namespace vyr::core::services::identity {

// With 0 slots, ticket 0 would wait forever.
ConcurrencyGate::ConcurrencyGate(std::size_t slots) : slots_(slots == 0 ? 1 : slots) {}

void ConcurrencyGate::Run(const std::function<void()>& work) {
  {
    std::unique_lock lock(mu_);
    // With 2 slots, tickets 0 and 1 start at once; ticket 2 waits until finished_ is 1, as 2 < 1 +
    // 2.
    const std::uint64_t ticket = nextTicket_++;
    // Ticket t may start once all but slots_ of the tickets before it have finished.
    cv_.wait(lock, [&] { return ticket < finished_ + slots_; });
  }
  // A destructor gives the slot back even when work throws.
  struct Leave {
    ConcurrencyGate& gate;
    ~Leave() {
      {
        std::lock_guard lock(gate.mu_);
        ++gate.finished_;
      }
      // Wakes all waiters, since a single wake-up could reach a ticket whose turn has not come.
      gate.cv_.notify_all();
    }
  } leave{*this};
  work();
}

std::size_t DefaultHashSlots() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

BoundedPasswordHasher::BoundedPasswordHasher(std::size_t slots, const crypto::RandomSource& random)
    : gate_(slots), random_(random) {}

unsigned BoundedPasswordHasher::enter() { return running_.fetch_add(1) == 0 ? crypto::kThreadPerLane : 1; }

errs::Result<std::string> BoundedPasswordHasher::Hash(std::string_view password) {
  std::optional<errs::Result<std::string>> result;
  gate_.Run([&] {
    // Created inside the gate, so waiting calls do not count as running.
    const Running running{*this};
    result.emplace(crypto::HashPassword(password, random_, running.threads));
  });
  return std::move(*result);
}

errs::Result<bool> BoundedPasswordHasher::Check(std::string_view encoded, std::string_view password) {
  std::optional<errs::Result<bool>> result;
  gate_.Run([&] {
    const Running running{*this};
    result.emplace(crypto::CheckPassword(encoded, password, running.threads));
  });
  return std::move(*result);
}

}  // namespace vyr::core::services::identity
