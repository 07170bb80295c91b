/*
 * Answers the REST calls for static DNS entries from a list held in memory. A PUT or PATCH body
 * passes through one routine that applies and validates its members, and replies are built by one
 * routine that turns an entry into JSON texts. State loading uses the same validation, and state
 * dumping the same JSON form. Route handlers and the dump and load hooks take no lock here,
 * whereas the public accessors take the server's lock before touching the shared entries and
 * settings.
 */
#include "tests/fakes/routeros/fake_routeros.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace vyr::fakes {
namespace {

Response deviceError(int status, std::string message, std::string detail) {
  return Response::Json(status, {{"detail", std::move(detail)}, {"error", status}, {"message", std::move(message)}});
}

Response badRequest(std::string detail) { return deviceError(400, "Bad Request", std::move(detail)); }

Response noSuchItem() { return deviceError(404, "Not Found", "no such item"); }

// RouterOS accepts "1w2d3h4m5s" in any combination, "hh:mm:ss" and a bare number of seconds.
std::optional<std::int64_t> parseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.find(':') != std::string_view::npos) {
    std::int64_t total = 0;
    int parts = 0;
    std::size_t start = 0;
    while (true) {
      const auto colon = s.find(':', start);
      const auto part = s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (part.empty() || !std::all_of(part.begin(), part.end(), ::isdigit)) return std::nullopt;
      // Folds the parts in base 60, so two parts read as minutes and seconds: "01:30:00" gives 1,
      // then 90, then 5400, while "05:00" gives 300.
      total = total * 60 + std::stoll(std::string(part));
      ++parts;
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (parts < 2 || parts > 3) return std::nullopt;
    return total;
  }
  if (std::all_of(s.begin(), s.end(), ::isdigit)) return std::stoll(std::string(s));
  std::int64_t total = 0;
  // Holds the number read so far until its unit letter arrives: "1h30m" adds 1 * 3600, then 30 *
  // 60, giving 5400.
  std::string digits;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits += c;
      continue;
    }
    std::int64_t unit = 0;
    switch (c) {
      case 'w': unit = 604800; break;
      case 'd': unit = 86400; break;
      case 'h': unit = 3600; break;
      case 'm': unit = 60; break;
      case 's': unit = 1; break;
      default: return std::nullopt;
    }
    // A letter with no number before it, as in "hm", is refused.
    if (digits.empty()) return std::nullopt;
    total += std::stoll(digits) * unit;
    digits.clear();
  }
  // Digits left without a unit, as in "1h30", are refused; a text of digits alone was already
  // taken as seconds above.
  if (!digits.empty()) return std::nullopt;
  return total;
}

bool validIPv4(const std::string& s) {
  in_addr a{};
  // inet_pton returns 1 only for a complete dotted address, so an empty text fails as well.
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool validIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// Builds the form that replies, list filters and the state dump share. Type "A" and empty members
// are left out, so a filter on such a property finds nothing to match. Booleans are texts, like
// every other value.
nlohmann::json entryJSON(const RouterOSEntry& e, bool clockDurations) {
  nlohmann::json j = nlohmann::json::object();
  j[".id"] = e.id;
  j["name"] = e.name;
  if (e.type != "A") j["type"] = e.type;
  if (!e.address.empty()) j["address"] = e.address;
  if (!e.cname.empty()) j["cname"] = e.cname;
  j["ttl"] = clockDurations ? RouterOSClockDuration(e.ttlSeconds) : RouterOSDuration(e.ttlSeconds);
  if (!e.comment.empty()) j["comment"] = e.comment;
  j["disabled"] = e.disabled ? "true" : "false";
  j["dynamic"] = "false";
  return j;
}

// Applies the members of a PUT or PATCH body; returns the device's refusal text or "".
std::string apply(const nlohmann::json& body, RouterOSEntry& e) {
  if (!body.is_object()) return "request body must be an object";
  // Members are written into `e` as they are read, so a refusal can leave it half changed. Callers
  // therefore pass a fresh entry or a copy, not a stored one.
  for (const auto& [key, value] : body.items()) {
    if (!value.is_string()) return "value of " + key + " must be a string";
    const std::string v = value.get<std::string>();
    if (key == "name") {
      e.name = v;
    } else if (key == "type") {
      e.type = v;
    } else if (key == "address") {
      e.address = v;
    } else if (key == "cname") {
      e.cname = v;
    } else if (key == "comment") {
      e.comment = v;
    } else if (key == "ttl") {
      const auto ttl = parseDuration(v);
      if (!ttl) return "value of ttl out of range or invalid: " + v;
      e.ttlSeconds = *ttl;
    } else if (key == "disabled") {
      if (v != "true" && v != "false" && v != "yes" && v != "no") return "value of disabled must be a boolean";
      e.disabled = v == "true" || v == "yes";
    } else {
      return "unknown parameter " + key;
    }
  }
  // These checks wait until all members are in, because they judge the merged entry: a PATCH that
  // only sets type to "CNAME" passes if the entry already has a cname.
  if (e.name.empty()) return "name or regexp must be set";
  static const std::vector<std::string> kTypes = {"A", "AAAA", "CNAME", "FWD", "MX", "NS", "NXDOMAIN", "SRV", "TXT"};
  if (std::find(kTypes.begin(), kTypes.end(), e.type) == kTypes.end()) return "invalid value for type: " + e.type;
  if (e.type == "A" && !validIPv4(e.address)) return "invalid value for address: " + e.address;
  if (e.type == "AAAA" && !validIPv6(e.address)) return "invalid value for address: " + e.address;
  if (e.type == "CNAME" && e.cname.empty()) return "cname must be set";
  return "";
}

}  // namespace

// Takes the largest unit first and carries the remainder on: 694861 leaves 90061 after 1w, 3661
// after 1d, 61 after 1h and 1 after 1m, giving "1w1d1h1m1s". Zero needs the early return, since no
// unit would fit and the text would be empty.
std::string RouterOSDuration(std::int64_t seconds) {
  if (seconds <= 0) return "0s";
  std::string out;
  static const std::pair<std::int64_t, char> kUnits[] = {{604800, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  for (const auto& [unit, letter] : kUnits) {
    if (seconds >= unit) {
      out += std::to_string(seconds / unit);
      out += letter;
      seconds %= unit;
    }
  }
  return out;
}

// Days appear only from 86400 seconds up: 93784 is one day and 7384 seconds, printed as
// "1d02:03:04", while 300 prints as "00:05:00". Negative input counts as zero.
std::string RouterOSClockDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", static_cast<long long>(seconds % 86400 / 3600),
                static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
  return seconds >= 86400 ? std::to_string(seconds / 86400) + "d" + clock : std::string(clock);
}

FakeRouterOS::FakeRouterOS(ServerOptions options) : server_(std::move(options)) {
  server_.onUnauthorized([](const Request&) {
    return Response::Json(401, {{"error", 401}, {"message", "Unauthorized"}});
  });
  server_.onNotFound([](const Request& r) {
    // The prefix is six characters long, so "/rest/foo" is refused with 400 and names "foo"; a
    // path outside it gets a plain 404.
    if (r.path.rfind("/rest/", 0) == 0) return badRequest("no such command or directory (" + r.path.substr(6) + ")");
    return Response::Text(404, "Not Found\n");
  });
  server_.route("GET", "/rest/system/resource", [this](const Request&) {
    return Response::Json(200, {{"architecture-name", "x86_64"},
                                {"board-name", "CHR"},
                                {"cpu", "QEMU"},
                                {"cpu-count", "1"},
                                {"platform", "MikroTik"},
                                {"uptime", "1w2d3h4m5s"},
                                {"version", version_}});
  });
  server_.route("GET", "/rest/ip/dns/static", [this](const Request& r) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : entries_) {
      const nlohmann::json j = entryJSON(e, clockDurations_);
      // Query parameters filter by exact property value, as the device's REST API does.
      bool match = true;
      // All parameters have to match for an entry to be listed.
      for (const auto& [k, v] : r.params) {
        // .proplist is accepted but does not filter, and entries still come back with all their
        // properties.
        if (k.rfind(".proplist", 0) == 0) continue;
        // The comparison is with the printed text, so a TTL of 300 seconds is found by "5m" and
        // not by "300s", and by "00:05:00" in clock mode. Testing contains() first matters because
        // `j` is const, and indexing a const object by a missing key is undefined.
        if (!j.contains(k) || j[k] != v) match = false;
      }
      if (match) list.push_back(j);
    }
    return Response::Json(200, list);
  });
  server_.route("PUT", "/rest/ip/dns/static", [this](const Request& r) {
    const auto body = r.json();
    if (!body) return badRequest("JSON parsing error");
    RouterOSEntry e;
    if (body->is_object() && body->contains(".id")) return badRequest("unknown parameter .id");
    if (const std::string refusal = apply(*body, e); !refusal.empty()) return badRequest(refusal);
    // The id is drawn only after the body has passed, so a refused PUT uses up no number.
    e.id = nextId();
    entries_.push_back(e);
    return Response::Json(201, entryJSON(e, clockDurations_));
  });
  // The handlers below copy this lambda, since the local one is gone when the constructor returns.
  // The iterator it yields is valid only until the list changes.
  auto find = [this](const std::string& id) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const RouterOSEntry& e) { return e.id == id; });
  };
  server_.route("GET", "/rest/ip/dns/static/([^/]+)", [this, find](const Request& r) {
    auto it = find(r.captures.at(0));
    if (it == entries_.end()) return noSuchItem();
    return Response::Json(200, entryJSON(*it, clockDurations_));
  });
  server_.route("PATCH", "/rest/ip/dns/static/([^/]+)", [this, find](const Request& r) {
    auto it = find(r.captures.at(0));
    if (it == entries_.end()) return noSuchItem();
    const auto body = r.json();
    if (!body) return badRequest("JSON parsing error");
    if (body->is_object() && body->contains(".id")) return badRequest("unknown parameter .id");
    // Edits a copy that starts from the stored entry: members missing from the body keep their
    // values, and a refusal leaves the stored entry untouched.
    RouterOSEntry changed = *it;
    if (const std::string refusal = apply(*body, changed); !refusal.empty()) return badRequest(refusal);
    *it = changed;
    return Response::Json(200, entryJSON(*it, clockDurations_));
  });
  server_.route("DELETE", "/rest/ip/dns/static/([^/]+)", [this, find](const Request& r) {
    auto it = find(r.captures.at(0));
    if (it == entries_.end()) return noSuchItem();
    entries_.erase(it);
    return Response::Empty(204);
  });
  server_.onStateDump([this] { return dump(); });
  server_.onStateLoad([this](const nlohmann::json& j) { return load(j); });
}

// Ids are hexadecimal and start at "*1", so the tenth is "*A" and the sixteenth "*10". The counter
// only goes up, so deleting an entry does not free its id.
std::string FakeRouterOS::nextId() {
  char buf[24];
  std::snprintf(buf, sizeof buf, "*%llX", static_cast<unsigned long long>(++lastId_));
  return buf;
}

std::vector<RouterOSEntry> FakeRouterOS::entries() const {
  auto lock = server_.lock();
  return entries_;
}

std::string FakeRouterOS::addEntry(RouterOSEntry entry) {
  auto lock = server_.lock();
  // Replaces whatever id the caller set. The entry is stored without the checks a PUT body goes
  // through.
  entry.id = nextId();
  entries_.push_back(entry);
  return entry.id;
}

void FakeRouterOS::setClockDurations(bool on) {
  auto lock = server_.lock();
  clockDurations_ = on;
}

void FakeRouterOS::setDisabled(const std::string& id, bool disabled) {
  auto lock = server_.lock();
  // An unknown id changes nothing and is not reported.
  for (auto& e : entries_)
    if (e.id == id) e.disabled = disabled;
}

void FakeRouterOS::setVersion(std::string version) {
  auto lock = server_.lock();
  version_ = std::move(version);
}

nlohmann::json FakeRouterOS::dump() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries_) list.push_back(entryJSON(e, clockDurations_));
  return {{"version", version_}, {"entries", list}};
}

// {"version": text, "entries": [{name, type, address, cname, ttl, comment}]}: the entries
// replace the current ones and get fresh ids; every member optional.
std::string FakeRouterOS::load(const nlohmann::json& j) {
  if (!j.is_object()) return "state must be an object";
  // Entries are collected here first, so one bad item refuses the load before the current list is
  // cleared.
  std::vector<RouterOSEntry> loaded;
  if (j.contains("entries")) {
    if (!j["entries"].is_array()) return "entries must be a list";
    for (const auto& item : j["entries"]) {
      RouterOSEntry e;
      if (std::string refusal = apply(item, e); !refusal.empty()) return refusal;
      loaded.push_back(e);
    }
    entries_.clear();
    for (auto& e : loaded) {
      // Numbering goes on across a load: if "*2" was the last id given, the first loaded entry
      // becomes "*3".
      e.id = nextId();
      entries_.push_back(e);
    }
  }
  // A version that is not a text is ignored, not refused.
  if (j.contains("version") && j["version"].is_string()) version_ = j["version"].get<std::string>();
  return "";
}

}  // namespace vyr::fakes
