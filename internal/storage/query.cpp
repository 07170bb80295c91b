/*
 * Runs one SQL statement per Query over the SQLite C API. The constructor takes a connection and a
 * prepared statement, the bind calls hand values to SQLite while noting them in params_ for the
 * log, and next() steps until the rows end. Failures are kept or returned as errors, and finish()
 * decides once whether the run is logged. The destructor undoes all of it in order: statement
 * reset, writers' turn given back, connection released. The free functions below turn times into
 * stored text and back, and sort out unique-index refusals.
 */
#include "internal/storage/query.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "internal/storage/connection.hpp"
#include "internal/text/timefmt.hpp"

namespace vyr::storage {

namespace {

// The log line in finish() spells this limit out as "200ms", so the two change together.
constexpr std::int64_t kSlowNanos = 200'000'000;

// The steady clock does not jump when the system time is set, so differences between two readings
// are real durations.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "internal/storage/x.cpp:12" rather than the build machine's absolute path.
std::string Location(const std::source_location& loc) {
  std::string_view f = loc.file_name();
  // The roots are tried in this order and the last match in the path wins, so a checkout under a
  // directory named "internal" still shortens to the innermost one. A path with none of them is
  // kept whole.
  for (std::string_view root : {"/internal/", "/cmd/", "/tests/"}) {
    auto p = f.rfind(root);
    if (p != std::string_view::npos) {
      f.remove_prefix(p + 1);
      break;
    }
  }
  return std::string(f) + ":" + std::to_string(loc.line());
}

// VACUUM INTO writes a copy elsewhere and only reads this database.
bool CopiesOut(std::string_view sql) {
  constexpr std::string_view kLead = "VACUUM INTO";
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n')) sql.remove_prefix(1);
  if (sql.size() < kLead.size()) return false;
  for (std::size_t i = 0; i < kLead.size(); ++i) {
    // The cast matters: toupper is undefined for a negative char, which a byte above 127 can be.
    if (std::toupper(static_cast<unsigned char>(sql[i])) != kLead[i]) return false;
  }
  return true;
}

}  // namespace

Query::Query(const Database& db, std::string_view sql, std::source_location loc) : db_(&db.impl()), loc_(loc) {
  conn_ = detail::Acquire(*db_);
  auto it = conn_->statements.find(sql);
  if (it != conn_->statements.end() && !it->second.busy) {
    // cached_ and sql_ point into the map's entry, so entries must stay where they are while a
    // Query uses them.
    cached_ = &it->second;
    stmt_ = cached_->stmt;
    sql_ = it->first;
  } else {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(conn_->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                nullptr);
    if (rc != SQLITE_OK) {
      // A constructor cannot return the error, so the first next() reports it. Until then stmt_ is
      // null and params_ empty, which makes the bind calls merely count.
      prepareError_ = errs::Error(std::make_shared<SQLiteError>(sqlite3_extended_errcode(conn_->db),
                                                                sqlite3_errmsg(conn_->db)));
      ownSQL_ = std::string(sql);
      sql_ = ownSQL_;
      return;
    }
    if (it == conn_->statements.end()) {
      auto [ins, _] = conn_->statements.emplace(std::string(sql), detail::CachedStatement{st, false});
      cached_ = &ins->second;
      sql_ = ins->first;
    } else {
      ownSQL_ = std::string(sql);  // the cached copy is busy in an outer query
      sql_ = ownSQL_;
    }
    stmt_ = st;
  }
  // Marks the statement as taken, so a nested Query with the same text prepares its own instead of
  // resetting this one mid-read. A private statement leaves cached_ null, and the destructor
  // finalizes it.
  if (cached_) cached_->busy = true;
  writes_ = !sqlite3_stmt_readonly(stmt_) && !CopiesOut(sql_);
  params_.resize(static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt_)));
}

Query::~Query() {
  // A reader that stopped early is still timed here. This comes before the statement is reset or
  // finalized, because finish() asks SQLite about it.
  if (started_ && !finished_) finish({});
  if (stmt_) {
    sqlite3_reset(stmt_);
    // Texts are bound without a copy, so a cached statement would otherwise keep pointers to
    // memory that ends with this Query or its caller's record.
    sqlite3_clear_bindings(stmt_);
    if (cached_) cached_->busy = false;
    else sqlite3_finalize(stmt_);
  }
  // Comes after the reset, so a write left open has ended before the next writer starts.
  giveTurn();
  detail::Release(*db_, conn_);
}

Query& Query::bindNull() {
  // Surplus arguments are counted but not bound; next() then refuses the run with both numbers.
  if (nextParam_ < params_.size()) {
    params_[nextParam_].kind = Param::Kind::Null;
    sqlite3_bind_null(stmt_, static_cast<int>(nextParam_ + 1));
  }
  ++nextParam_;
  return *this;
}

Query& Query::bind(std::int64_t v) {
  if (nextParam_ < params_.size()) {
    params_[nextParam_].kind = Param::Kind::Int;
    params_[nextParam_].i = v;
    sqlite3_bind_int64(stmt_, static_cast<int>(nextParam_ + 1), v);
  }
  ++nextParam_;
  return *this;
}

Query& Query::bind(std::string_view v, bool secret) {
  if (nextParam_ < params_.size()) {
    Param& p = params_[nextParam_];
    p.s.assign(v);
    // bindKept advances nextParam_, hence the early return. The pointer into p.s stays good
    // because params_ gets its size in the constructor and does not grow later.
    return bindKept(p.s, secret);
  }
  ++nextParam_;
  return *this;
}

Query& Query::bindKept(std::string_view v, bool secret) {
  if (nextParam_ < params_.size()) {
    Param& p = params_[nextParam_];
    p.kind = Param::Kind::Text;
    p.text = v;
    p.secret = secret;
    // SQLite wants a non-null pointer for an empty text (null would bind NULL).
    sqlite3_bind_text(stmt_, static_cast<int>(nextParam_ + 1), v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                      SQLITE_STATIC);
  }
  ++nextParam_;
  return *this;
}

Query& Query::bind(Time t) {
  // A multi-row insert binds the same one or two times to every row.
  constexpr std::size_t kKeptTimes = 4;
  for (const auto& [time, text] : times_) {
    if (time == t) return bindKept(text);
  }
  // From the fifth distinct time on, the text goes through the copying bind, since the temporary
  // is gone after this line.
  if (times_.size() >= kKeptTimes) return bind(std::string_view(FormatDBTime(t)));
  return bindKept(times_.emplace_back(t, FormatDBTime(t)).second);
}

Query& Query::bind(const std::optional<std::uint64_t>& v) { return v ? bind(*v) : bindNull(); }

Query& Query::bind(const std::optional<Time>& v) { return v ? bind(*v) : bindNull(); }

// Reads the connection's latest error, so it must run before another call on that connection
// replaces it.
errs::Error Query::fail(int rc) {
  return errs::Error(std::make_shared<SQLiteError>(sqlite3_extended_errcode(conn_->db), sqlite3_errmsg(conn_->db)));
}

errs::Result<bool> Query::next() {
  if (!started_) {
    started_ = true;
    // Binding is not timed, but waiting for the writers' turn is, except with rowByRow_, which
    // times the steps alone.
    startNanos_ = NowNanos();
  }
  if (!prepareError_.ok()) {
    finish(prepareError_);
    return prepareError_;
  }
  // Stepping a completed statement again would make SQLite run it from the start.
  if (finished_) return false;
  // SQLite would quietly treat a missing argument as NULL.
  if (nextParam_ != params_.size()) {
    auto err = errs::Newf("sql: expected {} arguments, got {}", params_.size(), nextParam_);
    finish(err);
    return err;
  }
  // A write outside a transaction commits on its own: it waits for the writers' turn, which it
  // holds until the statement is done (a RETURNING write is open until its last row).
  if (writes_ && !holdsTurn_ && conn_->txDepth == 0) {
    db_->writers.take();
    holdsTurn_ = true;
  }
  const std::int64_t stepStart = rowByRow_ ? NowNanos() : 0;
  int rc = sqlite3_step(stmt_);
  if (rowByRow_) slowestStepNanos_ = std::max(slowestStepNanos_, NowNanos() - stepStart);
  if (rc == SQLITE_ROW) {
    ++rows_;
    return true;
  }
  if (rc == SQLITE_DONE) {
    changes_ = sqlite3_changes(conn_->db);
    giveTurn();
    finish({});
    return false;
  }
  auto err = fail(rc);
  if (holdsTurn_) {
    sqlite3_reset(stmt_);  // ends what the failed write began before the next writer's turn
    giveTurn();
  }
  finish(err);
  return err;
}

void Query::giveTurn() {
  if (!holdsTurn_) return;
  holdsTurn_ = false;
  db_->writers.give();
}

errs::Error Query::exec() {
  for (;;) {
    VYR_ASSIGN_OR_RETURN(auto r, next());
    if (!r) return {};
  }
}

std::int64_t Query::lastInsertID() const { return sqlite3_last_insert_rowid(conn_->db); }

bool Query::isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::int64_t Query::getInt(int i) const { return sqlite3_column_int64(stmt_, i); }

std::string Query::getText(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (!p) return {};
  // The byte count is asked for after the text, as fetching the text may convert the value and
  // change its length.
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

void Query::getText(int i, std::string& out) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (!p) return out.clear();
  out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

Time Query::getTime(int i) const {
  auto t = getOptTime(i);
  return t ? *t : Time{};
}

std::optional<std::uint64_t> Query::getOptUint(int i) const {
  if (isNull(i)) return std::nullopt;
  return getUint(i);
}

std::optional<Time> Query::getOptTime(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: return Time{} + std::chrono::seconds(getInt(i));
    default: {
      auto t = ParseDBTime(getText(i));
      // Text that does not parse reads like NULL, and getTime turns both into Time{}.
      if (!t) return std::nullopt;
      return t;
    }
  }
}

std::string Query::expandedSQL() const {
  std::string out;
  out.reserve(sql_.size() + 32);
  std::size_t param = 0;
  // Holds the quote character while inside a quoted part, where a ? is plain text. A doubled quote
  // closes and reopens it, which comes to the same.
  char quote = 0;
  for (char ch : sql_) {
    if (quote) {
      if (ch == quote) quote = 0;
      out += ch;
      continue;
    }
    if (ch == '\'' || ch == '"' || ch == '`') {
      quote = ch;
      out += ch;
      continue;
    }
    if (ch != '?' || param >= params_.size()) {
      out += ch;
      continue;
    }
    const Param& p = params_[param++];
    switch (p.kind) {
      case Param::Kind::Null: out += "NULL"; break;
      case Param::Kind::Int: out += std::to_string(p.i); break;
      case Param::Kind::Text:
        if (p.secret) {
          out += "'***'";
          break;
        }
        out += '\'';
        for (char c : p.text) {
          // Doubles the quote: O'Brien is logged as 'O''Brien'.
          if (c == '\'') out += '\'';
          out += c;
        }
        out += '\'';
        break;
    }
  }
  return out;
}

void Query::finish(const errs::Error& err) {
  if (finished_) return;
  finished_ = true;
  std::int64_t nanos = rowByRow_ ? slowestStepNanos_ : NowNanos() - startNanos_;
  if (err.ok() && nanos <= kSlowNanos) return;
  // sqlite3_changes keeps the count of an earlier write when a statement only reads, so reads
  // report the rows they stepped through.
  std::int64_t rows = stmt_ && !sqlite3_stmt_readonly(stmt_) ? changes_ : rows_;
  char dur[32];
  std::snprintf(dur, sizeof dur, "%.3fms", static_cast<double>(nanos) / 1e6);
  std::string line = Location(loc_) + " ";
  line += !err.ok() ? err.text() : "SLOW SQL >= 200ms";
  line += " [";
  line += dur;
  line += "] [rows:" + std::to_string(rows) + "] ";
  line += expandedSQL();
  db_->writeLog(line);
}

std::string FormatDBTime(Time t) {
  std::string out = text::FormatRFC3339Nano(t, true);
  // "2006-01-02T15:04:05.5Z" becomes "2006-01-02 15:04:05.5+00:00".
  out[10] = ' ';
  out.pop_back();  // the "Z" of UTC
  return out + "+00:00";
}

std::optional<Time> ParseDBTime(std::string_view s) {
  std::string t(s);
  if (t.size() == 10) t += "T00:00:00";
  // Done before the search for a blank, which would otherwise find and erase the separator between
  // date and time.
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  // A zone written after a blank, or none at all (SQLite's own datetime() text), is UTC.
  auto blank = t.find(' ', 10);
  if (blank != std::string::npos) t.erase(blank, 1);
  // Starts after the seconds, so the hyphens of the date are not taken for an offset. "2006-01-02"
  // has become "2006-01-02T00:00:00" by now and gains a Z.
  auto zone = t.find_first_of("Z+-", 19);
  if (zone == std::string::npos) t += 'Z';
  return text::ParseRFC3339(t);
}

bool IsUniqueViolation(const errs::Error& err) {
  const auto* e = errs::As<SQLiteError>(err);
  // SQLite gives the two refusals separate extended codes; the plain constraint code would not
  // tell them from a failed foreign key.
  return e && (e->code() == SQLITE_CONSTRAINT_UNIQUE || e->code() == SQLITE_CONSTRAINT_PRIMARYKEY);
}

// `column` is the table and column as SQLite writes them, such as "proxy_hosts.custom_port", and
// must equal one listed name in full.
bool IsUniqueClash(const errs::Error& err, std::string_view column) {
  if (!IsUniqueViolation(err)) return false;
  // SQLite names the index's columns: "UNIQUE constraint failed: proxy_hosts.hostname, proxy_hosts.custom_port".
  const std::string message = errs::As<SQLiteError>(err)->text();
  constexpr std::string_view kLead = "constraint failed: ";
  auto at = message.find(kLead);
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(message).substr(at + kLead.size());
  while (!rest.empty()) {
    const auto comma = rest.find(", ");
    // With no comma left, substr takes the whole remainder, so the last name is compared too.
    if (rest.substr(0, comma) == column) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 2);
  }
  return false;
}

}  // namespace vyr::storage
