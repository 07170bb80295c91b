#pragma once
// The services' clock: the system clock unless a test hands in another.

#include <chrono>
#include <functional>

#include "internal/core/domain/record.hpp"

namespace vyr::core::services {

using Clock = std::function<domain::Time()>;

inline Clock OrSystemClock(Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace vyr::core::services
