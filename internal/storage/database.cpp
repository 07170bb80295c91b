#include "internal/storage/database.hpp"

#include "internal/storage/commits_elsewhere.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "internal/crypto/random.hpp"
#include "internal/fsutil/fs.hpp"
#include "internal/logging/logger.hpp"
#include "internal/storage/connection.hpp"
#include "internal/storage/query.hpp"
#include "internal/text/base64.hpp"

namespace vyr::storage {

namespace detail {

Connection::~Connection() {
  for (auto& [sql, st] : statements) sqlite3_finalize(st.stmt);
  if (db) sqlite3_close_v2(db);
}

namespace {

struct Held {
  DatabaseImpl* db;
  Connection* conn;
  int refs;
};
thread_local std::vector<Held> tHeld;

}  // namespace

Connection* Acquire(DatabaseImpl& db) {
  for (auto& h : tHeld) {
    if (h.db == &db) {
      ++h.refs;
      return h.conn;
    }
  }
  Connection* c = nullptr;
  {
    std::unique_lock lock(db.mu);
    db.cv.wait(lock, [&] { return !db.idle.empty(); });
    c = db.idle.back();
    db.idle.pop_back();
  }
  tHeld.push_back({&db, c, 1});
  return c;
}

void Release(DatabaseImpl& db, Connection* c) {
  auto it = std::find_if(tHeld.begin(), tHeld.end(), [&](const Held& h) { return h.db == &db; });
  if (it == tHeld.end() || --it->refs > 0) return;
  tHeld.erase(it);
  // Back in the pool the connection holds no transaction: what it changed is committed (or
  // rolled back, which costs a cache no more than a needless reload).
  for (TableWatch* w : c->touched) w->changes.fetch_add(1, std::memory_order_acq_rel);
  c->touched.clear();
  {
    std::lock_guard lock(db.mu);
    db.idle.push_back(c);
  }
  db.cv.notify_one();
}

void WriterTurns::take() {
  std::unique_lock lock(mu_);
  const auto self = std::this_thread::get_id();
  if (holds_ > 0 && holder_ == self) {
    ++holds_;
    return;
  }
  const std::uint64_t ticket = nextTicket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
  holder_ = self;
  holds_ = 1;
}

void WriterTurns::give() {
  {
    std::lock_guard lock(mu_);
    if (--holds_ > 0) return;
    holder_ = {};
    ++serving_;
  }
  cv_.notify_all();
}

}  // namespace detail

namespace {

using detail::Connection;
using detail::DatabaseImpl;

errs::Error ConnError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return errs::Error(std::make_shared<SQLiteError>(db ? sqlite3_extended_errcode(db) : rc, msg));
}

errs::Error ExecOn(DatabaseImpl& impl, Connection& c, std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(c.db, text.c_str(), nullptr, nullptr, &msg);
  if (msg) sqlite3_free(msg);
  if (rc == SQLITE_OK) return {};
  auto err = ConnError(c.db, rc);
  impl.writeLog(err.text() + " " + text);
  return err;
}

constexpr int kBusyTimeoutMs = 5000;

class LeaseGuard {
 public:
  explicit LeaseGuard(DatabaseImpl& db) : db_(db), c_(detail::Acquire(db)) {}
  ~LeaseGuard() { detail::Release(db_, c_); }
  Connection& conn() { return *c_; }

 private:
  DatabaseImpl& db_;
  Connection* c_;
};

// Holds the writers' turn for its lifetime.
class WriterTurn {
 public:
  explicit WriterTurn(DatabaseImpl& db) : db_(db) { db_.writers.take(); }
  ~WriterTurn() { db_.writers.give(); }
  WriterTurn(const WriterTurn&) = delete;
  WriterTurn& operator=(const WriterTurn&) = delete;

 private:
  DatabaseImpl& db_;
};

// Notes which watched tables a connection changes (SQLite calls it for every row written).
void NoteRowChange(void* arg, int, const char*, const char* table, sqlite3_int64) {
  auto* c = static_cast<Connection*>(arg);
  DatabaseImpl& db = *c->owner;
  if (!db.watching.load(std::memory_order_acquire)) return;
  std::shared_lock lock(db.watchMu);
  for (const auto& w : db.watches) {
    if (std::find(w->tables.begin(), w->tables.end(), table) == w->tables.end()) continue;
    if (std::find(c->touched.begin(), c->touched.end(), w.get()) == c->touched.end()) c->touched.push_back(w.get());
  }
}

// Pages the log may grow to before a commit also tries to empty it: beyond SQLite's own
// checkpoint from 1000 pages on, which cannot finish while a reader still needs older pages.
constexpr int kLogGrowthPages = 4096;
// The size a log file is cut back to once it has been checkpointed, however large it grew.
constexpr const char* kLogSizeLimit = "PRAGMA journal_size_limit = 16777216;";

// Runs after each commit in WAL mode, in place of SQLite's automatic checkpoint (a hook
// replaces it): the same passive checkpoint from 1000 pages on, and past kLogGrowthPages one
// that also truncates the log, tried without waiting so that the writer is never held; when
// readers still need the log it copies what it can, as the passive one does.
int AfterCommit(void*, sqlite3* db, const char* name, int pages) {
  if (pages < 1000) return SQLITE_OK;
  if (pages < kLogGrowthPages) {
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  sqlite3_busy_timeout(db, 0);
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return SQLITE_OK;
}

// 8 MiB a connection: twice the index pages one host create touches at 20 proxy nodes (2 MiB held too few).
constexpr const char* kCacheSize = "PRAGMA cache_size = -8192;";

// Off before the first connection: with it on, every allocation of SQLite takes one global lock.
void TurnOffMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

errs::Result<std::unique_ptr<Connection>> Connect(DatabaseImpl& owner, const std::string& target, int flags, bool wal) {
  TurnOffMemoryStatistics();
  auto c = std::make_unique<Connection>();
  c->owner = &owner;
  int rc = sqlite3_open_v2(target.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) return errs::Wrap("open database", ConnError(c->db, rc));
  sqlite3_update_hook(c->db, NoteRowChange, c.get());
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  // Synchronous FULL stated, not left to the build's default: a transaction of lighter
  // durability sets it back to this.
  std::string pragmas = "PRAGMA foreign_keys = ON;PRAGMA synchronous = FULL;";
  pragmas += kCacheSize;
  if (wal) {
    pragmas += "PRAGMA journal_mode = WAL;";
    pragmas += kLogSizeLimit;
    sqlite3_wal_hook(c->db, AfterCommit, nullptr);
  }
  char* msg = nullptr;
  rc = sqlite3_exec(c->db, pragmas.c_str(), nullptr, nullptr, &msg);
  if (msg) sqlite3_free(msg);
  if (rc != SQLITE_OK) return errs::Wrap("open database", ConnError(c->db, rc));
  return c;
}

// The database holds password hashes and, in the managed objects' payloads, secrets in
// clear: its file and SQLite's companions are for the owner alone. SQLite gives the -wal and
// -shm files the mode of the database file; files left wider by older starts are narrowed.
errs::Error KeepPrivate(const std::string& path, bool create) {
  if (create) {
    if (auto err = fsutil::CreateIfMissing(path, 0600); !err.ok()) return errs::Wrap("open database", err);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    auto limited = fsutil::LimitMode(path + suffix, 0600);
    if (!limited) return errs::Wrap("open database", limited.error());
  }
  return {};
}

}  // namespace

const errs::Error& ErrNotFound() {
  static const errs::Error e = errs::New(errs::Code::kNotFound, "not found");
  return e;
}

errs::Result<Database> Open(const std::string& path, OpenOptions options) {
  auto impl = std::make_shared<DatabaseImpl>();
  impl->path = path;
  if (options.statementLog) {
    impl->log = std::move(options.statementLog);
  } else {
    auto plain = std::make_shared<logging::PlainLogger>("[sqlite] ");
    impl->log = [plain](std::string_view line) { plain->print(line); };
  }
  std::string target = path;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  int connections = 4;
  bool memory = path == ":memory:";
  if (memory) {
    auto bytes = crypto::RandomBytes(8);
    if (!bytes) errs::Panic("secure random source is not available: " + bytes.error().text());
    target = "file:vyr-" + text::EncodeHex(*bytes) + "?mode=memory&cache=shared";
    flags |= SQLITE_OPEN_URI | SQLITE_OPEN_CREATE;
    connections = 1;
  } else {
    VYR_TRY(KeepPrivate(path, options.create));
  }
  for (int i = 0; i < connections; ++i) {
    auto c = Connect(*impl, target, flags, !memory);
    if (!c) return c.error();
    impl->idle.push_back(c->get());
    impl->all.push_back(std::move(*c));
  }
  return Database(std::move(impl));
}

const std::string& Database::path() const { return impl_->path; }

errs::Result<std::uint64_t> CommitsElsewhere(const Database& db) {
  DatabaseImpl& impl = db.impl();
  LeaseGuard lease(impl);
  Connection& c = lease.conn();
  Query q(db, "PRAGMA data_version");
  VYR_ASSIGN_OR_RETURN(auto row, q.next());
  if (!row) return errs::New("data version: no row");
  const std::int64_t version = q.getInt(0);
  // A connection seen for the first time cannot tell what happened before: it counts as a change.
  if (version != c.dataVersion) impl.commitsElsewhere.fetch_add(1, std::memory_order_acq_rel);
  c.dataVersion = version;
  return impl.commitsElsewhere.load(std::memory_order_acquire);
}

std::shared_ptr<const TableWatch> Database::Watch(std::vector<std::string> tables) const {
  auto w = std::make_shared<TableWatch>(std::move(tables));
  std::unique_lock lock(impl_->watchMu);
  impl_->watches.push_back(w);
  impl_->watching.store(true, std::memory_order_release);
  return w;
}

bool Database::Held() const {
  return std::any_of(detail::tHeld.begin(), detail::tHeld.end(),
                     [&](const detail::Held& h) { return h.db == impl_.get(); });
}

errs::Error Database::Exec(std::string_view sql) const {
  LeaseGuard lease(*impl_);
  Connection& c = lease.conn();
  // Outside a transaction the text may write: it waits for its turn like any other writer.
  std::optional<WriterTurn> turn;
  if (c.txDepth == 0) turn.emplace(*impl_);
  return ExecOn(*impl_, c, sql);
}

namespace {

// Puts a connection back to commits that wait for the disk, on every way out of a transaction.
struct DurableAgain {
  DurableAgain(DatabaseImpl* owner, Connection* conn) : impl(owner), c(conn) {}
  DurableAgain(const DurableAgain&) = delete;
  DurableAgain& operator=(const DurableAgain&) = delete;
  ~DurableAgain() {
    if (c == nullptr) return;
    if (errs::Error err = ExecOn(*impl, *c, "PRAGMA synchronous = FULL"); !err.ok()) {
      logging::Default()->error("restore synchronous commits failed", {{"error", err}});
    }
  }
  DatabaseImpl* impl;
  Connection* c;  // null: nothing to put back
};

}  // namespace

errs::Error Database::Transaction(const std::function<errs::Error()>& fn, Durability durability) const {
  LeaseGuard lease(*impl_);
  Connection& c = lease.conn();
  const int depth = c.txDepth;
  const std::string sp = "vyr_sp" + std::to_string(depth);
  // The outermost transaction holds the writers' turn from BEGIN to its end.
  std::optional<WriterTurn> turn;
  if (depth == 0) turn.emplace(*impl_);
  // SQLite refuses the change inside a transaction; the outermost one decides for all within.
  const bool light = depth == 0 && durability == Durability::Process;
  if (light) VYR_TRY(ExecOn(*impl_, c, "PRAGMA synchronous = NORMAL"));
  const DurableAgain again{impl_.get(), light ? &c : nullptr};
  VYR_TRY(ExecOn(*impl_, c, depth == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT " + sp));
  auto rollback = [&]() -> errs::Error {
    if (depth == 0) return ExecOn(*impl_, c, "ROLLBACK");
    return ExecOn(*impl_, c, "ROLLBACK TO " + sp + "; RELEASE " + sp);
  };
  // The failure that ends the unit of work stays the answer (and its identity); a rollback
  // that fails as well is added to its text, never dropped.
  auto rolledBack = [&](const errs::Error& cause) -> errs::Error {
    errs::Error rerr = rollback();
    if (rerr.ok()) return cause;
    return errs::Errorf(cause, "{} (rollback: {})", cause.text(), rerr.text());
  };
  c.txDepth = depth + 1;
  errs::Error err;
  try {
    err = fn();
  } catch (...) {
    c.txDepth = depth;
    if (errs::Error rerr = rollback(); !rerr.ok()) {
      logging::Default()->error("rollback after an exception failed", {{"error", rerr}});
    }
    throw;
  }
  c.txDepth = depth;
  if (!err.ok()) return rolledBack(err);
  if (auto cerr = ExecOn(*impl_, c, depth == 0 ? "COMMIT" : "RELEASE " + sp); !cerr.ok()) {
    return rolledBack(cerr);
  }
  return {};
}

}  // namespace vyr::storage
