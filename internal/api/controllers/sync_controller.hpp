#pragma once
// The synchronisation page: every managed object with its node and site, the counts per
// state, the services view's state per host and site, and the operator's retry and take-over
// of one object.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/sync_service.hpp"

namespace vyr::api::controllers {

// How many full listings may be written at once: each holds a stream thread until its client
// has read it (and reads the rows in short pages, holding no read between them). One user
// holds at most `perUser` of them, and a listing ends, cut off, after `deadline`, so that a
// client reading slowly cannot keep the places.
struct SyncListingLimits {
  std::size_t inFlight = 2;
  std::size_t perUser = 1;
  std::chrono::seconds retryAfter{2};
  std::chrono::seconds deadline{300};
};

class SyncController {
 public:
  explicit SyncController(core::services::SyncService& sync, SyncListingLimits limits = {})
      : sync_(&sync), limits_(limits), places_(std::make_shared<Places>()) {}

  // Streamed; optional filters `node_kind`, `node_id`, `state`, `kind`. Beyond the limits of
  // listings in flight (in all, per user) 503 `errors.api.busy` with Retry-After.
  errs::Error List(Context& c);
  errs::Error Summary(Context& c);
  errs::Error HostSites(Context& c);
  // 204, also when no object has the id.
  errs::Error Retry(Context& c);
  // 204; 404 when the object is missing or not in conflict.
  errs::Error Approve(Context& c);

  static void Routes(const Group& api, std::shared_ptr<SyncController> self);

 private:
  core::services::SyncService* sync_;
  SyncListingLimits limits_;
  // Listings in flight, in all and per user; shared with the listings' streams, which may
  // outlive a request's handler.
  struct Places {
    std::mutex mu;  // guards both counts
    std::size_t all = 0;
    std::map<std::uint64_t, std::size_t> byUser;
  };
  std::shared_ptr<Places> places_;
};

}  // namespace vyr::api::controllers
