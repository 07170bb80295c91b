#pragma once
// Internals of the connection pool, shared by database.cpp and query.cpp.

#include <sqlite3.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/logging/logger.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::detail {

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool busy = false;  // in use by a Query on this connection
};

struct Connection {
  sqlite3* db = nullptr;
  // Keyed by SQL text; the key owns the text the Query logs.
  std::unordered_map<std::string, CachedStatement> statements;
  int txDepth = 0;
  ~Connection();
};

struct DatabaseImpl {
  std::string path;
  std::vector<std::unique_ptr<Connection>> all;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Connection*> idle;
  StatementLogSink log;

  void writeLog(std::string_view line) const { log(line); }
};

// Leases the thread's connection for `db`: the one it already holds (open transaction or an
// outer Query), else one from the pool, waiting while all are in use.
Connection* Acquire(DatabaseImpl& db);
void Release(DatabaseImpl& db, Connection* c);

}  // namespace vyr::storage::detail
