#pragma once
// The settings routes: the configuration export download (GET /settings/export), the alert
// settings and the test alert. No audit entries.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/alert/service.hpp"
#include "internal/core/services/export_service.hpp"

namespace vyr::api::controllers {

inline constexpr std::string_view kExportFileName = "vyr-export.json";

class SettingsController {
 public:
  SettingsController(core::services::ExportService& exporter, core::alert::Service& alerts)
      : export_(&exporter), alerts_(&alerts) {}

  // The export document as the attachment vyr-export.json; a failure answers 500.
  errs::Error Export(Context& c);
  errs::Error Alerts(Context& c);
  errs::Error SaveAlerts(Context& c);
  errs::Error SendTestAlert(Context& c);

  static void Routes(const Group& api, std::shared_ptr<SettingsController> self);

 private:
  core::services::ExportService* export_;
  core::alert::Service* alerts_;
};

}  // namespace vyr::api::controllers
