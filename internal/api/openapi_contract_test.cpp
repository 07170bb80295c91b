// The API description against the route table: every described operation exists, every
// route of /api/v1 is described unless it is one the description leaves out on purpose,
// and nothing else is described.

#include <set>

#include "internal/api/docs/docs.hpp"
#include "internal/api/ops_test_support.hpp"
#include "internal/core/services/proxy_host_service.hpp"

namespace vyr::api::testing {
namespace {

using Operation = std::pair<std::string, std::string>;  // method, path below /api/v1 (":id")

// Routes the description leaves out on purpose.
const std::set<Operation> kNotDescribed = {
    {"POST", "/account/2fa/start"},
    {"POST", "/account/2fa/confirm"},
    {"POST", "/account/2fa/disable"},
    {"POST", "/account/2fa/recovery-codes"},
    {"PUT", "/users/:id/roles"},
    {"GET", "/audit/:id"},
    {"GET", "/certificates/:id"},
    {"PUT", "/certificates/:id"},
    {"DELETE", "/certificates/:id"},
    {"GET", "/acme-accounts"},
    {"POST", "/acme-accounts"},
    {"PUT", "/acme-accounts/:id"},
    {"DELETE", "/acme-accounts/:id"},
    {"GET", "/dns-providers"},
    {"GET", "/dns-providers/catalog"},
    {"POST", "/dns-providers"},
    {"PUT", "/dns-providers/:id"},
    {"DELETE", "/dns-providers/:id"},
    {"POST", "/dns-nodes/:id/test"},
    {"POST", "/dns-nodes/:id/cleanup"},
    {"POST", "/hosts/fetch-certificate"},
    {"GET", "/ip-groups/:id"},
    {"PUT", "/ip-groups/:id"},
    {"DELETE", "/ip-groups/:id"},
    {"GET", "/profiles/:id"},
    {"PUT", "/profiles/:id"},
    {"DELETE", "/profiles/:id"},
    {"GET", "/security-profiles/:id"},
    {"PUT", "/security-profiles/:id"},
    {"DELETE", "/security-profiles/:id"},
};

// The description writes methods in lower case and the route table in upper case, so one side is
// converted before comparing. The cast to unsigned char is needed because std::toupper is
// undefined for negative char values.
std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// "/users/{id}" → "/users/:id".
std::string RoutePattern(std::string path) {
  // Each pass rewrites the first brace pair left, so a path with several parameters is converted
  // from left to right. Every opening brace needs a closing one after it.
  for (std::size_t open; (open = path.find('{')) != std::string::npos;) {
    const std::size_t close = path.find('}', open);
    // For "/audit/{id}/rollback" open is 7 and close is 10: "/audit/", ":", "id" and "/rollback"
    // give "/audit/:id/rollback".
    path = path.substr(0, open) + ":" + path.substr(open + 1, close - open - 1) + path.substr(close + 1);
  }
  return path;
}

class OpenAPIContractTest : public OpsAPITest {
 protected:
  void SetUp() override {
    OpsAPITest::SetUp();
    app = New(MakeDepsWithMachineRoutes());
  }
};

TEST_F(OpenAPIContractTest, DescriptionAndRouteTableAgree) {
  const json doc = json::parse(docs::OpenAPIDocument());
  std::set<Operation> described;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      // Parameters shared by a path's operations sit beside the methods and are no operation
      // themselves.
      if (method == "parameters") continue;
      // The insert reports false when two entries reduce to the same method and pattern, which the
      // set alone would swallow.
      EXPECT_TRUE(described.insert({Upper(method), RoutePattern(path)}).second) << method << " " << path;
    }
  }
  // The fixed totals catch what the comparisons below cannot: an operation that vanishes from the
  // description and the route table together. Adding or removing one means changing these numbers
  // too.
  EXPECT_EQ(doc["paths"].size(), 53u);
  EXPECT_EQ(described.size(), 80u);

  std::set<Operation> table;
  for (const auto& route : app->RouteNames()) {
    if (route.method.empty() || !route.pattern.starts_with("/api/v1/")) continue;
    // Only the seven characters of "/api/v1" are cut, so the leading slash stays and
    // "/api/v1/hosts" becomes "/hosts", the form used in both other sets.
    const std::string path = route.pattern.substr(std::string_view("/api/v1").size());
    if (path == "/openapi.json" || path == "/docs") continue;  // the description's own routes
    table.insert({route.method, path});
  }

  // Checked in both directions: here that each described operation has a route and is not also
  // listed as left out, below that each remaining route is described.
  for (const auto& op : described) {
    const std::string name = op.first + " " + op.second;
    EXPECT_FALSE(kNotDescribed.contains(op)) << name << " is left out on purpose";
    EXPECT_TRUE(table.contains(op)) << name << " is described but has no route";
  }
  for (const auto& op : table) {
    if (kNotDescribed.contains(op)) continue;
    EXPECT_TRUE(described.contains(op)) << op.first << " " << op.second << " has a route but no description";
  }
}

// The console checks its save body against this description, so it must name every member
// the host input reads, and nothing else.
TEST(OpenAPIHostInputTest, HostBodiesNameEveryMemberOfTheHostInput) {
  const json doc = json::parse(docs::OpenAPIDocument());
  std::set<std::string> members;
  // The null pointer only selects the input type; no ProxyHostInput is built.
  for (const auto& field : services::FieldsOf(static_cast<const services::ProxyHostInput*>(nullptr)).list) {
    members.insert(std::string(field.name));
  }
  for (const auto& [path, method] : {std::pair{"/hosts", "post"}, std::pair{"/hosts/{id}", "put"}}) {
    // Indexing a const json does not create missing members, so both operations must exist with
    // their properties written inline in the schema.
    const json& props =
        doc["paths"][path][method]["requestBody"]["content"]["application/json"]["schema"]["properties"];
    std::set<std::string> described;
    for (const auto& [name, schema] : props.items()) described.insert(name);
    // Comparing whole sets fails on a missing member as well as on an extra one, for create and
    // update separately.
    EXPECT_EQ(described, members) << method << " " << path;
  }
}

}  // namespace
}  // namespace vyr::api::testing
