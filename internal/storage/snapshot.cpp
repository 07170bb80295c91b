/*
 * Copies and checks the live database, and opens separate database files for reading. CopyInto and
 * QuickCheck go through the shared Database and Query types. Inspect calls SQLite directly and
 * hands back an InspectedFile, which owns its handle and runs queries through QueryText until it
 * is destroyed.
 */
#include "internal/storage/snapshot.hpp"

#include <sqlite3.h>

#include "internal/storage/connection.hpp"
#include "internal/storage/query.hpp"

namespace vyr::storage {
namespace {

// Must run before another call on the handle replaces its error. Without a handle, the text comes
// from the code alone.
errs::Error SQLiteFailure(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return errs::Error(std::make_shared<SQLiteError>(db ? sqlite3_extended_errcode(db) : rc, msg));
}

// file: URI of a path, with the characters the URI syntax reserves escaped.
std::string FileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char ch : path) {
    // Works byte by byte, so "a b?.db" becomes "a%20b%3F.db" and each byte of a non-ASCII
    // character is escaped separately.
    if (ch == '%' || ch == '?' || ch == '#' || ch < 0x21 || ch >= 0x7f) {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  // With immutable=1 SQLite takes no locks and looks for no changes, so the file must stay
  // unchanged while it is open.
  return out + "?mode=ro&immutable=1";
}

}  // namespace

errs::Error CopyInto(const Database& db, const lifecycle::Context& ctx, const std::string& path) {
  VYR_TRY(ctx.err());
  detail::DatabaseImpl& impl = db.impl();
  detail::Connection* conn = detail::Acquire(impl);
  // A cancelled context interrupts the copy on its connection.
  errs::Error result;
  {
    sqlite3* handle = conn->db;
    auto stop = ctx.onDone([handle] { sqlite3_interrupt(handle); });
    Query q(db, "VACUUM INTO ?");
    q.bind(path);
    // Kept rather than returned, so that Release is still reached after a failure.
    result = q.exec();
  }
  detail::Release(impl, conn);
  // An interrupted copy fails with SQLite's own error; the caller gets the context's reason
  // instead.
  if (!result.ok() && ctx.done()) return ctx.err();
  return result;
}

errs::Error QuickCheck(const Database& db) {
  Query q(db, "PRAGMA quick_check");
  std::string found;
  for (;;) {
    auto row = q.next();
    // The check itself can fail on a damaged file, so the findings collected so far are put in
    // front of the error.
    if (!row.ok()) {
      return errs::WithCause("database is damaged: " + found + (found.empty() ? "" : "; ") + row.error().text(),
                             row.error());
    }
    if (!*row) break;
    std::string line = q.getText(0);
    if (line == "ok") continue;
    if (!found.empty()) found += "; ";
    found += line;
  }
  if (!found.empty()) return errs::New("database is damaged: " + found);
  return {};
}

InspectedFile::~InspectedFile() {
  if (db_) sqlite3_close_v2(db_);
}

errs::Result<std::unique_ptr<InspectedFile>> Inspect(const std::string& path) {
  std::unique_ptr<InspectedFile> f(new InspectedFile());
  int rc = sqlite3_open_v2(FileURI(path).c_str(), &f->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  // SQLite usually provides a handle even when opening fails; `f` closes it on return.
  if (rc != SQLITE_OK) return errs::Wrap("open database", SQLiteFailure(f->db_, rc));
  sqlite3_extended_result_codes(f->db_, 1);
  // A file from outside may carry a schema crafted to do harm when it is read.
  sqlite3_db_config(f->db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(f->db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(f->db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(f->db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  // Opening is lazy: read the schema now so that a file that is no database fails here.
  rc = sqlite3_exec(f->db_, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return errs::Wrap("open database", SQLiteFailure(f->db_, rc));
  return f;
}

errs::Result<std::optional<std::string>> InspectedFile::QueryText(std::string_view sql) const {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a null byte.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return SQLiteFailure(db_, rc);
  std::optional<std::string> out;
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    if (sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      // The text is fetched before its length, since converting the value can change the byte
      // count.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      out = std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
  } else if (rc != SQLITE_DONE) {
    // Read before finalizing, which may change the handle's error.
    auto err = SQLiteFailure(db_, rc);
    sqlite3_finalize(stmt);
    return err;
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace vyr::storage
