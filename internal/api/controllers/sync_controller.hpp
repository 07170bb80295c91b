#pragma once
// The synchronisation page: every managed object with its node and site, the counts per
// state, the services view's state per host and site, and the operator's retry and take-over
// of one object.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/sync_service.hpp"

namespace vyr::api::controllers {

// How many full listings may be written at once: each holds a database connection and a
// stream thread until its client has read it.
struct SyncListingLimits {
  std::size_t inFlight = 2;
  std::chrono::seconds retryAfter{2};
};

class SyncController {
 public:
  explicit SyncController(core::services::SyncService& sync, SyncListingLimits limits = {})
      : sync_(&sync), limits_(limits), listing_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  // Streamed; optional filters `node_kind`, `node_id`, `state`, `kind`. Beyond the limit of
  // listings in flight 503 `errors.api.busy` with Retry-After.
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
  // Shared with the listings' streams, which may outlive a request's handler.
  std::shared_ptr<std::atomic<std::size_t>> listing_;
};

}  // namespace vyr::api::controllers
