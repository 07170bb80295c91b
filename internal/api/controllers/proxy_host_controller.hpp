#pragma once
// Proxy hosts (the published services), their per-host traffic statistics and the fetching
// of a target's certificate for pinning. The service plans after each stored change; a
// failing plan answers 500 without an audit entry, the change staying stored.

#include <memory>

#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/controllers/kept_answer.hpp"
#include "internal/api/router/routes.hpp"
#include "internal/core/certificates/fetch_limiter.hpp"
#include "internal/core/services/proxy_host_service.hpp"
#include "internal/core/services/proxy_node_service.hpp"

namespace vyr::api::controllers {

class ProxyHostController {
 public:
  // `proxyNodes` gives the host statistics; the list is kept between changes of `db`'s host
  // tables (made afresh each time without a database).
  ProxyHostController(core::services::ProxyHostService& hosts, core::services::ProxyNodeService& proxyNodes,
                      std::shared_ptr<AuditLog> audit, const storage::Database& db);

  errs::Error List(Context& c);
  // Makes the kept list ahead of its first request (its failure is met again by that request).
  void KeepList() { (void)list_.Get(); }
  // `user` has just sent a change (of hosts or of anything the list shows): its next list
  // shows it, while others may get the list kept before for the moment it takes to remake.
  void NoteWriter(std::uint64_t user) { list_.NoteWriter(user); }
  // GET /hosts/metrics: {"<host id>": backend statistics} for hosts whose backend has any.
  errs::Error Metrics(Context& c);
  errs::Error Get(Context& c);
  errs::Error Create(Context& c);
  errs::Error FetchCertificate(Context& c);
  errs::Error Update(Context& c);
  errs::Error Delete(Context& c);

  static void Routes(const Group& api, std::shared_ptr<ProxyHostController> self);

 private:
  core::services::ProxyHostService* hosts_;
  core::services::ProxyNodeService* proxyNodes_;
  std::shared_ptr<AuditLog> audit_;
  // The console's services view asks for every host, thousands of them, on each visit.
  KeptAnswer list_;
  // Certificate fetches dial what the user names: one at a time and a few a minute per user.
  std::shared_ptr<core::certificates::FetchLimiter> fetches_ = std::make_shared<core::certificates::FetchLimiter>();
};

}  // namespace vyr::api::controllers
