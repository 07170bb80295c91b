#pragma once
// One execution of a prepared statement, for the storage layer and the repositories only.
// Statements are prepared once per connection and kept; a Query leases the connection of the
// thread's open transaction, else one from the pool, for its lifetime. Parameters bind in
// call order. Slow (over 200 ms) and failing statements go to the statement log with their
// values inlined, except values bound as secret.

#include <cstdint>
#include <deque>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/record.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

struct sqlite3_stmt;

namespace vyr::storage {

using Time = core::domain::Time;

namespace detail {
struct Connection;
struct CachedStatement;
}  // namespace detail

class Query {
 public:
  Query(const Database& db, std::string_view sql, std::source_location loc = std::source_location::current());
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bindNull();
  Query& bind(std::int64_t v);
  Query& bind(std::uint64_t v) { return bind(static_cast<std::int64_t>(v)); }
  Query& bind(int v) { return bind(static_cast<std::int64_t>(v)); }
  Query& bind(bool v) { return bind(static_cast<std::int64_t>(v ? 1 : 0)); }
  Query& bind(std::string_view v, bool secret = false);
  Query& bind(const std::string& v, bool secret = false) { return bind(std::string_view(v), secret); }
  Query& bind(const char* v) { return bind(std::string_view(v)); }
  // Binds the text where it is, without a copy: it must stay unchanged until the Query ends
  // (the fields of a record the Query writes).
  Query& bindKept(std::string_view v, bool secret = false);
  // Equal times bound to one Query are formatted once.
  Query& bind(Time t);
  Query& bind(const std::optional<std::uint64_t>& v);
  Query& bind(const std::optional<Time>& v);
  template <typename... A>
  Query& bindAll(const A&... args) {
    (bind(args), ...);
    return *this;
  }

  // A statement read row by row while each row is handed on (a streamed listing) lives as
  // long as its reader: it counts as slow only when the database took that long over one row.
  Query& readRowByRow() {
    rowByRow_ = true;
    return *this;
  }

  // Steps to the next row: true with a row, false when the statement is done.
  errs::Result<bool> next();
  // Runs the statement to its end.
  errs::Error exec();
  // Rows changed by this statement (after exec).
  int changes() const { return changes_; }
  std::int64_t lastInsertID() const;

  // Columns of the current row.
  bool isNull(int i) const;
  std::int64_t getInt(int i) const;
  std::uint64_t getUint(int i) const { return static_cast<std::uint64_t>(getInt(i)); }
  bool getBool(int i) const { return getInt(i) != 0; }
  std::string getText(int i) const;
  // The text into `out`, whose buffer is reused: a row object read again and again.
  void getText(int i, std::string& out) const;
  Time getTime(int i) const;
  std::optional<std::uint64_t> getOptUint(int i) const;
  std::optional<Time> getOptTime(int i) const;

 private:
  struct Param {
    enum class Kind { Null, Int, Text } kind = Kind::Null;
    std::int64_t i = 0;
    std::string s;          // the copy of a text bound with `bind`
    std::string_view text;  // the bound text: `s`, or the caller's with `bindKept`
    bool secret = false;
  };
  errs::Error fail(int rc);
  void finish(const errs::Error& err);
  void giveTurn();
  std::string expandedSQL() const;

  detail::DatabaseImpl* db_ = nullptr;
  detail::Connection* conn_ = nullptr;
  detail::CachedStatement* cached_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string_view sql_;
  std::string ownSQL_;
  std::source_location loc_;
  std::vector<Param> params_;
  std::size_t nextParam_ = 0;
  // The texts of the times bound so far; a deque keeps them in place as it grows.
  std::deque<std::pair<Time, std::string>> times_;
  errs::Error prepareError_;
  std::int64_t startNanos_ = 0;
  std::int64_t slowestStepNanos_ = 0;  // with rowByRow_
  bool rowByRow_ = false;
  bool writes_ = false;     // the statement may change the database
  bool holdsTurn_ = false;  // of the writers, until the statement is done
  std::int64_t rows_ = 0;
  int changes_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

// The stored text of a date-time: UTC as "2006-01-02 15:04:05.999999999+00:00" (fraction
// without trailing zeros, left out when 0), which sorts like the time it names.
std::string FormatDBTime(Time t);
// Reads the stored form and the usual SQLite variants ("T" separator, "Z" or ±hh:mm offset).
std::optional<Time> ParseDBTime(std::string_view s);

// A database failure carrying SQLite's extended result code.
class SQLiteError : public errs::ErrorValue {
 public:
  SQLiteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string text() const override { return message_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// True when `err` is a refusal by a unique index or primary key.
bool IsUniqueViolation(const errs::Error& err);

}  // namespace vyr::storage
