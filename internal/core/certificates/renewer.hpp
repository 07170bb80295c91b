#pragma once
// The background loop that renews due ACME certificates one after another and writes events
// about failed renewals (on every pass) and about certificates that expire soon or have
// expired (once per stage and certificate: when it comes within its threshold, when it
// expires, and again only after its expiry date changed).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/certificates/engine.hpp"
#include "internal/i18n/message.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/repositories/catalog.hpp"

namespace vyr::core::certificates {

// Expiry thresholds: every certificate, and one of the profile "shortlived".
inline constexpr std::chrono::hours kExpiryThreshold{72};
inline constexpr std::chrono::hours kShortlivedExpiryThreshold{24};

struct RenewerDeps {
  Engine* engine = nullptr;
  // Absent: no events are written; must outlive the renewer.
  storage::repositories::EventRepository* events = nullptr;
  // Recomputes every node's desired state (the planner).
  std::function<errs::Error()> plan;
  std::chrono::steady_clock::duration interval{};
  std::shared_ptr<const logging::Logger> logger;
};

class Renewer {
 public:
  explicit Renewer(RenewerDeps deps);

  // Run at once, then once per interval until the context ends; a pass that outlasts the
  // interval is followed at once by the next, missed ticks do not pile up.
  void Start(const lifecycle::Context& ctx);
  // One renewal pass, then the expiry check. Both run on one thread at a time.
  void Run(const lifecycle::Context& ctx);
  void CheckExpiry();

 private:
  // True when the event was written (or there is nowhere to write it).
  bool report(std::string_view type, const i18n::Message& message);

  // The stage the last expiry event told of a certificate. Each event becomes a mail and a
  // webhook call, so a stage is told once; kept in memory, a restart may tell it once more.
  struct ToldStage {
    domain::Time notAfter;
    bool expired = false;
    bool operator==(const ToldStage&) const = default;
  };

  RenewerDeps d_;
  std::map<std::uint64_t, ToldStage> told_;  // by certificate id; only certificates inside their threshold
};

// "2026-03-01 14:05" (UTC, as stored).
std::string EventDate(domain::Time t);

}  // namespace vyr::core::certificates
