#pragma once
// Internals of the connection pool, shared by database.cpp and query.cpp.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/logging/logger.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::detail {

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;  // in use by a Query on this connection
};

struct DatabaseImpl;

// Looks up statements by the SQL text as given, without copying it into a key.
struct SQLHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
};

struct Connection {
  sqlite3* db = nullptr;
  DatabaseImpl* owner = nullptr;
  // Watches over tables this connection changed since it was last leased; they count the
  // change when it goes back to the pool, committed.
  std::vector<TableWatch*> touched;
  // Keyed by SQL text; the key owns the text the Query logs.
  std::unordered_map<std::string, CachedStatement, SQLHash, std::equal_to<>> statements;
  int txDepth = 0;
  // PRAGMA data_version when the connection last read it (-1: never): it moves with every
  // commit of another connection since.
  std::int64_t dataVersion = -1;
  ~Connection();
};

// The writers of this process take turns in the order they asked, one at a time: SQLite's
// busy handler polls, and under load one writer could lose every poll until its timeout. The
// handler is left to arbitrate with other processes (the command line). A thread that holds the
// turn may take it again (an unfinished write statement and a transaction on one thread).
class WriterTurns {
 public:
  void take();
  void give();

 private:
  std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  std::thread::id holder_;
  int holds_ = 0;
};

struct DatabaseImpl {
  std::string path;
  std::vector<std::unique_ptr<Connection>> all;
  std::mutex mu;  // guards `idle`
  std::condition_variable cv;
  std::vector<Connection*> idle;
  StatementLogSink log;
  WriterTurns writers;
  std::atomic<bool> watching{false};
  std::shared_mutex watchMu;  // guards `watches`
  std::vector<std::shared_ptr<TableWatch>> watches;
  std::atomic<std::uint64_t> commitsElsewhere{0};

  void writeLog(std::string_view line) const { log(line); }
};

// Leases the thread's connection for `db`: the one it already holds (open transaction or an
// outer Query), else one from the pool, waiting while all are in use.
Connection* Acquire(DatabaseImpl& db);
void Release(DatabaseImpl& db, Connection* c);

}  // namespace vyr::storage::detail
