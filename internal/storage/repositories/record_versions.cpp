/*
 * Reads the id and update time of each row in one record table and returns them as an ordered map.
 * The caller's table name is first matched against a fixed list, then built into a two-column
 * query whose rows are read one by one. A refused name, a failed read or an unparsable time ends
 * the call with an error, so a partial map is not returned.
 */
#include "internal/storage/repositories/record_versions.hpp"

#include <array>
#include <string>

#include "internal/core/domain/certificates.hpp"
#include "internal/core/domain/publishing.hpp"
#include "internal/core/domain/topology.hpp"
#include "internal/storage/query.hpp"

namespace vyr::storage::repositories {

namespace {

class SQLRecordVersions final : public RecordVersionRepository {
 public:
  explicit SQLRecordVersions(Database db) : db_(std::move(db)) {}

  errs::Result<RecordVersions> Versions(std::string_view table) override {
    // A table name cannot be bound as a query parameter, so it becomes part of the SQL text. Only
    // a name exactly equal to one of these six gets that far; "users" is refused before a query
    // exists.
    const std::array<std::string_view, 6> known = {
        core::domain::BackendPool::Meta().table,  core::domain::Certificate::Meta().table,
        core::domain::IPGroup::Meta().table,      core::domain::Site::Meta().table,
        core::domain::ErrorProfile::Meta().table, core::domain::SecurityProfile::Meta().table};
    bool ok = false;
    for (auto k : known) ok = ok || k == table;
    if (!ok) return errs::Newf("no versions of table {}", table);
    // A table with an index on its update time is read from that index alone.
    Query q(db_, "SELECT \"id\", \"updated_at\" FROM \"" + std::string(table) + "\"");
    RecordVersions out;
    std::string text;
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) return out;
      core::domain::Time at{};
      // A row without an update time stays in the map with the default time, so its id still
      // counts as present.
      if (!q.isNull(1)) {
        q.getText(1, text);
        auto parsed = ParseDBTime(text);
        if (!parsed) return errs::Newf("unreadable change time {} in {}", text, table);
        at = *parsed;
      }
      out.emplace(q.getUint(0), at);
    }
  }

 private:
  Database db_;
};

}  // namespace

std::unique_ptr<RecordVersionRepository> NewRecordVersionRepository(Database db) {
  return std::make_unique<SQLRecordVersions>(std::move(db));
}

}  // namespace vyr::storage::repositories
