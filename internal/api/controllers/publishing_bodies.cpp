#include "internal/api/controllers/publishing_bodies.hpp"

namespace vyr::api::controllers {

errs::Error ReadOptions(const json::Value& o, core::domain::BackendOptions& out) {
  // A performance profile is the option members and little else: its description reads them.
  core::domain::PerformanceProfile scratch;
  VYR_TRY(core::domain::FromJSON(o, scratch));
  out = scratch.Options();
  return {};
}

errs::Error ReadMember(const json::Value& o, std::string_view name, std::vector<std::uint64_t>& out) {
  const json::Value* v = json::Find(o, name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return InvalidBody();
  std::vector<std::uint64_t> ids;
  for (const auto& item : *v) {
    auto id = json::ToUint(item, name, UINT64_MAX);
    if (!id) return InvalidBody();
    ids.push_back(*id);
  }
  out = std::move(ids);
  return {};
}

}  // namespace vyr::api::controllers
