#pragma once
// The event list (filters `type`, `site_id`, and `pending` = "1" for unconfirmed events only;
// the newest 500) and the confirmation of one event.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/event_service.hpp"

namespace vyr::api::controllers {

class EventController {
 public:
  explicit EventController(core::services::EventService& events) : events_(&events) {}

  errs::Error List(Context& c);
  errs::Error Confirm(Context& c);

  static void Routes(const Group& api, std::shared_ptr<EventController> self);

 private:
  core::services::EventService* events_;
};

}  // namespace vyr::api::controllers
