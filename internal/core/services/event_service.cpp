/*
 * Serves stored events to operators by joining them in memory with the names of their sites. List
 * loads the filtered events first and then one map of site names, so a failed event query ends the
 * call while a failed site query only leaves names empty.
 */
#include "internal/core/services/event_service.hpp"

#include <map>

#include "internal/core/services/view_json.hpp"

namespace vyr::core::services {

namespace repos = storage::repositories;

std::string ToJSON(const EventView& view) { return RecordWithNames(view.Event, {{"site_name", view.SiteName}}); }

void WriteJSON(json::Writer& w, const EventView& view) { w.raw(ToJSON(view)); }

EventService::EventService(repos::EventRepository& events, repos::SiteRepository& sites)
    : events_(events), sites_(sites) {}

errs::Result<std::vector<EventView>> EventService::List(std::string_view type, std::uint64_t siteID,
                                                        bool unconfirmedOnly, std::int64_t limit) {
  // Zero and negative values count as out of range: -3, 0 and 501 become 500, while 1 and 500 pass
  // unchanged.
  if (limit < 1 || limit > kEventListLimit) limit = kEventListLimit;
  VYR_ASSIGN_OR_RETURN(auto events, events_.FindAll(type, siteID, unconfirmedOnly, limit));

  // Site names are a courtesy: without them the events are still worth showing.
  std::map<std::uint64_t, std::string> siteNames;
  if (auto sites = sites_.FindAll()) {
    for (auto& s : *sites) siteNames.emplace(s.ID, std::move(s.Name));
  }

  std::vector<EventView> out;
  out.reserve(events.size());
  for (auto& e : events) {
    // The event moves into the view first, so the site ID is read from v.Event below, not from e.
    EventView v{std::move(e), {}};
    if (v.Event.SiteID) {
      if (auto it = siteNames.find(*v.Event.SiteID); it != siteNames.end()) v.SiteName = it->second;
    }
    out.push_back(std::move(v));
  }
  return out;
}

errs::Error EventService::Confirm(std::uint64_t id) { return events_.Confirm(id); }

}  // namespace vyr::core::services
