#pragma once
// Request bodies: decoded by content type ("application/json" and "+json" types) into a fresh
// value of the handler's request type. A missing or other content type, an empty body, or
// text that does not decode into the type is 400 `errors.api.invalid_body`. Member names match
// case-insensitively, unknown members are ignored, null and absent members leave the zero
// value (an absent optional stays absent).
//
// A request type provides `errs::Error ReadBody(const json::Value& object, T& out)`, found by
// argument-dependent lookup, built from the ReadMember overloads below.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/router/routes.hpp"
#include "internal/errs/result.hpp"
#include "internal/json/reader.hpp"

namespace vyr::api::controllers {

errs::Error InvalidBody();

// Values a request body may hold: far more than any form sends, far less than a body of
// tiny values could build.
inline constexpr std::size_t kMaxBodyValues = 100000;

// The parsed body, or 400; JSON null is returned as null. A body that is no object (or null)
// or holds more than kMaxBodyValues values is 400 before its tree is built.
errs::Result<json::Value> JSONBody(const Context& c);

template <typename T>
errs::Result<T> BindJSON(const Context& c) {
  VYR_ASSIGN_OR_RETURN(auto body, JSONBody(c));
  T out{};
  if (body.is_null()) return out;
  if (!body.is_object() || !ReadBody(body, out).ok()) return InvalidBody();
  return out;
}

inline errs::Error ReadMember(const json::Value& o, std::string_view name, std::string& out) {
  return json::Read(o, name, out);
}
inline errs::Error ReadMember(const json::Value& o, std::string_view name, bool& out) {
  return json::Read(o, name, out);
}
inline errs::Error ReadMember(const json::Value& o, std::string_view name, std::int64_t& out) {
  return json::Read(o, name, out);
}
inline errs::Error ReadMember(const json::Value& o, std::string_view name, std::uint64_t& out) {
  return json::Read(o, name, out);
}
errs::Error ReadMember(const json::Value& o, std::string_view name, std::vector<std::string>& out);

// Present and not null: read into a fresh value.
template <typename T>
errs::Error ReadMember(const json::Value& o, std::string_view name, std::optional<T>& out) {
  const json::Value* member = json::Find(o, name);
  if (member == nullptr || member->is_null()) return {};
  T v{};
  if (auto e = ReadMember(o, name, v); !e.ok()) return e;
  out = std::move(v);
  return {};
}

}  // namespace vyr::api::controllers
