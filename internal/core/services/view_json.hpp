#pragma once
// Views that show a record with a few names looked up beside it: the record's own JSON object
// with further text members appended after its last member.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/domain/json.hpp"
#include "internal/json/writer.hpp"

namespace vyr::core::services {

template <domain::Described T>
std::string RecordWithNames(const T& rec, std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
  std::string out = domain::ToJSON(rec);
  out.pop_back();  // the record object's closing brace
  for (const auto& [name, value] : names) {
    out += ',';
    out += json::Quote(name);
    out += ':';
    out += json::Quote(value);
  }
  out += '}';
  return out;
}

}  // namespace vyr::core::services
