/*
 * Holds a node's planned objects in a vector and finds them through a map from "kind/key" to
 * vector position. Both adding and looking up build that id through the same helper, so they
 * cannot disagree on its form.
 */
#include "internal/core/domain/desired.hpp"

namespace vyr::core::domain {

namespace {

// "<kind>/<key>": one object within a node's set.
void ObjectIDInto(std::string& id, std::string_view kind, std::string_view key) {
  id.assign(kind).push_back('/');
  id.append(key);
}

}  // namespace

std::string_view SourceKindOf(Source source) {
  switch (source) {
    case Source::IPGroup: return kSourceIPGroup;
    case Source::ErrorProfile: return kSourceErrorProfile;
    case Source::ProxyHost: break;
  }
  return kSourceProxyHost;
}

bool PlannedSourceKind(std::string_view sourceKind) {
  return sourceKind == kSourceProxyHost || sourceKind == kSourceIPGroup || sourceKind == kSourceErrorProfile;
}

std::string ObjectID(std::string_view kind, std::string_view key) {
  std::string id;
  id.reserve(kind.size() + 1 + key.size());
  ObjectIDInto(id, kind, key);
  return id;
}

// The position is taken before push_back, so it is the slot the new object will get. Adding a/x,
// a/y and a/x again leaves two objects, with the newer a/x still in slot 0.
void DesiredSet::add(const DesiredObject& object) {
  auto [it, inserted] = index_.try_emplace(ObjectID(object.kind, object.key), objects_.size());
  if (inserted) objects_.push_back(object);
  else objects_[it->second] = object;
}

void DesiredSet::reserve(std::size_t n) {
  objects_.reserve(n);
  index_.reserve(n);
}

// The pointer leads into the vector, so a later add or reserve may invalidate it.
const DesiredObject* DesiredSet::find(std::string_view kind, std::string_view key) const {
  // Called once per stored row when a plan is stored: reuse one buffer for the id.
  thread_local std::string id;
  ObjectIDInto(id, kind, key);
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &objects_[it->second];
}

}  // namespace vyr::core::domain
