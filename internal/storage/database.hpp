#pragma once
// The one SQLite database of VYR: a small pool of connections (4 for a file, the single
// connection of a shared in-memory database for ":memory:"), each with write-ahead logging,
// a 5000 ms busy timeout and foreign keys on. Handles are cheap to copy and share one pool.
// The writers of one pool take turns in the order they came (a transaction from BEGIN to its end,
// a write outside one for its statement); the busy timeout only waits for other processes.
//
// Transactions are bound to the thread that opens them: every statement the thread runs
// while the transaction is open (through any repository) goes to the transaction's
// connection, so repositories join the caller's transaction without being told, and a
// thread never waits for a connection it already holds (no self-deadlock on ":memory:").

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/result.hpp"

namespace vyr::storage {

namespace detail {
struct DatabaseImpl;
}

// Receives each line of the statement log (slow and failing statements, warnings).
using StatementLogSink = std::function<void(std::string_view line)>;

struct OpenOptions {
  // Create the file when it is missing (SQLite's default). Off: a missing file fails.
  bool create = true;
  // Where statement-log lines go; empty: the plain line logger on standard output.
  StatementLogSink statementLog;
};

// Counts the committed changes of a few tables, for caches of what they hold: a value read
// after taking `generation()` is still current while `generation()` gives the same number.
// A change counts once the connection that made it has committed and is back in the pool.
struct TableWatch {
  explicit TableWatch(std::vector<std::string> names) : tables(std::move(names)) {}
  std::uint64_t generation() const { return changes.load(std::memory_order_acquire); }

  const std::vector<std::string> tables;
  std::atomic<std::uint64_t> changes{0};
};

// What a commit must outlive: a failure of the machine (the default), or only the end of the
// process, for records that the next cycle puts right when they are lost (outcomes, notes).
enum class Durability { Machine, Process };

class Database {
 public:
  Database() = default;
  explicit Database(std::shared_ptr<detail::DatabaseImpl> impl) : impl_(std::move(impl)) {}

  // Runs `fn` in one write transaction (BEGIN IMMEDIATE). An error from `fn`, or a failing
  // commit, rolls everything back. Nested calls on the same thread become savepoints, and the
  // outermost call's durability holds for all of them. With Durability::Process the commit
  // does not wait for the disk (SQLite's synchronous NORMAL in write-ahead logging).
  errs::Error Transaction(const std::function<errs::Error()>& fn, Durability durability = Durability::Machine) const;

  // Runs one SQL text without parameters (several statements allowed).
  errs::Error Exec(std::string_view sql) const;

  // A watch over `tables`, counting from now on.
  std::shared_ptr<const TableWatch> Watch(std::vector<std::string> tables) const;
  // True while the calling thread holds a connection of this database (an open transaction
  // or an outer query): its reads may then see changes that no watch has counted yet.
  bool Held() const;

  // ":memory:" or the file path given to Open.
  const std::string& path() const;
  bool valid() const { return impl_ != nullptr; }
  detail::DatabaseImpl& impl() const { return *impl_; }

 private:
  std::shared_ptr<detail::DatabaseImpl> impl_;
};

// Opens the database at `path`; ":memory:" gives a fresh shared in-memory database under a
// random name. A database file and its -wal, -shm and -journal companions are made readable
// by the owner alone (mode 0600), existing ones included. Failure: "open database: <cause>".
errs::Result<Database> Open(const std::string& path, OpenOptions options = {});

// The not-found error of every repository ("not found", errs::Code::kNotFound), recognised by identity.
const errs::Error& ErrNotFound();

// True when `err` is the refusal of a write by a unique index or primary key that covers
// `column`, named as "table.column" ("users.email"); the loser of two writes that both
// passed a uniqueness check gets this error.
bool IsUniqueClash(const errs::Error& err, std::string_view column);

}  // namespace vyr::storage
