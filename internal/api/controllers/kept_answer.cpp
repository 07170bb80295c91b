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

errs::Result<std::shared_ptr<const SharedBody>> KeptAnswer::Get() {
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
  auto current = [&]() -> std::shared_ptr<const SharedBody> {
    std::lock_guard lock(keptMu_);
    return kept_ && keptGeneration_ == watch_->generation() && keptStamp_ == stamp ? kept_ : nullptr;
  };
  if (auto kept = current()) return kept;
  std::lock_guard making(makeMu_);
  if (auto kept = current()) return kept;
  // Taken before the reads: a change committed while they run leaves a newer generation
  // behind, so what they gave is never taken for current afterwards.
  const std::uint64_t generation = watch_->generation();
  auto fresh = made();
  VYR_TRY(fresh);
  std::lock_guard lock(keptMu_);
  kept_ = *fresh;
  keptGeneration_ = generation;
  keptStamp_ = std::move(stamp);
  return fresh;
}

errs::Error ReplyKept(Context& c, int status, std::shared_ptr<const SharedBody> body) {
  VYR_TRY(ReplyJSON(c, status, std::string()));
  c.resp.shared = std::move(body);
  return {};
}

}  // namespace vyr::api::controllers
