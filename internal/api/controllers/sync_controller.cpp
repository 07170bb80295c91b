/*
 * Serves the synchronisation listing, its summaries and the operator's actions on one object. List
 * is the involved part: it reads the filters, takes a place under the limits on listings in
 * flight, and then either builds a short page in memory or leaves behind a stream that writes the
 * rows after the handler has returned. The place is held by a shared pointer, so each way out
 * gives it back.
 */
#include "internal/api/controllers/sync_controller.hpp"

#include "internal/api/apierr/apierr.hpp"
#include "internal/api/controllers/conventions.hpp"
#include "internal/api/controllers/handle.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/json/writer.hpp"

namespace vyr::api::controllers {

namespace services = core::services;

namespace {

// Pages up to this many rows are answered whole rather than streamed: a few megabytes at most.
constexpr std::size_t kWholePageRows = 500;

}  // namespace

errs::Error SyncController::List(Context& c) {
  storage::repositories::ObjectFilter filter;
  filter.NodeKind = c.req.queryValue("node_kind").value_or("");
  filter.State = c.req.queryValue("state").value_or("");
  filter.Kind = c.req.queryValue("kind").value_or("");
  auto nodeID = QueryNumber(c, "node_id", 64);
  VYR_TRY(nodeID);
  filter.NodeID = *nodeID;
  // Only the exact value 1 turns this filter on, whereas payloads below are included unless the
  // value is exactly 0.
  filter.Unsynced = c.req.queryValue("unsynced").value_or("") == "1";
  services::SyncPage page;
  auto offset = QueryNumber(c, "offset", 32);
  VYR_TRY(offset);
  page.offset = offset->value_or(0);
  auto limit = QueryNumber(c, "limit", 32);
  VYR_TRY(limit);
  if (*limit) page.limit = **limit;
  page.payloads = c.req.queryValue("payload").value_or("") != "0";

  const core::domain::User* caller = middlewares::CurrentUser(c);
  // Requests without a user share the count kept under id 0.
  const std::uint64_t user = caller ? caller->ID : 0;
  {
    std::lock_guard lock(places_->mu);
    // Indexing creates a zero entry for a new user, which is why a refusal erases it again. With
    // limits 2 and 1, a user already holding a listing is refused even when only one is in flight.
    std::size_t& mine = places_->byUser[user];
    if (places_->all >= limits_.inFlight || mine >= limits_.perUser) {
      if (mine == 0) places_->byUser.erase(user);
      c.resp.set("Retry-After", std::to_string(limits_.retryAfter.count()));
      return apierr::New(503, "errors.api.busy");
    }
    ++places_->all;
    ++mine;
  }
  // Given back when the stream is done (or never started).
  std::shared_ptr<void> place(places_.get(), [places = places_, user](void*) {
    // The deleter owns a copy of places, so the mutex and counts still exist if the stream ends
    // after the controller is gone.
    std::lock_guard lock(places->mu);
    --places->all;
    if (auto it = places->byUser.find(user); it != places->byUser.end() && --it->second == 0) {
      places->byUser.erase(it);
    }
  });
  auto names = sync_->Names();
  VYR_TRY(names);
  // A limit of 500 is answered whole; 501, or no limit, is streamed. A whole page also holds its
  // place until this method returns.
  if (page.limit && *page.limit <= kWholePageRows) {
    // A page is small: written whole here, it skips a stream's hops between threads, which
    // cost a page most of its time on a busy machine.
    std::string body;
    VYR_TRY(sync_->WriteList(
        filter, *names,
        [&](std::string_view piece) {
          body.append(piece);
          return true;
        },
        services::kSyncListPieceBytes, page));
    return ReplyJSON(c, 200, std::move(body));
  }
  // The status is fixed before any row is read, so a later failure can only end the stream early,
  // by returning false.
  c.resp.status = 200;
  c.resp.set("Content-Type", "application/json");
  c.resp.stream = [sync = sync_, filter = std::move(filter), page, names = std::move(*names), place = std::move(place),
                   deadline = limits_.deadline](const Response::BodyWriter& write) {
    // The clock starts when the stream runs, not when the request arrived. It is checked before
    // each piece, so a write already under way is not interrupted.
    const auto until = std::chrono::steady_clock::now() + deadline;
    return sync
        ->WriteList(
            filter, names,
            [&](std::string_view piece) { return std::chrono::steady_clock::now() < until && write(piece); },
            services::kSyncListPieceBytes, page)
        .ok();
  };
  return {};
}

errs::Error SyncController::Summary(Context& c) {
  auto summary = sync_->Summary();
  VYR_TRY(summary);
  return ReplyJSON(c, 200, services::ToJSON(*summary));
}

errs::Error SyncController::HostSites(Context& c) {
  auto states = sync_->HostSites();
  VYR_TRY(states);
  json::Writer w;
  w.beginArray();
  for (const auto& s : *states) services::WriteJSON(w, s);
  w.endArray();
  return ReplyJSON(c, 200, w.take());
}

errs::Error SyncController::Retry(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  VYR_TRY(sync_->Retry(*id));
  return ReplyNoContent(c);
}

errs::Error SyncController::Approve(Context& c) {
  auto id = ParamID(c);
  VYR_TRY(id);
  VYR_TRY(sync_->Approve(*id));
  return ReplyNoContent(c);
}

void SyncController::Routes(const Group& api, std::shared_ptr<SyncController> self) {
  using middlewares::RequirePermission;
  api.Get("/sync", {RequirePermission("sync:read")}, Handle(self, &SyncController::List));
  api.Get("/sync/summary", {RequirePermission("sync:read")}, Handle(self, &SyncController::Summary));
  api.Get("/sync/hosts", {RequirePermission("sync:read")}, Handle(self, &SyncController::HostSites));
  api.Post("/sync/:id/retry", {RequirePermission("sync:write")}, Handle(self, &SyncController::Retry));
  api.Post("/sync/:id/approve", {RequirePermission("sync:write")}, Handle(self, &SyncController::Approve));
}

}  // namespace vyr::api::controllers
