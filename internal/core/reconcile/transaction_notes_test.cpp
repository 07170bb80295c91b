#include "internal/core/reconcile/transaction_notes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/reconcile/planner_test_support.hpp"
#include "internal/errs/errs_test_support.hpp"

namespace vyr::core::reconcile {
namespace {

using testing::World;

// Eight node tasks open and end transactions side by side: every note is stored by the time
// its task goes on, and once the tasks have flushed, only the transactions still open are noted.
TEST(TransactionNotes, EveryTaskFindsItsNoteStoredBeforeItGoesOn) {
  World w;
  const auto site = w.site("s1");
  auto repo = storage::repositories::NewNodeTransactionRepository(w.db);
  TransactionNotes notes(repo.get());
  constexpr int kTasks = 8, kEach = 40;
  std::vector<std::uint64_t> nodes;
  for (int t = 0; t < kTasks; ++t) nodes.push_back(w.proxy("p" + std::to_string(t), site.ID).ID);
  std::vector<int> missing(kTasks, 0);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "tx-" + std::to_string(i);
        if (!notes.Opened(nodes[t], id).ok()) ++missing[t];
        auto noted = repo->ForNode(nodes[t]);
        if (!noted || std::find(noted->begin(), noted->end(), id) == noted->end()) ++missing[t];
        // The last one of each task stays open.
        if (i + 1 < kEach) notes.Closed(nodes[t], id);
      }
      EXPECT_OK(notes.Flush());
    });
  }
  for (auto& t : tasks) t.join();
  for (int t = 0; t < kTasks; ++t) {
    EXPECT_EQ(missing[t], 0) << "task " << t;
    EXPECT_EQ(*repo->ForNode(nodes[t]), std::vector<std::string>{"tx-" + std::to_string(kEach - 1)});
  }
}

// A note the store refuses fails alone: the ended transaction that waited for the same commit
// is forgotten all the same, and the next note is stored.
TEST(TransactionNotes, ARefusedNoteFailsAlone) {
  World w;
  const auto site = w.site("s1");
  const auto node = w.proxy("p1", site.ID);
  auto repo = storage::repositories::NewNodeTransactionRepository(w.db);
  TransactionNotes notes(repo.get());
  ASSERT_OK(notes.Opened(node.ID, "tx-1"));
  notes.Closed(node.ID, "tx-1");
  EXPECT_FALSE(notes.Opened(node.ID + 100, "of a removed node").ok());
  EXPECT_TRUE(repo->ForNode(node.ID)->empty());
  ASSERT_OK(notes.Opened(node.ID, "tx-2"));
  EXPECT_EQ(*repo->ForNode(node.ID), std::vector<std::string>{"tx-2"});
}

// An ended transaction stays noted until the next commit; a task killed before it leaves only
// ids that the next cycle removes again.
TEST(TransactionNotes, EndedTransactionsGoWithTheNextCommit) {
  World w;
  const auto site = w.site("s1");
  const auto node = w.proxy("p1", site.ID);
  auto repo = storage::repositories::NewNodeTransactionRepository(w.db);
  TransactionNotes notes(repo.get());
  ASSERT_OK(notes.Opened(node.ID, "tx-1"));
  notes.Closed(node.ID, "tx-1");
  EXPECT_EQ(*repo->ForNode(node.ID), std::vector<std::string>{"tx-1"});
  ASSERT_OK(notes.Opened(node.ID, "tx-2"));
  EXPECT_EQ(*repo->ForNode(node.ID), std::vector<std::string>{"tx-2"});
  notes.Closed(node.ID, "tx-2");
  ASSERT_OK(notes.Flush());
  EXPECT_TRUE(repo->ForNode(node.ID)->empty());
  ASSERT_OK(notes.Flush());
}

}  // namespace
}  // namespace vyr::core::reconcile
