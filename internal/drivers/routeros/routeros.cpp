/*
 * Makes a device's static DNS entries match the wanted record sets by way of REST calls. Reads go
 * through list(), which fills known_ from readList() and entryFrom() when it is empty;
 * SetRecordSet and DeleteRecordSet pick their entries from that list, and write() and
 * deleteEntry() send the changes and then update known_ or drop it. A dropped list costs one more
 * read on the next call. Entry texts are read leniently: an unreadable TTL becomes 0 and a missing
 * type is inferred, while an item of the wrong JSON shape fails the read.
 */
#include "internal/drivers/routeros/routeros.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "internal/drivers/http/decode.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/drivers/record_sets/record_sets.hpp"
#include "internal/drivers/record_types.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/quote.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::drivers::routeros {
namespace {

std::string_view nameOf(const Record& r) { return r.Name; }
std::string_view idOf(const Record& r) { return r.ID; }

constexpr std::string_view kResourcePath = "/system/resource";
constexpr std::string_view kStaticPath = "/ip/dns/static";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// a * b + c without overflow, or false.
bool mulAdd(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t& out) {
  // The factors come in by value, so out may be the same variable as a. After false, out is either
  // untouched or holds a wrapped sum, so callers must discard it.
  std::int64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) return false;
  return !__builtin_add_overflow(p, c, &out);
}

errs::Error notReadable(std::string_view path, std::string_view what, const json::Value& v) {
  return http::InvalidJSON(path, errs::New("json: cannot unmarshal " + std::string(v.type_name()) + " into " +
                                           std::string(what)));
}

Record toRecord(const routerosRecord& e) {
  Record r;
  r.ID = e.id;
  r.Name = e.name;
  r.Type = typeFromRouterOS(e);
  // A cname wins over an address whatever the type says; with neither, the value is empty.
  r.Value = e.cname.empty() ? e.address : e.cname;
  // An unreadable TTL turns into 0, which differs from any positive TTL of a set, so SetRecordSet
  // writes such an entry again.
  r.TTLSeconds = secondsFromDuration(e.ttl);
  r.Marker = e.comment;
  r.Disabled = e.disabled == "true" || e.disabled == "yes";
  return r;
}

// A set without a TTL leaves the device's own TTL in place, so any TTL matches it.
bool ttlMatches(const Record& entry, const RecordSet& set) {
  // With 300 wanted, an entry at 60 does not match and gets patched; with 0 wanted, 60 and 300
  // both match.
  return set.TTLSeconds <= 0 || entry.TTLSeconds == set.TTLSeconds;
}

}  // namespace

std::string idPath(std::string_view id) {
  // Escaping comes first and the star is put back afterwards, so a slash in an id stays escaped:
  // "a/b" ends as "a%2Fb".
  std::string segment = http::EscapePathSegment(id);
  std::string out = std::string(kStaticPath) + "/";
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment.compare(i, 3, "%2A") == 0) {
      out += '*';
      // Skips two characters of the escape; the loop's own increment takes the third.
      i += 2;
    } else {
      out += segment[i];
    }
  }
  return out;
}

std::string typeFromRouterOS(const routerosRecord& entry) {
  if (!entry.type.empty()) return text::ToUpper(entry.type);
  if (!entry.cname.empty()) return std::string(TextOf(RecordType::CNAME));
  // A colon occurs in IPv6 text but not in dotted IPv4, so it is enough to tell the two apart.
  if (entry.address.find(':') != std::string::npos) return std::string(TextOf(RecordType::AAAA));
  return std::string(TextOf(RecordType::A));
}

namespace {

// Base-60 fold of two or three whole parts (hours, minutes, seconds or minutes, seconds);
// nothing for any other text.
std::optional<std::int64_t> clockSeconds(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    // Empty parts are kept, so "1:" splits into "1" and "" and is refused below instead of passing
    // as a shorter clock.
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  std::int64_t total = 0;
  for (std::string_view part : parts) {
    // One leading plus is accepted; a minus is not a digit and fails the next check.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty() || !std::all_of(part.begin(), part.end(), isDigit)) return std::nullopt;
    std::int64_t n = 0;
    for (char c : part) {
      if (!mulAdd(n, 10, c - '0', n)) return std::nullopt;
    }
    // "1:30" folds to 1, then 1 * 60 + 30 = 90. Parts are not capped at 59, so "1:75" gives 135.
    if (!mulAdd(total, 60, n, total)) return std::nullopt;
  }
  return total;
}

// Zero means "not a unit", and callers use it as that test. Upper-case letters are not units.
std::int64_t unitSeconds(char c) {
  switch (c) {
    case 'w': return 604800;
    case 'd': return 86400;
    case 'h': return 3600;
    case 'm': return 60;
    case 's': return 1;
    default: return 0;
  }
}

// Runs of digits each closed by a unit letter ("1w2d3h4m5s"); nothing for any other text.
std::optional<std::int64_t> unitRunSeconds(std::string_view text) {
  std::int64_t total = 0;
  std::int64_t run = 0;
  bool inRun = false;
  for (char c : text) {
    if (isDigit(c)) {
      if (!mulAdd(run, 10, c - '0', run)) return std::nullopt;
      inRun = true;
      continue;
    }
    const std::int64_t unit = unitSeconds(c);
    // A unit needs digits right before it, so "h" alone is refused. Units may repeat and come in
    // any order: "10s5s" is 15.
    if (unit == 0 || !inRun) return std::nullopt;
    std::int64_t part = 0;
    if (!mulAdd(run, unit, 0, part) || __builtin_add_overflow(total, part, &total)) return std::nullopt;
    run = 0;
    inRun = false;
  }
  // Digits left without a unit refuse the whole text, as in "300" or "1h30".
  if (inRun) return std::nullopt;
  return total;
}

}  // namespace

std::int64_t secondsFromClock(std::string_view text) { return clockSeconds(text).value_or(0); }

std::int64_t secondsFromDuration(std::string_view input) {
  const std::string text = text::TrimSpace(input);
  if (text.empty()) return 0;
  const auto colon = text.find(':');
  if (colon == std::string::npos) return unitRunSeconds(text).value_or(0);
  // Longer TTLs come printed as whole units before a clock: "1d02:03:04", "1w2d03:04:05".
  const std::string_view head = std::string_view(text).substr(0, colon);
  // The last non-digit before the first colon ends the units. In "1d02:03:04" that is the "d":
  // "1d" gives 86400, "02:03:04" gives 7384, together 93784.
  const auto lastUnit = head.find_last_not_of("0123456789");
  // Without a unit letter there the whole text goes to the clock reader, which takes "+1:30" and
  // turns "1x02:03:04" into 0.
  if (lastUnit == std::string_view::npos || unitSeconds(head[lastUnit]) == 0) return secondsFromClock(text);
  const auto units = unitRunSeconds(head.substr(0, lastUnit + 1));
  const auto clock = clockSeconds(std::string_view(text).substr(lastUnit + 1));
  std::int64_t total = 0;
  // One unreadable half discards both: "d02:03:04" has no count before its unit, "1d02:03:04:05"
  // has four clock parts.
  if (!units || !clock || __builtin_add_overflow(*units, *clock, &total)) return 0;
  return total;
}

RouterOS::RouterOS(std::string_view endpointURL, std::string_view userName, std::string_view password, bool tlsVerify,
                   http::AnswerDecodes* decodes)
    : client_(endpointURL, userName, password, tlsVerify, decodes) {}

errs::Result<DNSInfo> RouterOS::Probe(const Context& ctx) {
  json::Value resource;
  VYR_TRY(client_.request(ctx, "GET", kResourcePath, nullptr, std::nullopt, &resource));
  DNSInfo info;
  // A null answer is let through and leaves the version empty; other non-objects are errors.
  if (resource.is_object()) {
    if (auto err = json::Read(resource, "version", info.Version); !err.ok())
      return http::InvalidJSON(kResourcePath, err);
  } else if (!resource.is_null()) {
    return notReadable(kResourcePath, "the system resource", resource);
  }
  // The probe always reads the entries afresh; the list it read is then the one the driver knows.
  auto records = readList(ctx);
  if (!records.ok()) {
    return errs::Errorf(records.error(), "static DNS entries not readable: {}", records.error().text());
  }
  // Reached only after a complete read, so a failed probe leaves an earlier known_ as it was.
  known_.emplace(std::move(*records), nameOf, idOf);
  info.TTLPerEntry = true;
  info.TTLSeconds = 0;
  info.Marker = true;
  info.Types = RecordTypeTexts();
  return info;
}

namespace {

// One static entry of the device's JSON; a member that is not text is an error.
errs::Result<Record> entryFrom(std::string_view path, const json::Value& item) {
  if (!item.is_object()) return notReadable(path, "a static entry", item);
  routerosRecord e;
  const std::pair<std::string_view, std::string*> members[] = {
      {".id", &e.id},      {"name", &e.name}, {"type", &e.type},      {"address", &e.address},
      {"cname", &e.cname}, {"ttl", &e.ttl},   {"comment", &e.comment}};
  for (const auto& [member, target] : members) {
    // One unreadable member fails the entry, and through readList() the whole list, so known_ is
    // not filled from a partial read.
    if (auto err = json::Read(item, member, *target); !err.ok()) return http::InvalidJSON(path, err);
  }
  // The REST API gives every value as text; a boolean is read as well.
  if (const auto d = item.find("disabled"); d != item.end()) {
    // Booleans become the texts toRecord() compares with. A value of another kind is passed over
    // and the entry counts as switched on.
    if (d->is_boolean()) e.disabled = d->get<bool>() ? "true" : "false";
    else if (d->is_string()) e.disabled = d->get<std::string>();
  }
  return toRecord(e);
}

}  // namespace

errs::Result<std::vector<Record>> RouterOS::readList(const Context& ctx) {
  std::vector<Record> records;
  VYR_ASSIGN_OR_RETURN(auto top, client_.requestList(ctx, kStaticPath, nullptr, [&](json::Value&& item) {
    if (item.is_null()) return errs::Error();
    auto entry = entryFrom(kStaticPath, item);
    if (!entry.ok()) return entry.error();
    records.push_back(std::move(*entry));
    return errs::Error();
  }));
  // Null counts as an empty list; an object or a plain value is an error.
  if (!top.is_array() && !top.is_null()) return notReadable(kStaticPath, "a list of static entries", top);
  return records;
}

errs::Result<const record_sets::KnownList<Record>*> RouterOS::list(const Context& ctx) {
  if (!known_) {
    auto read = readList(ctx);
    if (!read.ok()) return read.error();
    known_.emplace(std::move(*read), nameOf, idOf);
  }
  // The pointer leads into known_, which writes change or drop, so callers must take what they
  // need before writing.
  return &*known_;
}

errs::Result<std::vector<Record>> RouterOS::Records(const Context& ctx) {
  auto all = list(ctx);
  if (!all.ok()) return all.error();
  return (*all)->all();
}

errs::Result<std::vector<Record>> RouterOS::RecordsOf(const Context& ctx, std::string_view name,
                                                      std::string_view type) {
  auto all = list(ctx);
  if (!all.ok()) return all.error();
  // The type is compared exactly with the upper-cased one from toRecord(), so `type` has to be
  // upper case to match.
  return (*all)->named(name, [type](const Record& r) { return r.Type == type; });
}

errs::Result<std::vector<Record>> RouterOS::entries(const Context& ctx, std::string_view name, std::string_view type,
                                                    bool takeOver) {
  auto all = RecordsOf(ctx, name, type);
  if (!all) return all.error();
  std::vector<Record> matching;
  for (auto& r : *all) {
    if (!takeOver && !IsOwnMarker(r.Marker)) continue;
    // Moving is fine here: RecordsOf() returned its own vector, and known_ keeps its records.
    matching.push_back(std::move(r));
  }
  return matching;
}

void RouterOS::noteWritten(const json::Value& answer) {
  // With no list held there is nothing to update; the next list() reads the written entry along
  // with the others.
  if (!known_) return;
  auto entry = entryFrom(kStaticPath, answer);
  // Without an id the entry could not be matched with the one it replaces, so the list is dropped
  // instead.
  if (!entry.ok() || entry->ID.empty()) {
    known_.reset();
    return;
  }
  known_->put(std::move(*entry));
}

errs::Error RouterOS::write(const Context& ctx, std::string_view id, std::string_view value, const RecordSet& set,
                            bool enable) {
  json::Writer w;
  w.beginObject().member("name", set.Name).member("type", set.Type);
  if (DecodeRecordType(set.Type) == RecordType::CNAME) {
    w.member("cname", value);
  } else {
    w.member("address", value);
  }
  // The unit is needed for reading back: "300s" parses to 300, a bare "300" to 0.
  if (set.TTLSeconds > 0) w.member("ttl", std::to_string(set.TTLSeconds) + "s");
  w.memberOmitEmpty("comment", set.Marker);
  if (enable) w.member("disabled", "false");
  w.endObject();
  auto answer = id.empty() ? client_.requestText(ctx, "PUT", kStaticPath, w.str())
                           : client_.requestText(ctx, "PATCH", idPath(id), w.str());
  if (!answer.ok()) {
    known_.reset();
    return answer.error();
  }
  // The device answers with the entry as written; without it the known list is dropped.
  auto entry = http::DecodeAnswer(*answer, client_.decodes());
  if (entry.ok()) noteWritten(*entry);
  else known_.reset();
  // The write itself went through, so an unreadable answer costs a new read and is not reported as
  // an error.
  return {};
}

errs::Error RouterOS::deleteEntry(const Context& ctx, std::string_view id) {
  const errs::Error err = client_.request(ctx, "DELETE", idPath(id));
  if (!err.ok()) {
    // An entry the device no longer knows also means the known list is off: read it again.
    known_.reset();
    return http::IsNotFound(err) ? errs::Error() : err;
  }
  // known_ may be empty here, as this method can be called before anything was read.
  if (known_) known_->eraseID(id);
  return {};
}

errs::Error RouterOS::SetRecordSet(const Context& ctx, const RecordSet& set) {
  // Checked before the entries are read, so an unsupported type sends no request.
  if (!DecodeRecordType(set.Type)) {
    return errs::Errorf(ErrNotSupported(), "{}: record-typ {}", ErrNotSupported().text(), text::Quote(set.Type));
  }
  // `current` is a copy, so its ids stay valid while write() and deleteEntry() change or reset
  // known_.
  VYR_ASSIGN_OR_RETURN(auto current, entries(ctx, set.Name, set.Type, set.TakeOver));

  std::vector<std::string> values;
  values.reserve(current.size());
  // Kept in step with `current`, because the plan's indexes are used on `current` below.
  for (const auto& e : current) values.push_back(e.Value);
  const auto plan = record_sets::PlanRecordSet(values, set.Values);
  // Wanted values are written before surplus entries go, and the first error returns, so a failed
  // write leaves the old entries in place.
  for (const auto& w : plan.wanted) {
    if (!w.entry) {
      VYR_TRY(write(ctx, "", w.value, set));
      continue;
    }
    const Record& entry = (current)[*w.entry];
    // This skip is what makes a repeated call write nothing: TTL, marker and switched-on state
    // must all agree.
    if (ttlMatches(entry, set) && entry.Marker == set.Marker && !entry.Disabled) continue;
    // An entry switched off on the device answers nothing: VYR's record is switched on again.
    VYR_TRY(write(ctx, entry.ID, w.value, set, entry.Disabled));
  }
  for (std::size_t i : plan.surplus) VYR_TRY(deleteEntry(ctx, (current)[i].ID));
  return {};
}

errs::Error RouterOS::DeleteRecordSet(const Context& ctx, std::string_view name, std::string_view type) {
  // Passing false keeps unmarked entries out, so this method does not delete them even where a set
  // was once taken over by value.
  VYR_ASSIGN_OR_RETURN(auto own, entries(ctx, name, type, false));
  for (const auto& e : own) VYR_TRY(deleteEntry(ctx, e.ID));
  return {};
}

}  // namespace vyr::drivers::routeros
