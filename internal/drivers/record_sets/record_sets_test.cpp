#include "internal/drivers/record_sets/record_sets.hpp"

#include <gtest/gtest.h>

namespace vyr::drivers::record_sets {
namespace {

TEST(PlanRecordSet, KeepsOneEntryPerWantedValueAndRemovesTheRest) {
  using V = std::vector<std::string>;
  using I = std::vector<std::size_t>;
  using K = std::vector<std::optional<std::size_t>>;
  struct Case {
    const char* what;
    V current, values;
    V wantedValues;
    K entries;
    I surplus;
  } cases[] = {
      {"nothing there", {}, {"10.0.0.1"}, {"10.0.0.1"}, {std::nullopt}, {}},
      {"already right", {"10.0.0.1"}, {"10.0.0.1"}, {"10.0.0.1"}, {0}, {}},
      {"one replaced", {"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.3"}, {"10.0.0.2", "10.0.0.3"},
       {1, std::nullopt}, {0}},
      {"extra copies removed, the last kept", {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.1"}, {"10.0.0.1"},
       {"10.0.0.1"}, {3}, {0, 1, 2}},
      {"a value listed twice written once", {}, {"10.0.0.1", "10.0.0.1"}, {"10.0.0.1"}, {std::nullopt}, {}},
      {"nothing wanted", {"10.0.0.1", "10.0.0.1"}, {}, {}, {}, {0, 1}},
  };
  for (const auto& c : cases) {
    const RecordSetPlan plan = PlanRecordSet(c.current, c.values);
    V values;
    K entries;
    for (const auto& w : plan.wanted) {
      values.push_back(w.value);
      entries.push_back(w.entry);
    }
    EXPECT_EQ(values, c.wantedValues) << c.what;
    EXPECT_EQ(entries, c.entries) << c.what;
    EXPECT_EQ(plan.surplus, c.surplus) << c.what;
  }
}

}  // namespace
}  // namespace vyr::drivers::record_sets
