// Objects that several hosts share (the error profiles' pages, backends and routes, the IP
// groups) are recorded under their own records, not under the first host: the command line's
// emergency brake on host 1 and its deletion leave them alone.

#include "tests/e2e_ops/main_road_test_support.hpp"

namespace vyr::tests {
namespace {

class SharedSources : public MainRoad {
 protected:
  void stopVYR() {
    vyr_->signal(SIGTERM);
    EXPECT_EQ(vyr_->wait(30s), 0) << vyr_->out();
    vyr_.reset();
  }
  void startVYR() {
    launchVYR();
    signIn();
  }
  // "source_kind/source_id deleting" of every row, one line each, read from the stopped database.
  std::vector<std::string> rows() {
    std::istringstream lines(CommandOutput("sqlite3 '" + (dir_ / "vyr.db").string() +
                                           "' \"SELECT source_kind || '/' || source_id || ' ' || deleting || ' ' || "
                                           "kind || '/' || key FROM managed_objects\""));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  // Rows of the sync view whose source is (kind, id).
  int syncRowsOf(const std::string& kind, std::uint64_t id) {
    auto [status, list] = call("GET", "/sync");
    if (status != 200 || !list.is_array()) return -1;
    int n = 0;
    for (const auto& o : list)
      if (o.value("source_kind", "") == kind && o.value("source_id", std::uint64_t{0}) == id) ++n;
    return n;
  }
};

TEST_F(SharedSources, TheFirstHostsBrakeAndDeletionLeaveSharedObjectsAlone) {
  ASSERT_NO_FATAL_FAILURE(signIn());
  const auto site = created("/sites", {{"name", "Berlin"}});
  ASSERT_TRUE(edgeNode(site));
  // The seeded IP group and standard error profile have id 1, as host 1 will.
  const std::uint64_t group = 1;
  const auto pool = created("/pools", {{"name", "web"},
                                       {"members", {{{"name", "web1"}, {"address", "10.0.0.1"}, {"port", 8080}}}}});
  const auto first = created("/hosts", {{"hostname", "one.example.com"}, {"pool_id", pool}, {"ip_group_id", group}});
  const auto second = created("/hosts", {{"hostname", "two.example.com"}, {"pool_id", pool}, {"ip_group_id", group}});
  ASSERT_EQ(first, 1u);
  ASSERT_TRUE(second);
  EXPECT_TRUE(Eventually([&] { return allSynced(); })) << call("GET", "/sync").second.dump();
  EXPECT_GT(syncRowsOf("error_profile", 1), 0);
  EXPECT_GT(syncRowsOf("ipgroup", group), 0);
  const int hostRows = syncRowsOf("proxy_host", first);

  stopVYR();
  Process brake(VYR_EXECUTABLE, {"rollback", "-data", dir_.string(), "-disable-host", "one.example.com"},
                ServiceEnvironment());
  ASSERT_EQ(brake.wait(30s), 0) << brake.err();
  int marked = 0;
  for (const auto& row : rows()) {
    std::istringstream fields(row);
    std::string source, deleting, object;
    fields >> source >> deleting >> object;
    const bool shared = object.starts_with("error_page/") || object.starts_with("error_route/") ||
                        object.starts_with("ipgroup/") || object.starts_with("backend/vyr_err_");
    if (shared) {
      EXPECT_EQ(deleting, "0") << row;
      EXPECT_FALSE(source.starts_with("proxy_host/")) << row;
    } else if (source == "proxy_host/1") {
      EXPECT_EQ(deleting, "1") << row;
      ++marked;
    } else {
      EXPECT_EQ(deleting, "0") << row;
    }
  }
  EXPECT_EQ(marked, hostRows);

  ASSERT_NO_FATAL_FAILURE(startVYR());
  EXPECT_TRUE(Eventually([&] { return route("one.example.com").empty() && nothingWaiting(); }))
      << call("GET", "/sync").second.dump();
  EXPECT_EQ(route("two.example.com"), "vyr_pool_web");
  EXPECT_TRUE(hasBackend("vyr_err_1_forbidden_internal")) << dataplaneState().dump();

  // Deleted: no row names host 1 any more, and the shared rows stay where they were.
  auto [deleted, nothing] = call("DELETE", "/hosts/" + std::to_string(first));
  ASSERT_EQ(deleted, 204) << nothing.dump();
  EXPECT_TRUE(Eventually([&] { return syncRowsOf("proxy_host", first) == 0 && nothingWaiting(); }))
      << call("GET", "/sync").second.dump();
  EXPECT_GT(syncRowsOf("error_profile", 1), 0);
  EXPECT_GT(syncRowsOf("ipgroup", group), 0);
  EXPECT_TRUE(hasBackend("vyr_err_1_forbidden_internal")) << dataplaneState().dump();
}

}  // namespace
}  // namespace vyr::tests
