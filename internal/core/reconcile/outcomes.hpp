#pragma once
// The outcomes of a node's applied objects, stored in batches: one commit for many objects
// instead of one each. An outcome waits in memory only between its apply and the next store,
// so a crash in between means no more than that the object is applied again next cycle (the
// applies are idempotent writes on the node); the work queue's rules decide every state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/core/reconcile/node_status.hpp"
#include "internal/storage/repositories/managed_objects.hpp"

namespace vyr::core::reconcile {

// Outcomes stored together at most.
inline constexpr std::size_t kOutcomeBatch = 256;
// The longest the first outcome of a batch waits for more, so the queue's view of a slow node
// lags little behind the node.
inline constexpr std::chrono::milliseconds kOutcomeWait{250};

class OutcomeRecorder {
 public:
  OutcomeRecorder(storage::repositories::ManagedObjectRepository& objects, const NodeLogger& log)
      : objects_(objects), log_(log) {}

  // `job` is the row as read and applied; it must stay in place until the next Store.
  void Done(const domain::ManagedObject& job) { add(Kind::Done, job, {}); }
  void Failed(const domain::ManagedObject& job, std::string text) { add(Kind::Failed, job, std::move(text)); }
  void Conflict(const domain::ManagedObject& job, std::string text) { add(Kind::Conflict, job, std::move(text)); }

  // Stores the waiting outcomes once the batch is full or its first has waited long enough.
  void StoreIfDue();
  // Stores every waiting outcome.
  void Store();
  // Successes whose store failed so far: their objects count as outstanding.
  std::int64_t unstored() const { return unstored_; }

 private:
  enum class Kind { Done, Failed, Conflict };
  struct Outcome {
    Kind kind;
    const domain::ManagedObject* job;
    std::string text;
  };

  void add(Kind kind, const domain::ManagedObject& job, std::string text);
  errs::Error storeOne(const Outcome& o);
  void report(const Outcome& o, const errs::Error& err);

  storage::repositories::ManagedObjectRepository& objects_;
  const NodeLogger& log_;
  std::vector<Outcome> waiting_;
  std::chrono::steady_clock::time_point firstWaiting_;
  std::int64_t unstored_ = 0;
  int batches_ = 0;  // stored so far, counted from 1
};

}  // namespace vyr::core::reconcile
