#pragma once
// Body members shared by the publishing endpoints: the fifteen backend-option members (read
// through the record description that names them), id lists and lists of records.

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/api/controllers/binding.hpp"
#include "internal/core/domain/json.hpp"
#include "internal/core/domain/publishing.hpp"

namespace vyr::api::controllers {

errs::Error ReadOptions(const json::Value& o, core::domain::BackendOptions& out);
errs::Error ReadMember(const json::Value& o, std::string_view name, std::vector<std::uint64_t>& out);

// The WAF, geo-blocking and header members that hosts and security profiles share.
template <typename T>
errs::Error ReadSecurityMembers(const json::Value& o, T& in) {
  VYR_TRY(ReadMember(o, "waf_enabled", in.WAFEnabled));
  VYR_TRY(ReadMember(o, "waf_mode", in.WAFMode));
  VYR_TRY(ReadMember(o, "waf_sqli", in.WAFSQLi));
  VYR_TRY(ReadMember(o, "waf_xss", in.WAFXSS));
  VYR_TRY(ReadMember(o, "waf_lfi", in.WAFLFI));
  VYR_TRY(ReadMember(o, "waf_scanners", in.WAFScanners));
  VYR_TRY(ReadMember(o, "geoblock_enabled", in.GeoBlockEnabled));
  VYR_TRY(ReadMember(o, "geoblock_mode", in.GeoBlockMode));
  VYR_TRY(ReadMember(o, "geocountries", in.GeoCountries));
  VYR_TRY(ReadMember(o, "security_headers", in.SecurityHeaders));
  VYR_TRY(ReadMember(o, "force_https", in.ForceHTTPS));
  return ReadMember(o, "hsts", in.HSTS);
}

// A list of described records; a null entry is a zero record.
template <core::domain::Described T>
errs::Error ReadRecords(const json::Value& o, std::string_view name, std::vector<T>& out) {
  const json::Value* v = json::Find(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return InvalidBody();
  std::vector<T> list;
  for (const auto& item : *v) {
    T rec{};
    if (!item.is_null()) VYR_TRY(core::domain::FromJSON(item, rec));
    list.push_back(std::move(rec));
  }
  out = std::move(list);
  return {};
}

// A list of objects each read by `read(object, T&)`; a null entry is a zero value.
template <typename T, typename F>
errs::Error ReadObjects(const json::Value& o, std::string_view name, std::vector<T>& out, F&& read) {
  const json::Value* v = json::Find(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return InvalidBody();
  std::vector<T> list;
  for (const auto& item : *v) {
    T value{};
    if (!item.is_null()) {
      if (!item.is_object()) return InvalidBody();
      VYR_TRY(read(item, value));
    }
    list.push_back(std::move(value));
  }
  out = std::move(list);
  return {};
}

}  // namespace vyr::api::controllers
