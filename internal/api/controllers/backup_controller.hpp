#pragma once
// Backup settings, the local archive list, a backup now, and the restore of an uploaded
// archive (the raw body, with the backup password in X-Backup-Password). No audit entries.

#include <memory>

#include "internal/api/router/routes.hpp"
#include "internal/core/backup/service.hpp"

namespace vyr::api::controllers {

class BackupController {
 public:
  explicit BackupController(core::backup::Service& backup) : backup_(&backup) {}

  errs::Error Settings(Context& c);
  errs::Error SaveSettings(Context& c);
  errs::Error List(Context& c);
  errs::Error Now(Context& c);
  errs::Error Restore(Context& c);

  static void Routes(const Group& api, std::shared_ptr<BackupController> self);

 private:
  core::backup::Service* backup_;
};

}  // namespace vyr::api::controllers
