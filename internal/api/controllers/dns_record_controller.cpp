/*
 * Answers the DNS record list: the service reads under the request's context, whose deadline
 * counts from the request's arrival and bounds the node calls. An error of the read as a whole
 * ends the request before any reply is written.
 */
#include "internal/api/controllers/dns_record_controller.hpp"

#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/controllers/request_context.hpp"
#include "internal/api/controllers/route_traits.hpp"
#include "internal/api/middlewares/auth.hpp"

namespace vyr::api::controllers {

errs::Error DNSRecordController::List(Context& c) {
  auto records = records_->List(RequestContext(c));
  VYR_TRY(records);
  return ReplyJSON(c, 200, core::services::ToJSON(*records));
}

void DNSRecordController::Routes(const Group& api, std::shared_ptr<DNSRecordController> self) {
  api.Get("/dns-records", {middlewares::RequirePermission("nodes:read")}, Handle(self, &DNSRecordController::List),
          CallsNodes());
}

}  // namespace vyr::api::controllers
