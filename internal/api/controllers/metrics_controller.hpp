#pragma once
// GET /metrics: the metrics text for a Prometheus-compatible scraper, outside /api/v1. With a
// metrics token set, the caller presents it as "Bearer <token>" or as the query parameter
// `token`; both are compared in constant time.

#include <memory>
#include <string>

#include "internal/api/router/routes.hpp"
#include "internal/core/services/metrics_service.hpp"

namespace vyr::api::controllers {

class MetricsController {
 public:
  MetricsController(core::services::MetricsService& metrics, std::string token)
      : metrics_(&metrics), token_(std::move(token)) {}

  errs::Error Metrics(Context& c);

  static void Routes(Router& r, std::shared_ptr<MetricsController> self);

 private:
  bool admitted(const Context& c) const;

  core::services::MetricsService* metrics_;
  std::string token_;  // empty: the metrics are open
};

}  // namespace vyr::api::controllers
