#include "internal/api/controllers/kept_answer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/errs/errs_test_support.hpp"
#include "internal/storage/database_test_support.hpp"

namespace vyr::api::controllers {
namespace {

using namespace std::chrono_literals;

// A body maker that tells which change it has seen and can be held at a gate.
struct Maker {
  std::atomic<int> version{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;  // guarded by mu
  std::atomic<int> made{0};

  errs::Result<std::string> operator()() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    ++made;
    return "[" + std::to_string(version.load()) + "]";
  }
  void hold() {
    std::lock_guard lock(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

std::string bodyOf(const errs::Result<std::shared_ptr<const SharedBody>>& r) { return r ? (*r)->plain : "<error>"; }

// After a change, readers get the body kept before at once while a fresh one is made apart
// (the maker is held meanwhile); the one who sent the change waits for the fresh one, and
// everyone gets it once it is made.
TEST(KeptAnswer, ReadersDoNotWaitForARemakeButTheWriterSeesItsChange) {
  storage::testing::TempDir dir;
  storage::Database db = storage::testing::OpenMigrated(dir.file("vyr.db"));
  ASSERT_OK(db.Exec("CREATE TABLE kept_things (x INTEGER)"));
  Maker maker;
  KeptAnswer kept(db, {"kept_things"}, [&] { return maker(); });
  ASSERT_EQ(bodyOf(kept.Get()), "[0]");
  EXPECT_EQ(bodyOf(kept.Get(7)), "[0]");
  EXPECT_EQ(maker.made, 1) << "an unchanged answer is kept";

  maker.hold();
  maker.version = 1;
  ASSERT_OK(db.Exec("INSERT INTO kept_things VALUES (1)"));
  kept.NoteWriter(9);
  for (std::uint64_t reader : {0, 7, 8}) EXPECT_EQ(bodyOf(kept.Get(reader)), "[0]") << "reader " << reader;
  auto writer = std::async(std::launch::async, [&] { return bodyOf(kept.Get(9)); });
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout) << "the writer got the list from before its change";
  maker.release();
  EXPECT_EQ(writer.get(), "[1]");
  std::string seen;
  for (int i = 0; i < 400 && seen != "[1]"; ++i) {
    if (i > 0) std::this_thread::sleep_for(5ms);
    seen = bodyOf(kept.Get(7));
  }
  EXPECT_EQ(seen, "[1]") << "the fresh list reaches the other readers";
}

}  // namespace
}  // namespace vyr::api::controllers
