#pragma once
// The DNS-provider variables of the order in progress. They are set for one order and put
// back after it, like environment variables, but never in the process environment itself:
// other threads read that without a lock (getenv/setenv race in the C library).

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/acme/providers/registry.hpp"

namespace vyr::core::certificates {

class VariableOverlay {
 public:
  // Puts back what was set or unset before `Set`; runs at most once.
  class Restore {
   public:
    Restore() = default;
    explicit Restore(std::function<void()> fn) : fn_(std::move(fn)) {}
    Restore(Restore&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
    Restore& operator=(Restore&& other) noexcept {
      if (this != &other) {
        run();
        fn_ = std::exchange(other.fn_, nullptr);
      }
      return *this;
    }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore() { run(); }
    void run() {
      if (auto fn = std::exchange(fn_, nullptr)) fn();
    }

   private:
    std::function<void()> fn_;
  };

  // Sets every entry; the returned step gives each name its previous value back, or unsets
  // it when it had none.
  [[nodiscard]] Restore Set(const acme::providers::Variables& values);

  std::optional<std::string> Get(std::string_view name) const;
  // Every variable now set.
  acme::providers::Variables Snapshot() const;

 private:
  mutable std::mutex mu_;  // guards vars_
  acme::providers::Variables vars_;
};

}  // namespace vyr::core::certificates
