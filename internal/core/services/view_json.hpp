#pragma once
// Views that show a record with a few facts looked up beside it (names, counts): the record's
// own JSON object with further members appended after its last member.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/domain/json.hpp"
#include "internal/json/writer.hpp"

namespace vyr::core::services {

// `writeMembers(json::Writer&)` writes the further members into an open object.
template <domain::Described T, typename F>
std::string RecordWith(const T& rec, F&& writeMembers) {
  json::Writer w;
  w.beginObject();
  writeMembers(w);
  w.endObject();
  std::string extra = w.take();
  std::string out = domain::ToJSON(rec);
  if (out.size() <= 2) return extra;
  if (extra.size() > 2) {
    out.pop_back();  // the record object's closing brace
    out += ',';
    out.append(extra, 1, std::string::npos);
  }
  return out;
}

template <domain::Described T>
std::string RecordWithNames(const T& rec, std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
  return RecordWith(rec, [&](json::Writer& w) {
    for (const auto& [name, value] : names) w.member(name, value);
  });
}

}  // namespace vyr::core::services
