#include "internal/api/controllers/kept_answer.hpp"

#include <utility>

#include "internal/api/controllers/conventions.hpp"
#include "internal/api/router/gzip.hpp"

namespace vyr::api::controllers {

KeptAnswer::KeptAnswer(const storage::Database& db, const std::vector<std::string>& tables, Make make, Stamp stamp)
    : db_(db), watch_(db.valid() ? db.Watch(tables) : nullptr), make_(std::move(make)), stamp_(std::move(stamp)) {}

errs::Result<std::shared_ptr<const SharedBody>> KeptAnswer::made() const {
  auto json = make_();
  VYR_TRY(json);
  auto body = std::make_shared<SharedBody>();
  body->gzipped = Gzip(*json);
  body->plain = std::move(*json);
  return std::shared_ptr<const SharedBody>(std::move(body));
}

KeptAnswer::~KeptAnswer() {
  {
    std::lock_guard lock(remakeMu_);
    stopping_ = true;
  }
  remakeCv_.notify_all();
  if (remaker_.joinable()) remaker_.join();
}

std::shared_ptr<const SharedBody> KeptAnswer::currentFor(const std::string& stamp) {
  std::lock_guard lock(keptMu_);
  return kept_ && keptGeneration_ == watch_->generation() && keptStamp_ == stamp ? kept_ : nullptr;
}

errs::Result<std::shared_ptr<const SharedBody>> KeptAnswer::Get(std::uint64_t reader) {
  // Inside a transaction the reads may see changes that no watch has counted yet (or that
  // are rolled back): such a body is used once and not kept.
  if (!watch_ || db_.Held()) return made();
  // Read before the body, like the generation: a write after it leaves another reading.
  std::string stamp;
  if (stamp_) {
    auto read = stamp_();
    if (!read) return made();
    stamp = std::move(*read);
  }
  if (auto kept = currentFor(stamp)) return kept;
  std::shared_ptr<const SharedBody> before;
  {
    std::lock_guard lock(keptMu_);
    const auto wrote = reader ? writers_.find(reader) : writers_.end();
    if (wrote == writers_.end() || wrote->second <= keptGeneration_) before = kept_;
  }
  if (before) {
    remakeApart();
    return before;
  }
  return remake(stamp);
}

errs::Result<std::shared_ptr<const SharedBody>> KeptAnswer::remake(const std::string& stamp) {
  std::lock_guard making(makeMu_);
  if (auto kept = currentFor(stamp)) return kept;
  // Taken before the reads: a change committed while they run leaves a newer generation
  // behind, so what they gave is never taken for current afterwards.
  const std::uint64_t generation = watch_->generation();
  auto fresh = made();
  VYR_TRY(fresh);
  std::lock_guard lock(keptMu_);
  kept_ = *fresh;
  keptGeneration_ = generation;
  keptStamp_ = stamp;
  return fresh;
}

void KeptAnswer::NoteWriter(std::uint64_t writer) {
  if (!watch_ || writer == 0) return;
  std::lock_guard lock(keptMu_);
  writers_[writer] = watch_->generation();
}

void KeptAnswer::remakeApart() {
  {
    std::lock_guard lock(remakeMu_);
    if (stopping_) return;
    remakeWanted_ = true;
    if (!remaker_.joinable()) {
      remaker_ = std::thread([this] {
        std::unique_lock lock(remakeMu_);
        for (;;) {
          remakeCv_.wait(lock, [&] { return remakeWanted_ || stopping_; });
          if (stopping_) return;
          remakeWanted_ = false;
          lock.unlock();
          // A failure leaves the body kept before; the next reader after a change asks again.
          std::string stamp;
          auto read = stamp_ ? stamp_() : errs::Result<std::string>(std::string());
          if (read) (void)remake(*read);
          lock.lock();
        }
      });
    }
  }
  remakeCv_.notify_one();
}

errs::Error ReplyKept(Context& c, int status, std::shared_ptr<const SharedBody> body) {
  VYR_TRY(ReplyJSON(c, status, std::string()));
  c.resp.shared = std::move(body);
  return {};
}

}  // namespace vyr::api::controllers
