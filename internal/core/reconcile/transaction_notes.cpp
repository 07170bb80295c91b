#include "internal/core/reconcile/transaction_notes.hpp"

#include <exception>
#include <string>
#include <utility>

namespace vyr::core::reconcile {

namespace {

domain::NodeTransaction Note(std::uint64_t nodeID, std::string_view transactionID) {
  domain::NodeTransaction t;
  t.NodeID = nodeID;
  t.TransactionID = std::string(transactionID);
  return t;
}

}  // namespace

errs::Error TransactionNotes::Opened(std::uint64_t nodeID, std::string_view transactionID) {
  if (!repo_) return {};
  std::unique_lock lock(mu_);
  if (!next_) next_ = std::make_shared<Batch>();
  const std::shared_ptr<Batch> mine = next_;
  const std::size_t at = mine->opened.size();
  mine->opened.push_back(Note(nodeID, transactionID));
  while (!mine->done) {
    // A batch is taken only by a commit, which ends it before the next can start: with no
    // commit under way, this one is still the waiting batch.
    if (!writing_) {
      (void)write(lock);
    } else {
      cv_.wait(lock);
    }
  }
  return mine->errors[at];
}

void TransactionNotes::Closed(std::uint64_t nodeID, std::string_view transactionID) {
  if (!repo_) return;
  std::lock_guard lock(mu_);
  closed_.push_back(Note(nodeID, transactionID));
}

errs::Error TransactionNotes::Flush() {
  if (!repo_) return {};
  std::unique_lock lock(mu_);
  errs::Error err;
  while (!closed_.empty()) {
    if (!writing_) {
      err = write(lock);
    } else {
      cv_.wait(lock);
    }
  }
  return err;
}

errs::Error TransactionNotes::write(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  const std::shared_ptr<Batch> batch = std::move(next_);
  next_.reset();
  // Ids whose removal fails stay noted, and the next cycle removes their transactions again.
  const std::vector<domain::NodeTransaction> closed = std::move(closed_);
  closed_.clear();
  lock.unlock();
  const std::vector<domain::NodeTransaction> none;
  auto change = [&](const std::vector<domain::NodeTransaction>& add,
                    const std::vector<domain::NodeTransaction>& remove) -> errs::Error {
    try {
      return repo_->Change(add, remove);
    } catch (const std::exception& e) {
      // The tasks waiting for this commit must still have their answer.
      return errs::New(std::string("note transactions: ") + e.what());
    }
  };
  const std::vector<domain::NodeTransaction>& opened = batch ? batch->opened : none;
  errs::Error err = change(opened, closed);
  std::vector<errs::Error> errors(opened.size(), err);
  if (!err.ok() && opened.size() + closed.size() > 1) {
    // One note the store refuses (its node was removed meanwhile, say) fails alone.
    (void)change(none, closed);
    for (std::size_t i = 0; i < opened.size(); ++i) errors[i] = change({opened[i]}, none);
  }
  lock.lock();
  if (batch) {
    batch->errors = std::move(errors);
    batch->done = true;
  }
  writing_ = false;
  cv_.notify_all();
  return err;
}

}  // namespace vyr::core::reconcile
