/*
 * Serves the backup routes by passing each request to the backup service and writing its result as
 * JSON. Settings requests are bound from JSON, while a restore streams the raw request body into
 * the service. A restore finishes in two steps: the service takes in the archive, and the restart
 * it needs is hung on the response so that it runs only after the answer is written.
 */
#include "internal/api/controllers/backup_controller.hpp"

#include <sys/stat.h>

#include "internal/api/apierr/apierr.hpp"
#include "internal/api/controllers/binding.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/controllers/route_traits.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/core/domain/json.hpp"
#include "internal/i18n/error.hpp"
#include "internal/json/writer.hpp"

namespace vyr::api::controllers {

namespace {

using core::domain::ToJSON;

// A backup run copies and compresses the whole database: it gets more than a node call.
constexpr std::chrono::minutes kBackupRunDeadline{10};

// The two passwords and the clear flag stay outside SettingsInput because SaveSettings takes them
// as separate arguments.
struct backupRequest {
  core::backup::SettingsInput input;
  std::string sftpPassword;
  std::string backupPassword;
  bool clearBackupPassword = false;
};
errs::Error ReadBody(const json::Value& o, backupRequest& r) {
  VYR_TRY(ReadMember(o, "active", r.input.Active));
  VYR_TRY(ReadMember(o, "interval_hours", r.input.IntervalHours));
  VYR_TRY(ReadMember(o, "retention", r.input.Retention));
  VYR_TRY(ReadMember(o, "target", r.input.Target));
  VYR_TRY(ReadMember(o, "path", r.input.Path));
  VYR_TRY(ReadMember(o, "sftp_host", r.input.SFTPHost));
  VYR_TRY(ReadMember(o, "sftp_port", r.input.SFTPPort));
  VYR_TRY(ReadMember(o, "sftp_user", r.input.SFTPUser));
  VYR_TRY(ReadMember(o, "sftp_password", r.sftpPassword));
  VYR_TRY(ReadMember(o, "sftp_path", r.input.SFTPPath));
  VYR_TRY(ReadMember(o, "backup_password", r.backupPassword));
  return ReadMember(o, "clear_backup_password", r.clearBackupPassword);
}

// The body is either in memory or, when bodyFile is set, in a file. A file that cannot be examined
// counts as empty, so the client then gets the 400 for a missing upload.
bool EmptyBody(const Request& req) {
  if (req.bodyFile.empty()) return req.body.empty();
  struct stat st {};
  return ::stat(req.bodyFile.c_str(), &st) != 0 || st.st_size == 0;
}

}  // namespace

errs::Error BackupController::Settings(Context& c) {
  auto s = backup_->Settings();
  VYR_TRY(s);
  return ReplyJSON(c, 200, ToJSON(*s));
}

errs::Error BackupController::SaveSettings(Context& c) {
  auto req = BindJSON<backupRequest>(c);
  VYR_TRY(req);
  auto s = backup_->SaveSettings(req->input, req->sftpPassword, req->backupPassword, req->clearBackupPassword);
  VYR_TRY(s);
  return ReplyJSON(c, 200, ToJSON(*s));
}

errs::Error BackupController::List(Context& c) {
  auto files = backup_->List();
  VYR_TRY(files);
  json::Writer w;
  w.beginArray();
  for (const auto& f : *files) core::domain::WriteJSON(w, f);
  w.endArray();
  return ReplyJSON(c, 200, w.take());
}

errs::Error BackupController::Now(Context& c) {
  // The context starts from Background, not from anything in the request, so the ten-minute
  // deadline is the only limit set here.
  auto ctx = lifecycle::Context::WithTimeout(lifecycle::Context::Background(), kBackupRunDeadline);
  auto file = backup_->Now(ctx);
  VYR_TRY(file);
  return ReplyJSON(c, 201, ToJSON(*file));
}

errs::Error BackupController::Restore(Context& c) {
  if (EmptyBody(c.req)) return apierr::New(400, "errors.backup.missing_upload");
  auto body = c.req.openBody();
  if (!body) return errs::New("restore: the uploaded body cannot be read");
  // An absent header becomes an empty password; whether the archive needs one is left to the
  // service.
  const std::string password = c.req.header("X-Backup-Password").value_or("");
  if (auto err = backup_->Restore(*body, password); !err.ok()) {
    // Only the message for a restore already running is turned into a 409, recognised by its key.
    // Other errors go back unchanged, so renaming that key in the service would silently lose the
    // 409.
    const auto* m = i18n::AsMessageError(err);
    if (m && m->message().Key == "errors.backup.restore_running") return apierr::New(409, m->message());
    return err;
  }
  json::Writer w;
  w.beginObject();
  w.member("hint", i18n::M("hints.restore_restarting").Encode());
  w.endObject();
  // The restart ends the process: it waits until the client has the answer.
  c.resp.afterWritten = [backup = backup_] { backup->RestartAfterRestore(); };
  // 202 and not 200, because the restore takes full effect only with the restart that follows this
  // answer.
  return ReplyJSON(c, 202, w.take());
}

void BackupController::Routes(const Group& api, std::shared_ptr<BackupController> self) {
  using middlewares::RequirePermission;
  // Starts from the upload traits and adds to them, since this route needs both the large-body
  // handling and the treatment of a long operation.
  RouteTraits restore = RestoreUpload();
  // Argon2 and the database check take their time off the common threads, as an operation.
  restore.waitsOnNodes = true;
  restore.operation = true;
  api.Get("/backup", {RequirePermission("backup:read")}, Handle(self, &BackupController::Settings));
  api.Put("/backup", {RequirePermission("backup:write")}, Handle(self, &BackupController::SaveSettings));
  api.Get("/backup/files", {RequirePermission("backup:read")}, Handle(self, &BackupController::List));
  api.Post("/backup/now", {RequirePermission("backup:write")}, Handle(self, &BackupController::Now), Operation());
  api.Post("/backup/restore", {RequirePermission("backup:write")}, Handle(self, &BackupController::Restore), restore);
}

}  // namespace vyr::api::controllers
