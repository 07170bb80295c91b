/*
 * Writes and reads records through their descriptions without knowing their types: each Field
 * gives an offset to find the member and functions that handle it. The time, text and bool readers
 * and the mismatch wording used by the member codecs are here too.
 */
#include "internal/json/fields.hpp"

#include "internal/text/timefmt.hpp"

namespace vyr::json {

namespace {
// The offset holds for just the type the description was built for; a void pointer to another
// record cannot be detected.
const void* At(const void* rec, const Field& f) { return static_cast<const char*>(rec) + f.offset; }
void* At(void* rec, const Field& f) { return static_cast<char*>(rec) + f.offset; }
}  // namespace

void WriteFields(Writer& w, const Fields& fields, const void* rec) {
  w.beginObject();
  WriteFieldMembers(w, fields, rec);
  w.endObject();
}

void WriteFieldMembers(Writer& w, const Fields& fields, const void* rec) {
  for (const auto& f : fields.list) {
    const void* p = At(rec, f);
    const bool empty = (f.flags & (OmitEmpty | NullWhenEmpty)) != 0 && f.empty(p);
    // OmitEmpty wins when both flags are set. The test comes before the key, since a key once
    // written needs a value.
    if (empty && (f.flags & OmitEmpty)) continue;
    w.key(f.name);
    if (empty) w.null();
    else f.write(w, p);
  }
}

errs::Error ReadFields(const Value& v, const Fields& fields, void* rec) {
  VYR_TRY(ExpectObject(v, fields.type));
  errs::Error first;
  for (const auto& f : fields.list) {
    const Value* member = Find(v, f.name);
    if (!member) continue;
    auto err = f.read(*member, f.name, At(rec, f));
    // "First" follows the description's order, not the order in the text; later faults are
    // dropped.
    if (!err.ok() && first.ok()) first = std::move(err);
  }
  return first;
}

std::string TimeText(Time t) {
  // Time{} stands for no time. ReadTime turns exactly this text back into Time{}, so the value
  // survives a round trip.
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  return text::FormatRFC3339Nano(t);
}

errs::Error ReadTime(const Value& v, std::string_view name, Time& out) {
  if (!v.is_string()) return detail::Mismatch(v, name, "time");
  auto s = v.get<std::string>();
  if (s == "0001-01-01T00:00:00Z") {
    out = Time{};
    return {};
  }
  auto t = text::ParseRFC3339(s);
  if (!t) return errs::Newf("parsing time {}: invalid date-time in field {}", Quote(s), name);
  out = *t;
  return {};
}

namespace detail {

std::string Target(std::string_view name, std::string_view type) {
  if (name.empty()) return "value of type " + std::string(type);
  return "field " + std::string(name) + " of type " + std::string(type);
}

errs::Error Mismatch(const Value& v, std::string_view name, std::string_view type) {
  return errs::New("json: cannot unmarshal " + KindOf(v) + " into " + Target(name, type));
}

errs::Error ReadText(const Value& v, std::string_view name, std::string& out) {
  if (!v.is_string()) return Mismatch(v, name, "string");
  out = v.get<std::string>();
  return {};
}

errs::Error ReadBool(const Value& v, std::string_view name, bool& out) {
  if (!v.is_boolean()) return Mismatch(v, name, "bool");
  out = v.get<bool>();
  return {};
}

}  // namespace detail

}  // namespace vyr::json
