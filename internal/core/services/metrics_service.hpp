#pragma once
// The monitoring metrics of VYR in the Prometheus text exposition format (0.0.4): uptime, the
// status of every node, pending managed objects per node, days left of every certificate and
// events per type. Every call reads the database afresh; nothing is counted in memory.

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/services/clock.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::services {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4";

struct MetricsRepositories {
  storage::repositories::ProxyNodeRepository& proxies;
  storage::repositories::DNSNodeRepository& dns;
  storage::repositories::ManagedObjectRepository& objects;
  storage::repositories::CertificateRepository& certs;
  storage::repositories::EventRepository& events;
};

// A label value in double quotes, escaped as the exposition format requires: backslash,
// double quote and line feed, nothing else (other bytes stand as they are).
std::string LabelValue(std::string_view value);

class MetricsService {
 public:
  // The uptime counts from here.
  explicit MetricsService(MetricsRepositories repos, Clock clock = nullptr);

  // The complete text; any repository error ends the rendering (no partial text).
  errs::Result<std::string> Render();

 private:
  MetricsRepositories repos_;
  Clock now_;
  domain::Time started_;
};

}  // namespace vyr::core::services
