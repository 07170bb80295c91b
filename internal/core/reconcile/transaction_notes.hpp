#pragma once
// The configuration transactions that the node tasks open on proxy nodes, noted in the
// database for all tasks together. A task waits until its transaction's note is committed,
// so every transaction is noted before its first change; the notes other tasks ask for
// meanwhile share the next commit, so the tasks do not queue for the writers' turn one
// note at a time. An ended transaction is forgotten with the next commit: until then a
// killed process leaves its id noted, and the next cycle removes it again (the node answers
// that it is gone, which is no error).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/errs/error.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::core::reconcile {

class TransactionNotes {
 public:
  // Without a repository nothing is noted.
  explicit TransactionNotes(storage::repositories::NodeTransactionRepository* repo) : repo_(repo) {}

  // Returns once the note is committed, or with the error that kept it from the store.
  errs::Error Opened(std::uint64_t nodeID, std::string_view transactionID);
  // Never waits: the id goes with the next commit.
  void Closed(std::uint64_t nodeID, std::string_view transactionID);
  // Commits the removal of every ended transaction still noted.
  errs::Error Flush();

 private:
  struct Batch {
    std::vector<domain::NodeTransaction> opened;
    bool done = false;
    std::vector<errs::Error> errors;  // one for each opened, once done
  };
  // One commit of the waiting batch and the ended transactions; `lock` holds mu_ on entry and
  // on return, and no other commit is under way.
  errs::Error write(std::unique_lock<std::mutex>& lock);

  storage::repositories::NodeTransactionRepository* repo_;
  std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  bool writing_ = false;
  std::shared_ptr<Batch> next_;  // the notes the next commit takes
  std::vector<domain::NodeTransaction> closed_;
};

}  // namespace vyr::core::reconcile
