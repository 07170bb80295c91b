#pragma once
// GET /dns-records: the records every DNS node holds, read live; unreachable nodes are listed
// in `errors` and the request still succeeds.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/dns_record_service.hpp"

namespace vyr::api::controllers {

class DNSRecordController {
 public:
  explicit DNSRecordController(core::services::DNSRecordService& records) : records_(&records) {}

  errs::Error List(Context& c);

  static void Routes(const Group& api, std::shared_ptr<DNSRecordController> self);

 private:
  core::services::DNSRecordService* records_;
};

}  // namespace vyr::api::controllers
