#pragma once
// The recorded events (site outages, failovers, certificate problems) as operators see them:
// newest first, each with the name of its site.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/topology.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::json {
class Writer;
}

namespace vyr::core::services {

// The most events one list returns; also the list's limit when none in range is given.
inline constexpr std::int64_t kEventListLimit = 500;

struct EventView {
  domain::Event Event;
  std::string SiteName;  // empty: no site, or the site is gone
};
// The event's JSON object with `site_name` after its own members.
std::string ToJSON(const EventView& view);
void WriteJSON(json::Writer& w, const EventView& view);

class EventService {
 public:
  EventService(storage::repositories::EventRepository& events, storage::repositories::SiteRepository& sites);

  // Empty type, site 0 and a false flag match all; a limit outside 1..500 means 500.
  errs::Result<std::vector<EventView>> List(std::string_view type, std::uint64_t siteID, bool unconfirmedOnly,
                                            std::int64_t limit);
  // A missing event is the not-found error; confirming twice succeeds.
  errs::Error Confirm(std::uint64_t id);

 private:
  storage::repositories::EventRepository& events_;
  storage::repositories::SiteRepository& sites_;
};

}  // namespace vyr::core::services
