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

struct DatabaseImpl {
  std::string path;
  std::vector<std::unique_ptr<Connection>> all;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Connection*> idle;
  StatementLogSink log;
  std::atomic<bool> watching{false};
  std::shared_mutex watchMu;
  std::vector<std::shared_ptr<TableWatch>> watches;
  std::atomic<std::uint64_t> commitsElsewhere{0};

  void writeLog(std::string_view line) const { log(line); }
};

// Leases the thread's connection for `db`: the one it already holds (open transaction or an
// outer Query), else one from the pool, waiting while all are in use.
Connection* Acquire(DatabaseImpl& db);
void Release(DatabaseImpl& db, Connection* c);

}  // namespace vyr::storage::detail
