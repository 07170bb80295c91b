#include "internal/storage/database.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include "internal/errs/errs_test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/core/domain/records.hpp"
#include "internal/storage/connection.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/query.hpp"
#include "internal/storage/records.hpp"

namespace vyr::storage {
namespace {

namespace dom = core::domain;

TEST(Database, TwoMemoryOpensAreTwoDatabases) {
  Database a = testing::OpenMigrated(":memory:");
  Database b = testing::OpenMigrated(":memory:");
  dom::Site s;
  s.Name = "only-in-a";
  ASSERT_OK(Insert(a, s));
  EXPECT_EQ(*ScalarInt(a, "SELECT count(*) FROM sites"), 1);
  EXPECT_EQ(*ScalarInt(b, "SELECT count(*) FROM sites"), 0);
}

TEST(Database, FilePragmasHoldOnEveryConnection) {
  testing::TempDir dir;
  Database db = testing::OpenMigrated(dir.file("vyr.db"));
  // Four threads hold four different connections at once.
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // The held query keeps this thread's connection leased until all four have one.
      Query hold(db, "SELECT 1");
      ++inside;
      while (inside.load() < 4) std::this_thread::yield();
      std::string line;
      for (const char* p : {"PRAGMA journal_mode", "PRAGMA busy_timeout", "PRAGMA foreign_keys", "PRAGMA cache_size"}) {
        Query q(db, p);
        EXPECT_TRUE(*q.next());
        line += q.getText(0) + ",";
      }
      std::lock_guard lock(mu);
      seen.push_back(line);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) EXPECT_EQ(s, "wal,5000,1,-8192,");
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Database, FilesAreForTheOwnerAloneNewOrOld) {
  // A permissive umask shows that the modes are the database's own choice.
  const mode_t oldMask = ::umask(022);
  testing::TempDir dir;
  const std::string fresh = dir.file("vyr.db");
  {
    Database db = testing::OpenMigrated(fresh);
    ASSERT_OK(db.Exec("INSERT INTO sites (name) VALUES ('a')"));
    // While a connection is open, the write-ahead log and its index exist beside the file.
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(fresh + suffix), 0600u) << suffix;
  }

  // Files an older start left readable by everyone are narrowed at the next open.
  const std::string old = dir.file("old.db");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::ofstream(old + suffix).flush();
    ASSERT_EQ(::chmod((old + suffix).c_str(), 0664), 0);
  }
  {
    Database db = testing::OpenMigrated(old);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(old + suffix), 0600u) << suffix;
  }

  // Opening without creating never makes a file.
  OpenOptions noCreate;
  noCreate.create = false;
  EXPECT_FALSE(Open(dir.file("missing.db"), noCreate).ok());
  EXPECT_EQ(modeOf(dir.file("missing.db")), 0u);
  ::umask(oldMask);
}

TEST(Database, TransactionRollsBackOnErrorAndNestsAsSavepoints) {
  Database db = testing::OpenMigrated(":memory:");
  auto insertSite = [&](const char* name) {
    dom::Site s;
    s.Name = name;
    return Insert(db, s);
  };
  errs::Error boom = errs::New("boom");
  EXPECT_TRUE(errs::Is(db.Transaction([&]() -> errs::Error {
    VYR_TRY(insertSite("a"));
    return boom;
  }),
                       boom));
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM sites"), 0);

  ASSERT_OK(db.Transaction([&]() -> errs::Error {
    VYR_TRY(insertSite("outer"));
    EXPECT_FALSE(db.Transaction([&]() -> errs::Error {
                     VYR_TRY(insertSite("inner"));
                     return boom;
                   }).ok());
    // Reads inside the transaction see its own rows; on ":memory:" this reuses the one connection.
    auto rows = FindMany<dom::Site>(db, "ORDER BY name");
    EXPECT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    return {};
  }));
  auto rows = FindMany<dom::Site>(db, "");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Name, "outer");
}

// A transaction of process durability commits without waiting for the disk, and its
// connection waits for the disk again after it, however it ended; the outermost transaction
// decides for those within it.
TEST(Database, ProcessDurabilityHoldsForItsTransactionAlone) {
  Database db = testing::OpenMigrated(":memory:");  // one connection: every statement meets it
  auto synchronous = [&] { return *ScalarInt(db, "PRAGMA synchronous"); };
  constexpr std::int64_t kFull = 2, kNormal = 1;
  ASSERT_EQ(synchronous(), kFull);
  struct Case {
    const char* name;
    Durability outer, inner;
    std::function<errs::Error()> end;  // the inner transaction's answer
    std::int64_t within;
  };
  const std::vector<Case> cases = {
      {"commits", Durability::Process, Durability::Process, [] { return errs::Error(); }, kNormal},
      {"fails", Durability::Process, Durability::Process, [] { return errs::New("boom"); }, kNormal},
      {"throws", Durability::Process, Durability::Process, []() -> errs::Error { throw std::runtime_error("boom"); },
       kNormal},
      {"within a durable one", Durability::Machine, Durability::Process, [] { return errs::Error(); }, kFull},
      {"a durable one within", Durability::Process, Durability::Machine, [] { return errs::Error(); }, kNormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t seen = -1;
    try {
      (void)db.Transaction(
          [&]() -> errs::Error {
            return db.Transaction(
                [&]() -> errs::Error {
                  seen = synchronous();
                  return c.end();
                },
                c.inner);
          },
          c.outer);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(seen, c.within);
    EXPECT_EQ(synchronous(), kFull);
  }
}

TEST(Database, MemoryTransactionWithWaitingThreadsNeverDeadlocks) {
  Database db = testing::OpenMigrated(":memory:");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto err = db.Transaction([&]() -> errs::Error {
          dom::Site s;
          s.Name = "s" + std::to_string(t) + "-" + std::to_string(i);
          VYR_TRY(Insert(db, s));
          // A read nested in the write uses the transaction's connection.
          auto n = ScalarInt(db, "SELECT count(*) FROM sites WHERE name = ?", s.Name);
          if (!n) return n.error();
          EXPECT_EQ(*n, 1);
          return {};
        });
        EXPECT_OK(err) << err.text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM sites"), 100);
}

// Every pooled connection of `db` gets a busy timeout of `ms`, so that a writer left to SQLite's
// busy handler would give up long before the holder of the write lock is done.
void ShortenBusyTimeout(const Database& db, int ms) {
  std::atomic<int> inside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      Query hold(db, "SELECT 1");
      ++inside;
      while (inside.load() < 4) std::this_thread::yield();
      Query q(db, "PRAGMA busy_timeout = " + std::to_string(ms));
      EXPECT_TRUE(*q.next());
    });
  }
  for (auto& t : threads) t.join();
}

// Writers of one process wait for their turn however long the holder takes; a handle of its own
// (as another process has) is arbitrated by the busy timeout, and gives up when it runs out.
TEST(Database, WritersOfOneProcessTakeTurnsBeyondTheBusyTimeout) {
  testing::TempDir dir;
  Database db = testing::OpenMigrated(dir.file("vyr.db"));
  Database elsewhere = testing::OpenMigrated(dir.file("vyr.db"));
  ShortenBusyTimeout(db, 20);
  ShortenBusyTimeout(elsewhere, 20);
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    EXPECT_OK(db.Transaction([&]() -> errs::Error {
      VYR_TRY(db.Exec("INSERT INTO sites (name) VALUES ('held')"));
      holding = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {};
    }));
  });
  while (!holding.load()) std::this_thread::yield();
  // The other handle finds the file locked by the holder's transaction.
  auto other = elsewhere.Exec("INSERT INTO sites (name) VALUES ('elsewhere')");
  EXPECT_NE(other.text().find("database is locked"), std::string::npos) << other.text();

  std::vector<std::thread> writers;
  std::atomic<int> written{0};
  writers.emplace_back([&] {
    dom::Site s;
    s.Name = "autocommit";
    EXPECT_OK(Insert(db, s));
    ++written;
  });
  writers.emplace_back([&] {
    EXPECT_OK(db.Transaction([&]() -> errs::Error {
      dom::Site s;
      s.Name = "transaction";
      return Insert(db, s);
    }));
    ++written;
  });
  writers.emplace_back([&] {
    EXPECT_OK(db.Exec("INSERT INTO sites (name) VALUES ('exec')"));
    ++written;
  });
  // Held well past the busy timeout; none of the writers may have got through meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(written.load(), 0);
  release = true;
  holder.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM sites"), 4);
}

// A thread that holds the turn (a write whose returned rows are still being read) may write
// again on its connection without waiting for itself.
TEST(Database, AThreadHoldingTheTurnWritesAgain) {
  testing::TempDir dir;
  Database db = testing::OpenMigrated(dir.file("vyr.db"));
  std::thread t([&] {
    Query returning(db, "INSERT INTO sites (name) VALUES ('a'), ('b') RETURNING id");
    ASSERT_TRUE(*returning.next());
    EXPECT_OK(db.Exec("INSERT INTO sites (name) VALUES ('c')"));
    dom::Site s;
    s.Name = "d";
    EXPECT_OK(Insert(db, s));
  });
  t.join();
  // Another thread gets its turn once the returning write has ended.
  std::thread after([&] { EXPECT_OK(db.Exec("INSERT INTO sites (name) VALUES ('f')")); });
  after.join();
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM sites"), 5);
}

TEST(Database, InsertRuleAppliesDefaultsAndUpdateWritesZeroValues) {
  Database db = testing::OpenMigrated(":memory:");
  dom::User u;
  u.Username = "ann";
  u.PasswordHash = "h";
  u.Active = false;
  ASSERT_OK(Insert(db, u));
  EXPECT_TRUE(u.Active);
  EXPECT_NE(u.ID, 0u);
  EXPECT_NE(u.CreatedAt, dom::Time{});
  auto stored = FindOne<dom::User>(db, "WHERE id = ?", u.ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Active);
  EXPECT_EQ(stored->CreatedAt, u.CreatedAt);
  u.Active = false;
  ASSERT_OK(Update(db, u));
  EXPECT_FALSE(FindOne<dom::User>(db, "WHERE id = ?", u.ID)->Active);

  dom::User gone = u;
  gone.ID = 999;
  EXPECT_TRUE(errs::Is(Update(db, gone), ErrNotFound()));
  EXPECT_EQ(*ScalarInt(db, "SELECT count(*) FROM users"), 1);
}

TEST(Database, EmptyEmailIsNotUniqueButRealAddressesAre) {
  Database db = testing::OpenMigrated(":memory:");
  for (const char* name : {"a", "b"}) {
    dom::User u;
    u.Username = name;
    u.PasswordHash = "h";
    EXPECT_OK(Insert(db, u));
  }
  dom::User c, d;
  c.Username = "c";
  c.Email = "x@example.org";
  c.PasswordHash = "h";
  d = c;
  d.Username = "d";
  ASSERT_OK(Insert(db, c));
  auto err = Insert(db, d);
  EXPECT_TRUE(IsUniqueViolation(err)) << err.text();
}

// A database whose statement-log lines are kept for the test to read.
struct LoggedDatabase {
  std::mutex mu;
  std::vector<std::string> lines;
  Database db;

  LoggedDatabase() {
    OpenOptions opts;
    opts.statementLog = [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
    db = testing::OpenMigrated(":memory:", opts);
  }
};

TEST(Database, StatementLogInlinesValuesButNeverSecrets) {
  LoggedDatabase logged;
  Database& db = logged.db;
  dom::User u;
  u.Username = "ann";
  u.PasswordHash = "$argon2id$secret-hash";
  u.TOTPSecret = "sealed-totp";
  ASSERT_OK(Insert(db, u));
  dom::User dup = u;
  dup.ID = 0;
  EXPECT_FALSE(Insert(db, dup).ok());
  ASSERT_FALSE(logged.lines.empty());
  const std::string& line = logged.lines.back();
  EXPECT_NE(line.find("UNIQUE constraint failed: users.username"), std::string::npos) << line;
  EXPECT_NE(line.find("'ann'"), std::string::npos) << line;
  EXPECT_NE(line.find("database_test.cpp"), std::string::npos) << line;
  EXPECT_EQ(line.find("secret-hash"), std::string::npos) << line;
  EXPECT_EQ(line.find("sealed-totp"), std::string::npos) << line;
  EXPECT_NE(line.find("[rows:0]"), std::string::npos) << line;
}

// A statement read row by row lives as long as its reader: the reader's pauses do not make it
// slow, a slow step still does. An ordinary statement counts from its first step to its end.
TEST(Database, SlowStatementsByWhatTheDatabaseTook) {
  struct Case {
    const char* name;
    bool rowByRow;
    const char* sql;
    std::chrono::milliseconds readerPause;
    bool slow;
  };
  const std::vector<Case> cases = {
      {"reader pauses an ordinary read", false, "SELECT 1 UNION ALL SELECT 2", std::chrono::milliseconds(250), true},
      {"reader pauses a row-by-row read", true, "SELECT 1 UNION ALL SELECT 2", std::chrono::milliseconds(250), false},
      {"one slow step of a row-by-row read", true, "SELECT pause_ms(250) UNION ALL SELECT 2", {}, true},
      {"a fast row-by-row read", true, "SELECT 1 UNION ALL SELECT 2", {}, false},
  };
  for (const auto& c : cases) {
    LoggedDatabase logged;
    Database& db = logged.db;
    // The database stalls for as long as it is told, inside the step that computes the row.
    for (const auto& conn : db.impl().all) {
      auto pause = [](sqlite3_context* ctx, int, sqlite3_value** argv) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sqlite3_value_int(argv[0])));
        sqlite3_result_int(ctx, 1);
      };
      ASSERT_EQ(sqlite3_create_function(conn->db, "pause_ms", 1, SQLITE_UTF8, nullptr, pause, nullptr, nullptr),
                SQLITE_OK);
    }
    {
      Query q(db, c.sql);
      if (c.rowByRow) q.readRowByRow();
      for (;;) {
        auto row = q.next();
        ASSERT_TRUE(row.ok()) << c.name;
        if (!*row) break;
        std::this_thread::sleep_for(c.readerPause);
      }
    }
    std::lock_guard lock(logged.mu);
    const bool slow = std::any_of(logged.lines.begin(), logged.lines.end(), [](const std::string& l) {
      return l.find("SLOW SQL >= 200ms") != std::string::npos && l.find("[rows:2]") != std::string::npos;
    });
    EXPECT_EQ(slow, c.slow) << c.name;
  }
}

TEST(Database, TimesRoundTripInTheirStoredForm) {
  using namespace std::chrono;
  dom::Time t = sys_days{year{2026} / 12 / 16} + hours{2} + minutes{44} + seconds{48} + nanoseconds{123400000};
  EXPECT_EQ(FormatDBTime(t), "2026-12-16 02:44:48.1234+00:00");
  EXPECT_EQ(ParseDBTime("2026-12-16 02:44:48.1234+00:00"), t);
  EXPECT_EQ(ParseDBTime("2026-12-16T03:44:48.1234+01:00"), t);
  EXPECT_EQ(ParseDBTime("2026-12-16 02:44:48.1234Z"), t);
  EXPECT_EQ(FormatDBTime(sys_days{year{2026} / 1 / 2}), "2026-01-02 00:00:00+00:00");
  EXPECT_FALSE(ParseDBTime("yesterday"));
}

}  // namespace
}  // namespace vyr::storage
