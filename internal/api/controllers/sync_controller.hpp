#pragma once
// The synchronisation page: every managed object with its node and site, the counts per
// state, and the operator's retry and take-over of one object.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/sync_service.hpp"

namespace vyr::api::controllers {

class SyncController {
 public:
  explicit SyncController(std::shared_ptr<core::services::SyncService> sync) : sync_(std::move(sync)) {}

  errs::Error List(Context& c);
  errs::Error Summary(Context& c);
  // 204, also when no object has the id.
  errs::Error Retry(Context& c);
  // 204; 404 when the object is missing or not in conflict.
  errs::Error Approve(Context& c);

  static void Routes(const Group& api, std::shared_ptr<SyncController> self);

 private:
  std::shared_ptr<core::services::SyncService> sync_;
};

}  // namespace vyr::api::controllers
