#pragma once
// The desired objects of one node during a planning run. Payload texts are shared between
// nodes: a payload is encoded once and every node that wants it holds the same text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vyr::core::reconcile {

using PayloadText = std::shared_ptr<const std::string>;

inline PayloadText SharePayload(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

struct DesiredObject {
  std::string_view kind;  // one of the kind constants of names.hpp
  std::string key;
  PayloadText payload;
  std::uint64_t sourceID = 0;
};

// Keyed by kind and key; adding an object that is already present replaces it in place, so
// the last producer in planning order wins.
class DesiredSet {
 public:
  void add(const DesiredObject& object);
  void reserve(std::size_t n);
  const std::vector<DesiredObject>& objects() const { return objects_; }
  // The object of that kind and key, or nullptr.
  const DesiredObject* find(std::string_view kind, std::string_view key) const;

 private:
  std::vector<DesiredObject> objects_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace vyr::core::reconcile
