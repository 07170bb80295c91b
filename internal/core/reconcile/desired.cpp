#include "internal/core/reconcile/desired.hpp"

#include "internal/core/reconcile/names.hpp"

namespace vyr::core::reconcile {

void DesiredSet::add(const DesiredObject& object) {
  auto [it, inserted] = index_.try_emplace(ObjectID(object.kind, object.key), objects_.size());
  if (inserted) objects_.push_back(object);
  else objects_[it->second] = object;
}

void DesiredSet::reserve(std::size_t n) {
  objects_.reserve(n);
  index_.reserve(n);
}

const DesiredObject* DesiredSet::find(std::string_view kind, std::string_view key) const {
  // Called once per stored row when a plan checks its nodes: reuse one buffer for the id.
  thread_local std::string id;
  id.assign(kind).push_back('/');
  id.append(key);
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &objects_[it->second];
}

}  // namespace vyr::core::reconcile
