/*
 * Checks that the batched scan visits each stored row exactly once and in id order, wherever the
 * batch boundaries fall.
 */
#include "internal/storage/repositories/managed_object_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/errs/errs_test_support.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/managed_objects.hpp"

namespace vyr::storage::repositories {
namespace {

TEST(ScanManagedObjects, EveryRowOnceInIdOrderAcrossBatches) {
  Database db = testing::OpenMigrated(":memory:");
  auto objects = NewManagedObjectRepository(db);
  // Node kinds alternate, so id order differs from an order by node.
  for (int i = 0; i < 5; ++i) {
    domain::ManagedObject o;
    o.NodeKind = i % 2 ? "dns" : "proxy";
    o.NodeID = 7;
    o.Kind = "route";
    o.Key = "k" + std::to_string(i);
    o.Payload = "{\"i\":" + std::to_string(i) + "}";
    o.SourceKind = "proxy_host";
    o.SourceID = 40 + i;
    ASSERT_OK(objects->Upsert(o));
  }
  // Batches of 2 end on a short one, 5 fills a batch exactly and needs a further empty read to
  // stop, and 4096 takes all rows at once.
  for (std::size_t batch : {2u, 5u, 4096u}) {
    std::vector<std::string> seen;
    ASSERT_OK(ScanManagedObjects(
        db,
        [&](std::string_view kind, std::uint64_t node, const StoredObject& row) {
          EXPECT_EQ(node, 7u);
          EXPECT_EQ(row.State, "PENDING");
          // Copied into a string because the scan reuses the row object.
          seen.push_back(std::string(kind) + ":" + row.Key + ":" + row.Payload + ":" + std::to_string(row.SourceID));
        },
        batch));
    EXPECT_EQ(seen, (std::vector<std::string>{"proxy:k0:{\"i\":0}:40", "dns:k1:{\"i\":1}:41", "proxy:k2:{\"i\":2}:42",
                                              "dns:k3:{\"i\":3}:43", "proxy:k4:{\"i\":4}:44"}))
        << batch;
  }
}

}  // namespace
}  // namespace vyr::storage::repositories
