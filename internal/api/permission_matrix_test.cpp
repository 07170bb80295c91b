// Every topology, operations and publishing route under each built-in role and a read-only
// API key: a caller without the route's permission is refused before the handler, a caller
// with it reaches the handler, and a read-only key never changes anything.

#include <set>

#include "internal/api/ops_test_support.hpp"

namespace vyr::api::testing {
namespace {

// One row of the matrix. The path is what follows "/api/v1" and is sent as it stands, with its id
// filled in. The permission is looked up in kHeld and also compared with the one named in the
// refusal, so it has to be spelled as the server spells it.
struct Route {
  const char* method;
  const char* path;
  const char* permission;  // "" = public
};

// Ids that name nothing, so that no allowed call changes anything.
const Route kRoutes[] = {
    {"GET", "/health", ""},
    {"GET", "/system/info", ""},
    {"GET", "/sites", "sites:read"},
    {"GET", "/sites/999999", "sites:read"},
    {"POST", "/sites", "sites:write"},
    {"PUT", "/sites/999999", "sites:write"},
    {"DELETE", "/sites/999999", "sites:write"},
    {"POST", "/sites/999999/failback", "sites:write"},
    {"GET", "/proxy-nodes", "nodes:read"},
    {"POST", "/proxy-nodes", "nodes:write"},
    {"PUT", "/proxy-nodes/999999", "nodes:write"},
    {"DELETE", "/proxy-nodes/999999", "nodes:write"},
    {"POST", "/proxy-nodes/999999/test", "nodes:write"},
    {"POST", "/proxy-nodes/999999/maintenance", "nodes:write"},
    {"POST", "/proxy-nodes/999999/cleanup", "nodes:write"},
    {"GET", "/dns-nodes", "nodes:read"},
    {"POST", "/dns-nodes", "nodes:write"},
    {"PUT", "/dns-nodes/999999", "nodes:write"},
    {"DELETE", "/dns-nodes/999999", "nodes:write"},
    {"POST", "/dns-nodes/999999/test", "nodes:write"},
    {"POST", "/dns-nodes/999999/cleanup", "nodes:write"},
    {"GET", "/dns-records", "nodes:read"},
    {"GET", "/pools", "pools:read"},
    {"GET", "/pools/999999", "pools:read"},
    {"POST", "/pools", "pools:write"},
    {"PUT", "/pools/999999", "pools:write"},
    {"DELETE", "/pools/999999", "pools:write"},
    {"GET", "/hosts", "hosts:read"},
    {"GET", "/hosts/metrics", "hosts:read"},
    {"GET", "/hosts/999999", "hosts:read"},
    {"POST", "/hosts", "hosts:write"},
    {"POST", "/hosts/fetch-certificate", "hosts:write"},
    {"PUT", "/hosts/999999", "hosts:write"},
    {"DELETE", "/hosts/999999", "hosts:write"},
    {"GET", "/sync", "sync:read"},
    {"GET", "/sync/summary", "sync:read"},
    {"GET", "/sync/hosts", "sync:read"},
    {"POST", "/sync/999999/retry", "sync:write"},
    {"POST", "/sync/999999/approve", "sync:write"},
    {"GET", "/events", "sync:read"},
    {"POST", "/events/999999/confirm", "sync:write"},
    {"GET", "/ip-groups", "ipgroups:read"},
    {"GET", "/ip-groups/999999", "ipgroups:read"},
    {"POST", "/ip-groups", "ipgroups:write"},
    {"PUT", "/ip-groups/999999", "ipgroups:write"},
    {"DELETE", "/ip-groups/999999", "ipgroups:write"},
    {"GET", "/profiles", "profiles:read"},
    {"GET", "/profiles/999999", "profiles:read"},
    {"POST", "/profiles", "profiles:write"},
    {"PUT", "/profiles/999999", "profiles:write"},
    {"DELETE", "/profiles/999999", "profiles:write"},
    {"GET", "/error-profiles", "profiles:read"},
    {"GET", "/error-profiles/999999", "profiles:read"},
    {"POST", "/error-profiles", "profiles:write"},
    {"PUT", "/error-profiles/999999", "profiles:write"},
    {"DELETE", "/error-profiles/999999", "profiles:write"},
    {"GET", "/security-profiles", "profiles:read"},
    {"GET", "/security-profiles/999999", "profiles:read"},
    {"POST", "/security-profiles", "profiles:write"},
    {"PUT", "/security-profiles/999999", "profiles:write"},
    {"DELETE", "/security-profiles/999999", "profiles:write"},
    {"GET", "/certificates", "certs:read"},
    {"GET", "/certificates/999999", "certs:read"},
    {"POST", "/certificates", "certs:write"},
    {"PUT", "/certificates/999999", "certs:write"},
    {"DELETE", "/certificates/999999", "certs:write"},
    {"POST", "/certificates/999999/order", "certs:write"},
    {"POST", "/certificates/999999/renew", "certs:write"},
    {"POST", "/certificates/upload", "certs:write"},
    {"GET", "/acme-accounts", "certs:read"},
    {"POST", "/acme-accounts", "certs:write"},
    {"PUT", "/acme-accounts/999999", "certs:write"},
    {"DELETE", "/acme-accounts/999999", "certs:write"},
    {"GET", "/dns-providers", "certs:read"},
    {"GET", "/dns-providers/catalog", "certs:read"},
    {"POST", "/dns-providers", "certs:write"},
    {"PUT", "/dns-providers/999999", "certs:write"},
    {"DELETE", "/dns-providers/999999", "certs:write"},
    // Backup and alert settings: "{}" is refused by each service, so nothing changes.
    {"GET", "/backup", "backup:read"},
    {"PUT", "/backup", "backup:write"},
    {"GET", "/backup/files", "backup:read"},
    {"POST", "/backup/restore", "backup:write"},
    {"GET", "/settings/alerts", "settings:read"},
    {"POST", "/settings/alerts/test", "settings:write"},
};

// What each built-in role holds of the codes above.
const std::map<std::string, std::set<std::string>> kHeld = {
    {"admin",
     {"sites:read",  "sites:write", "nodes:read",  "nodes:write",   "pools:read",     "pools:write",   "hosts:read",
      "hosts:write", "sync:read",   "sync:write",  "ipgroups:read", "ipgroups:write", "profiles:read", "profiles:write",
      "certs:read",  "certs:write", "backup:read", "backup:write",  "settings:read",  "settings:write"}},
    {"manager",
     {"sites:read", "nodes:read", "pools:read", "pools:write", "hosts:read", "hosts:write", "sync:read", "sync:write",
      "ipgroups:read", "profiles:read", "certs:read", "certs:write", "backup:read", "settings:read"}},
    {"viewer",
     {"sites:read", "nodes:read", "pools:read", "hosts:read", "sync:read", "ipgroups:read", "profiles:read",
      "certs:read", "backup:read", "settings:read"}},
};

// Goes by the method alone, and decides two things in the test: whether a body is sent, and
// whether the read-only key must be refused. A route that only reads but uses POST would count as
// changing something.
bool Mutating(const std::string& method) { return method != "GET"; }

// Makes five calls per route: anonymous, the three roles and the API key. All routes run against
// one application and one database, so the recorded calls checked at the end are the sum over the
// whole table.
TEST_F(OpsAPITest, PermissionMatrixPerRole) {
  // The fake has no records to look 999999 up in, so it is told to answer as if the id were
  // unknown. It records a call before returning this error, so the final check still sees the
  // calls.
  failover->fail = storage::ErrNotFound();
  for (const auto& route : kRoutes) {
    const std::string target = std::string("/api/v1") + route.path;
    // An empty object parses as JSON but gives no field a value. A GET goes without a body, and
    // call() then sets no Content-Type for it.
    const std::string body = Mutating(route.method) ? "{}" : "";
    const std::string perm = route.permission;
    const std::string where = std::string(route.method) + " " + route.path;

    Reply anonymous = as("", route.method, target, body);
    if (perm.empty()) {
      EXPECT_EQ(anonymous.status, 200) << where;
    } else {
      // Every protected route has to ask for a login before it says anything about permissions, so
      // the answer here is 401 and not the 403 that a signed-in caller gets.
      EXPECT_EQ(anonymous.status, 401) << where;
      EXPECT_EQ(anonymous.key(), "errors.api.login_required") << where;
    }

    // Kept for the API key below, which acts for the admin: a read through the key must end with
    // the status the admin got, whatever that is.
    int adminStatus = 0;
    for (const auto& [role, held] : kHeld) {
      Reply r = as(role, route.method, target, body);
      if (role == "admin") adminStatus = r.status;
      if (perm.empty() || held.contains(perm)) {
        // The exact status is left open, because an allowed call may still be refused for its
        // unknown id or its empty body. What counts is that it was not turned away as a caller.
        EXPECT_NE(r.status, 401) << role << " " << where << " " << r.body;
        EXPECT_NE(r.status, 403) << role << " " << where << " " << r.body;
        // Tells a missing record from a missing route. Without this check a misspelt path in the
        // table would pass for the roles that hold its permission, since an unknown endpoint is
        // neither a 401 nor a 403.
        EXPECT_NE(r.key(), "errors.api.unknown_endpoint") << role << " " << where;
      } else {
        EXPECT_EQ(r.status, 403) << role << " " << where;
        // Compares the whole message, so the refusal must name the right permission too: a
        // viewer's POST to /sites has to be told that "sites:write" is missing, with no further
        // parameters.
        EXPECT_EQ(r.doc["message"],
                  json({{"key", "errors.api.permission_missing"}, {"params", {{"permission", perm}}}}))
            << role << " " << where;
      }
    }

    Reply key = as("key", route.method, target, body);
    if (Mutating(route.method)) {
      // The admin behind the key holds the permission, so this refusal can come only from the
      // key's scope. The error key checked next differs from the one for a missing permission,
      // which keeps the two causes apart.
      EXPECT_EQ(key.status, 403) << where;
      EXPECT_EQ(key.key(), "errors.api.key_read_only") << where;
    } else {
      EXPECT_EQ(key.status, adminStatus) << where << " " << key.body;
    }
  }
  // Only the admin got through to failback, maintenance and clean-up; nothing named a record,
  // so nothing was planned.
  EXPECT_EQ(failover->calls, (std::vector<std::string>{"failback 999999", "maintenance 999999 off"}));
  // One entry per clean-up route, although five callers tried each: the anonymous one, the
  // manager, the viewer and the key were all stopped earlier. The entries follow the order of
  // kRoutes, so moving the DNS rows above the proxy rows would change this list.
  EXPECT_EQ(cleanup->calls, (std::vector<std::string>{"proxy 999999", "dns 999999"}));
  // The admin and the manager both reach the pool and host services, which hold this planner, so a
  // count above zero would mean that an empty body or an unknown id still led to planning.
  EXPECT_EQ(planner->calls, 0);
}

}  // namespace
}  // namespace vyr::api::testing
