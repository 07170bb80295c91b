#pragma once
// The desired managed objects of one node as a planning run computes them, before they meet
// the work queue. Payload texts are shared between nodes: a payload is encoded once and every
// node that wants it holds the same text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vyr::core::domain {

// The source kind of every object a plan produces; rows of other sources are not the plan's.
inline constexpr std::string_view kSourceProxyHost = "proxy_host";

using PayloadText = std::shared_ptr<const std::string>;

inline PayloadText SharePayload(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

struct DesiredObject {
  std::string_view kind;  // a constant that outlives the plan
  std::string key;
  PayloadText payload;
  std::uint64_t sourceID = 0;
};

// "<kind>/<key>": what keys one object within a node's set.
std::string ObjectID(std::string_view kind, std::string_view key);

// Where a store finds the desired object of a kind and key.
class DesiredLookup {
 public:
  virtual ~DesiredLookup() = default;
  // The object of that kind and key, or nullptr.
  virtual const DesiredObject* find(std::string_view kind, std::string_view key) const = 0;
};

// Keyed by kind and key; adding an object that is already present replaces it in place, so
// the last producer in planning order wins.
class DesiredSet final : public DesiredLookup {
 public:
  void add(const DesiredObject& object);
  void reserve(std::size_t n);
  const std::vector<DesiredObject>& objects() const { return objects_; }
  const DesiredObject* find(std::string_view kind, std::string_view key) const override;

 private:
  std::vector<DesiredObject> objects_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One node and the objects it should hold.
struct NodeDesired {
  std::string_view nodeKind;
  std::uint64_t nodeID = 0;
  const DesiredSet* desired = nullptr;
};

}  // namespace vyr::core::domain
