#include "internal/core/domain/desired.hpp"

namespace vyr::core::domain {

namespace {

// "<kind>/<key>": one object within a node's set.
void ObjectIDInto(std::string& id, std::string_view kind, std::string_view key) {
  id.assign(kind).push_back('/');
  id.append(key);
}

}  // namespace

void DesiredSet::add(const DesiredObject& object) {
  std::string id;
  id.reserve(object.kind.size() + 1 + object.key.size());
  ObjectIDInto(id, object.kind, object.key);
  auto [it, inserted] = index_.try_emplace(std::move(id), objects_.size());
  if (inserted) objects_.push_back(object);
  else objects_[it->second] = object;
}

void DesiredSet::reserve(std::size_t n) {
  objects_.reserve(n);
  index_.reserve(n);
}

const DesiredObject* DesiredSet::find(std::string_view kind, std::string_view key) const {
  // Called once per stored row when a plan is stored: reuse one buffer for the id.
  thread_local std::string id;
  ObjectIDInto(id, kind, key);
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &objects_[it->second];
}

}  // namespace vyr::core::domain
