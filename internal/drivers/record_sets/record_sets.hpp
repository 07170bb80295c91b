#pragma once
// How a DNS driver turns the entries a node holds for one name and type into the wanted
// values: which entry keeps each value, which values must be written, and which entries are
// surplus (values no longer wanted, and extra copies of a wanted one, such as a write that
// timed out but took effect leaves behind).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vyr::drivers::record_sets {

struct WantedValue {
  std::string value;
  std::optional<std::size_t> entry;  // the current entry that keeps it; none: write it
};

struct RecordSetPlan {
  std::vector<WantedValue> wanted;   // each value once, in the set's order
  std::vector<std::size_t> surplus;  // current entries to remove, in listed order
};

// `current` holds the value of each entry the node lists, in its order. Of several entries
// with one wanted value the last listed keeps it; the others are surplus.
RecordSetPlan PlanRecordSet(const std::vector<std::string>& current, const std::vector<std::string>& values);

}  // namespace vyr::drivers::record_sets
