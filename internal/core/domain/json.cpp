#include "internal/core/domain/json.hpp"

#include <nlohmann/json.hpp>

#include "internal/text/timefmt.hpp"

namespace vyr::core::domain {

bool IsZero(const FieldDesc& f, const void* rec) {
  void* p = f.at(const_cast<void*>(rec));
  switch (f.type) {
    case FieldType::Uint: return *static_cast<std::uint64_t*>(p) == 0;
    case FieldType::Int: return *static_cast<std::int64_t*>(p) == 0;
    case FieldType::Bool: return !*static_cast<bool*>(p);
    case FieldType::Text: return static_cast<std::string*>(p)->empty();
    case FieldType::Time: return *static_cast<Time*>(p) == Time{};
    case FieldType::OptUint: return !static_cast<std::optional<std::uint64_t>*>(p)->has_value();
    case FieldType::OptTime: return !static_cast<std::optional<Time>*>(p)->has_value();
    case FieldType::Custom: return f.isEmpty(p);
  }
  return false;
}

std::string TimeJSON(Time t) {
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  return text::FormatRFC3339Nano(t);
}

namespace {

void WriteField(json::Writer& w, const FieldDesc& f, const void* rec) {
  void* p = f.at(const_cast<void*>(rec));
  switch (f.type) {
    case FieldType::Uint: w.value(*static_cast<std::uint64_t*>(p)); break;
    case FieldType::Int: w.value(*static_cast<std::int64_t*>(p)); break;
    case FieldType::Bool: w.value(*static_cast<bool*>(p)); break;
    case FieldType::Text: w.value(*static_cast<std::string*>(p)); break;
    case FieldType::Time: w.value(TimeJSON(*static_cast<Time*>(p))); break;
    case FieldType::OptUint: {
      auto& v = *static_cast<std::optional<std::uint64_t>*>(p);
      if (v) w.value(*v);
      else w.null();
      break;
    }
    case FieldType::OptTime: {
      auto& v = *static_cast<std::optional<Time>*>(p);
      if (v) w.value(TimeJSON(*v));
      else w.null();
      break;
    }
    case FieldType::Custom: f.writeJSON(w, p); break;
  }
}

errs::Error ReadTime(const JSONValue& v, std::string_view name, Time& out) {
  if (!v.is_string()) return errs::Newf("json: cannot unmarshal {} into field {} of type time", v.type_name(), name);
  auto s = v.get<std::string>();
  if (s == "0001-01-01T00:00:00Z") {
    out = Time{};
    return {};
  }
  auto t = text::ParseRFC3339(s);
  if (!t) return errs::Newf("parsing time {}: invalid date-time in field {}", json::Quote(s), name);
  out = *t;
  return {};
}

errs::Error ReadField(const JSONValue& object, const FieldDesc& f, void* rec) {
  void* p = f.at(rec);
  switch (f.type) {
    case FieldType::Uint: return json::Read(object, f.json, *static_cast<std::uint64_t*>(p));
    case FieldType::Int: return json::Read(object, f.json, *static_cast<std::int64_t*>(p));
    case FieldType::Bool: return json::Read(object, f.json, *static_cast<bool*>(p));
    case FieldType::Text: return json::Read(object, f.json, *static_cast<std::string*>(p));
    default: break;
  }
  const JSONValue* v = json::Find(object, f.json);
  if (!v) return {};
  switch (f.type) {
    case FieldType::Time: return ReadTime(*v, f.json, *static_cast<Time*>(p));
    case FieldType::OptUint: {
      std::uint64_t n = 0;
      auto r = json::ToUint(*v, f.json, UINT64_MAX);
      if (!r) return r.error();
      n = *r;
      *static_cast<std::optional<std::uint64_t>*>(p) = n;
      return {};
    }
    case FieldType::OptTime: {
      Time t{};
      VYR_TRY(ReadTime(*v, f.json, t));
      *static_cast<std::optional<Time>*>(p) = t;
      return {};
    }
    case FieldType::Custom: return f.readJSON(*v, p);
    default: return {};
  }
}

}  // namespace

void WriteRecord(json::Writer& w, const RecordDesc& desc, const void* rec) {
  w.beginObject();
  for (const auto& f : desc.fields) {
    if (f.json.empty()) continue;
    if (f.has(Omit) && IsZero(f, rec)) continue;
    w.key(f.json);
    WriteField(w, f, rec);
  }
  w.endObject();
}

errs::Error ReadRecord(const JSONValue& object, const RecordDesc& desc, void* rec) {
  if (!object.is_object()) return detail::TypeMismatch("object", object);
  for (const auto& f : desc.fields) {
    if (f.json.empty()) continue;
    VYR_TRY(ReadField(object, f, rec));
  }
  return {};
}

namespace detail {
errs::Error TypeMismatch(std::string_view want, const JSONValue& got) {
  return errs::Newf("json: cannot unmarshal {} into value of type {}", got.type_name(), want);
}
}  // namespace detail

}  // namespace vyr::core::domain
