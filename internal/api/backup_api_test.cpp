// Backup and alert-settings endpoints over the real services: passwords never in answers,
// the restore's answers and its restart after the answer, and the guards of the runs.

#include <fstream>
#include <sstream>

#include "internal/api/ops_test_support.hpp"

namespace vyr::api::testing {
namespace {

// Fixture for the backup and alert-settings tests. restore() keeps the response's afterWritten
// callback, so a test can check what has happened before the answer is out and then run the
// callback itself.
class BackupAPITest : public OpsAPITest {
 protected:
  // Builds the request by hand because the test needs the raw body, the optional password header
  // and the Response's afterWritten. The document stays null unless the body starts with '{', so
  // an empty or non-object answer is not parsed.
  Reply restore(const std::string& archive, const std::string& password = "") {
    Headers h;
    h.emplace("Authorization", "Bearer " + tokens["admin"]);
    if (!password.empty()) h.emplace("X-Backup-Password", password);
    Request req;
    req.method = "POST";
    req.path = req.rawPath = "/api/v1/backup/restore";
    req.body = archive;
    req.headers = std::move(h);
    Response resp = app->Serve(req);
    // Overwritten on every call, so it always reflects the latest answer, including one with no
    // callback.
    lastAfterWritten = resp.afterWritten;
    Reply r{resp.status, resp.body, json()};
    if (!resp.body.empty() && resp.body.front() == '{') r.doc = json::parse(resp.body);
    return r;
  }
  std::function<void()> lastAfterWritten;
};

// Binary mode keeps the archive's bytes unchanged. A file that can't be opened gives an empty
// string, which restore() would send as an empty upload.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(BackupAPITest, SettingsNeverShowPasswords) {
  Reply saved = as("admin", "PUT", "/api/v1/backup",
                   json{{"active", true},
                        {"interval_hours", 12},
                        {"retention", 4},
                        {"target", "path"},
                        {"backup_password", "a long backup password"},
                        {"sftp_password", "sftp-secret"}}
                       .dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  Reply got = as("viewer", "GET", "/api/v1/backup");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.doc["password_set"], true);
  EXPECT_EQ(got.doc["interval_hours"], 12);
  EXPECT_FALSE(got.doc.contains("password"));
  EXPECT_FALSE(got.doc.contains("sftp_password"));
  // Searches the raw body as well, so the password can't slip out under a member the checks above
  // don't name.
  EXPECT_EQ(got.body.find("long backup password"), std::string::npos);
  // The retention of 4 was accepted above, so the interval of 0 alone causes the refusal.
  Reply refused = as("admin", "PUT", "/api/v1/backup", json{{"interval_hours", 0}, {"retention", 4}}.dump());
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.key(), "errors.backup.interval_range");

  Reply alerts = as("admin", "PUT", "/api/v1/settings/alerts",
                    json{{"webhook_enabled", true},
                         {"webhook_url", "https://hooks.example/x"},
                         {"webhook_token", "tok-secret"},
                         {"smtp_password", "smtp-secret"}}
                        .dump());
  ASSERT_EQ(alerts.status, 200) << alerts.body;
  Reply shown = as("viewer", "GET", "/api/v1/settings/alerts");
  EXPECT_EQ(shown.doc["webhook_url"], "https://hooks.example/x");
  // Both stored values end in "secret", so one search covers the webhook token and the SMTP
  // password.
  EXPECT_EQ(shown.body.find("secret"), std::string::npos) << shown.body;
  EXPECT_EQ(as("manager", "PUT", "/api/v1/settings/alerts", "{}").status, 403);
  EXPECT_EQ(as("manager", "POST", "/api/v1/backup/now", "").status, 403);
}

TEST_F(BackupAPITest, BackupNowThenRestoreAnswers202AndRestartsOnlyAfterTheAnswer) {
  ASSERT_EQ(as("admin", "PUT", "/api/v1/backup",
               json{{"interval_hours", 24}, {"retention", 3}, {"target", "path"}}.dump())
                .status,
            200);
  Reply made = as("admin", "POST", "/api/v1/backup/now", "");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string name = made.doc["name"];
  Reply files = as("viewer", "GET", "/api/v1/backup/files");
  ASSERT_EQ(files.doc.size(), 1u);
  EXPECT_EQ(files.doc[0]["name"], name);

  // Neither refused upload may count as a started restore, or the valid archive below would get
  // 409 instead of 202.
  Reply empty = restore("");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.key(), "errors.backup.missing_upload");
  Reply junk = restore("not an archive");
  EXPECT_EQ(junk.status, 422);
  EXPECT_EQ(junk.key(), "errors.backup.not_an_archive");

  const std::string archive = Slurp(dir.file("backups/" + name));
  Reply ok = restore(archive);
  ASSERT_EQ(ok.status, 202) << ok.body;
  EXPECT_EQ(ok.doc["hint"], "{\"key\":\"hints.restore_restarting\"}");
  EXPECT_EQ(restarts, 0);  // the handler itself never restarts
  // Must be an assertion that stops the test, since calling an empty std::function throws.
  ASSERT_TRUE(lastAfterWritten);
  lastAfterWritten();
  EXPECT_EQ(restarts, 1);

  // The first restore still holds its place even after its callback ran, because the fixture only
  // counts restarts and the process goes on.
  Reply second = restore(archive);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.key(), "errors.backup.restore_running");
  EXPECT_FALSE(lastAfterWritten);
}

TEST_F(BackupAPITest, TestAlertWithoutChannel) {
  Reply r = as("admin", "POST", "/api/v1/settings/alerts/test", "");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.key(), "errors.alert.no_channel");
}

}  // namespace
}  // namespace vyr::api::testing
