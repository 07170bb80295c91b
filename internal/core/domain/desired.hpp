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

// What produced a planned object, stored as the row's source kind: a host's own objects, the
// IP groups placed on every proxy node, and the error profiles' node-wide pages, backends and
// routes. Rows of any other source kind are not the plan's.
inline constexpr std::string_view kSourceProxyHost = "proxy_host";
inline constexpr std::string_view kSourceIPGroup = "ipgroup";
inline constexpr std::string_view kSourceErrorProfile = "error_profile";

enum class Source : std::uint8_t { ProxyHost, IPGroup, ErrorProfile };

// The stored source kind of a source.
std::string_view SourceKindOf(Source source);
// True for the source kinds a plan produces.
bool PlannedSourceKind(std::string_view sourceKind);

using PayloadText = std::shared_ptr<const std::string>;

inline PayloadText SharePayload(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

struct DesiredObject {
  std::string_view kind;  // a constant that outlives the plan
  std::string key;
  PayloadText payload;
  std::uint64_t sourceID = 0;  // of the record the source names
  Source source = Source::ProxyHost;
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
