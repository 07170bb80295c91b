/*
 * Pins down the small rules of the domain records and the exact text of their JSON. The first
 * tests fill a record by hand and check what its methods derive from it; the last two send whole
 * records through ToJSON and, for a proxy host, back through FromJSONText. Several expectations
 * compare literal text, so reordering or renaming described members breaks them even when the
 * values survive.
 */
#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <chrono>

#include "internal/core/domain/json.hpp"
#include "internal/core/domain/records.hpp"

namespace vyr::core::domain {
namespace {

using namespace std::chrono;

TEST(User, NamesAndPermissions) {
  User u;
  u.FirstName = "Ann";
  EXPECT_EQ(u.FullName(), "Ann");
  u.LastName = "Lee";
  EXPECT_EQ(u.FullName(), "Ann Lee");
  u.FirstName.clear();
  EXPECT_EQ(u.FullName(), "Lee");
  u.LastName.clear();
  EXPECT_EQ(u.FullName(), "");

  EXPECT_FALSE(u.HasPermission("hosts:read"));
  Role a{.Name = "a", .Permissions = {{.Code = "hosts:read"}, {.Code = "sites:read"}}};
  Role b{.Name = "b", .Permissions = {{.Code = "pools:read"}, {.Code = "hosts:read"}}};
  // The roles overlap on "hosts:read", which must be listed once, at the place where it was first
  // seen.
  u.Roles = {a, b};
  EXPECT_TRUE(u.HasPermission("pools:read"));
  EXPECT_FALSE(u.HasPermission("Pools:read"));
  EXPECT_EQ(u.PermissionCodes(), (std::vector<std::string>{"hosts:read", "sites:read", "pools:read"}));
  EXPECT_EQ(u.RoleNames(), (std::vector<std::string>{"a", "b"}));
}

// Scope matching is exact and case-sensitive: an empty or misspelt scope does not count as
// read-only, so code that sets scopes has to check them first.
TEST(APIKey, OnlyExactReadIsReadOnly) {
  for (auto [scope, ro] :
       std::vector<std::pair<std::string, bool>>{{"read", true}, {"readwrite", false}, {"", false}, {"Read", false}}) {
    APIKey k;
    k.Scope = scope;
    EXPECT_EQ(k.IsReadOnly(), ro) << scope;
  }
}

TEST(ManagedObject, PendingAndWaiting) {
  struct Case {
    const char* state;
    bool pending, waiting;
  };
  // CONFLICT separates the two questions: it is waiting but not pending, while FAILED is both. The
  // lower-case entry shows that states are compared exactly.
  for (auto c : std::vector<Case>{{"PENDING", true, true},
                                  {"FAILED", true, true},
                                  {"CONFLICT", false, true},
                                  {"SYNCED", false, false},
                                  {"DRIFT", false, false},
                                  {"pending", false, false}}) {
    ManagedObject m;
    m.State = c.state;
    EXPECT_EQ(m.Pending(), c.pending) << c.state;
    EXPECT_EQ(m.Waiting(), c.waiting) << c.state;
  }
}

TEST(ProxyHost, RouteKeysAndSites) {
  ProxyHost h;
  h.Hostname = "a.example";
  h.SetAliasList(std::vector<std::string>{"b.example", "c.example"});
  EXPECT_EQ(h.RouteKeys(), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  // A custom port is appended to the aliases as well as to the main hostname.
  h.CustomPort = 8443;
  EXPECT_EQ(h.RouteKeys(), (std::vector<std::string>{"a.example:8443", "b.example:8443", "c.example:8443"}));
  EXPECT_EQ(h.MainRouteKey(), "a.example:8443");
  EXPECT_FALSE(h.AppliesTo(3));
  h.Sites = {Site{.ID = 3}};
  EXPECT_TRUE(h.AppliesTo(3));
  h.Sites.clear();
  h.AllSites = true;
  EXPECT_TRUE(h.AppliesTo(42));
  EXPECT_TRUE(h.OwnBackend());
}

TEST(ProxyHost, ListColumns) {
  ProxyHost h;
  // An empty list and an absent one are stored differently, as "[]" and "null", but both read back
  // as empty. Empty or malformed text does the same instead of raising an error.
  h.SetAliasList(std::vector<std::string>{});
  EXPECT_EQ(h.AliasHostnames, "[]");
  h.SetAliasList(std::nullopt);
  EXPECT_EQ(h.AliasHostnames, "null");
  EXPECT_TRUE(h.AliasList().empty());
  h.AliasHostnames = "";
  EXPECT_TRUE(h.AliasList().empty());
  h.AliasHostnames = "{broken";
  EXPECT_TRUE(h.AliasList().empty());

  h.SetHeaderList(std::vector<HostHeader>{{"request", "X-A", "1"}});
  EXPECT_EQ(h.HeaderEntries, R"([{"direction":"request","name":"X-A","value":"1"}])");
  // The first rule leaves Status and Location unset and the expected text has no such keys, so
  // unset values are skipped rather than written as 0 or "".
  h.SetPathList(std::vector<PathRule>{
      {.Match = "prefix", .Path = "/admin", .Action = "restrict", .IPGroupID = 7},
      {.Match = "exact", .Path = "/x", .Action = "redirect", .Status = 301, .IPGroupID = 7, .Location = "/y"}});
  EXPECT_EQ(h.PathEntries,
            R"([{"match":"prefix","path":"/admin","action":"restrict","ip_group_id":7},)"
            R"({"match":"exact","path":"/x","action":"redirect","status":301,"ip_group_id":7,"location":"/y"}])");
  auto back = h.PathList();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].Status, 301);
  EXPECT_EQ(back[1].IPGroupID, 7u);
}

TEST(IPGroup, TokensSkipNamelessUsers) {
  IPGroup g;
  g.Name = "office";
  g.CIDRs = R"(["10.0.0.0/8"])";
  EXPECT_EQ(g.CIDRList(), std::vector<std::string>{"10.0.0.0/8"});
  g.CIDRs = "nope";
  EXPECT_TRUE(g.CIDRList().empty());
  // "ann:pa:ss" is nine bytes and encodes without padding; the colon in the password passes
  // through unchanged. The entry with no user name yields no token.
  auto tokens = g.AuthTokens({{"ann", "pa:ss"}, {"", "x"}});
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0], "office:YW5uOnBhOnNz");
}

// The node's map cannot find keys that hold "=", so the tokens carry no padding.
TEST(IPGroup, TokensDropThePadding) {
  IPGroup g;
  g.Name = "office";
  // The two passwords cover both padding lengths: "bob:x" has five bytes and would end in one "=",
  // "bob:xyz" has seven and would end in two.
  const auto tokens = g.AuthTokens({{"bob", "x"}, {"bob", "xyz"}});
  EXPECT_EQ(tokens, (std::vector<std::string>{"office:Ym9iOng", "office:Ym9iOnh5eg"}));
}

TEST(ErrorProfile, PagesRoundTrip) {
  ErrorProfile p;
  EXPECT_TRUE(p.PageList().empty());
  p.SetPages({{"timeout", "<b>t</b>"}, {"bad_gateway", "b"}});
  EXPECT_EQ(p.PageEntries, R"({"bad_gateway":"b","timeout":"\u003cb\u003et\u003c/b\u003e"})");
  EXPECT_EQ(p.PageList().at("timeout"), "<b>t</b>");
  p.ID = 12;
  EXPECT_EQ(p.Ref(), "12");
}

TEST(Certificate, DaysLeftCutsTowardZero) {
  Time now = sys_days{year{2026} / 6 / 1};
  Certificate c;
  EXPECT_EQ(c.DaysLeft(now), 0);
  // The values on both sides of zero tell truncation from rounding down: -12 hours is -0.5 days
  // and must give 0, where rounding down would give -1.
  for (auto [h, want] : std::vector<std::pair<int, int>>{{36, 1}, {12, 0}, {-12, 0}, {-30, -1}, {-36, -1}}) {
    c.NotAfter = now + hours{h};
    EXPECT_EQ(c.DaysLeft(now), want) << h;
  }
}

TEST(Settings, SmallOperations) {
  AlertSettings a;
  EXPECT_EQ(a.LanguageOrDefault(), "en");
  a.Language = "de";
  EXPECT_EQ(a.LanguageOrDefault(), "de");
  ACMEAccount acc;
  acc.AccountKeyPEM = "k";
  EXPECT_FALSE(acc.Registered());
  acc.RegistrationJSON = "{}";
  EXPECT_TRUE(acc.Registered());
  acc.AccountKeyPEM.clear();
  EXPECT_FALSE(acc.Registered());
}

TEST(JSON, NeverFieldsAreLeftOutAndOmitFieldsSkippedWhenEmpty) {
  User u;
  u.ID = 3;
  u.Username = "ann";
  u.PasswordHash = "secret";
  u.TOTPSecret = "sealed";
  // 250 milliseconds must appear as ".25", without the trailing zero, and the untouched UpdatedAt
  // is written as a date in year 0001.
  u.CreatedAt = sys_days{year{2026} / 1 / 2} + seconds{5} + milliseconds{250};
  std::string j = ToJSON(u);
  EXPECT_EQ(j.find("secret"), std::string::npos);
  EXPECT_EQ(j.find("sealed"), std::string::npos);
  EXPECT_EQ(j.substr(0, 65), R"({"id":3,"created_at":"2026-01-02T00:00:05.25Z","updated_at":"0001)");
  // The neighbouring keys matter: TOTPSecret and TOTPLastStep are described between these members,
  // so an unbroken match proves that both were left out. Null times and empty lists without Omit
  // are still written.
  EXPECT_NE(j.find(R"("last_login_at":null,"roles":[],"totp_enabled":false,"language":"")"), std::string::npos) << j;

  AuditEntry a;
  a.Action = "create";
  EXPECT_EQ(ToJSON(a).find("before_json"), std::string::npos);

  DNSNode n;
  n.Username = "admin";
  n.Credentials = "sealed-creds";
  j = ToJSON(n);
  EXPECT_NE(j.find(R"("username":"admin")"), std::string::npos);
  EXPECT_EQ(j.find("sealed-creds"), std::string::npos);
  EXPECT_NE(j.find(R"("ttl_per_record":false,"server_ttl_seconds":0})"), std::string::npos) << j;
}

TEST(JSON, ProxyHostRoundTripsThroughItsJSON) {
  ProxyHost h;
  h.ID = 5;
  h.Hostname = "a.example";
  h.SetAliasList(std::vector<std::string>{"b.example"});
  h.SetHeaderList(std::vector<HostHeader>{{"response", "X-Y", "z"}});
  h.PoolID = 9;
  h.TimeoutConnectMs = 5000;
  h.Reuse = "safe";
  h.PEM = "-----BEGIN-----";
  h.GeoBlockEnabled = true;
  h.Sites = {Site{.ID = 2, .Name = "berlin"}};
  h.Overrides = {ProxyHostOverride{.HostID = 5, .SiteID = 2, .IPv4 = "1.2.3.4"}};
  std::string j = ToJSON(h);
  EXPECT_NE(j.find(R"("http_reuse":"safe")"), std::string::npos);
  EXPECT_NE(j.find(R"("geoblock_enabled":true)"), std::string::npos);
  EXPECT_NE(j.find(R"("pinned_pem":"-----BEGIN-----")"), std::string::npos);
  EXPECT_EQ(j.find("alias_hostnames"), std::string::npos);
  // The closing quote in the search text limits the match to a key ending in exactly that name, so
  // a longer key such as one ending in "_id" would not trip it.
  EXPECT_EQ(j.find("security_profile\""), std::string::npos);

  ProxyHost back;
  ASSERT_OK(FromJSONText(j, back));
  EXPECT_EQ(back.ID, 5u);
  EXPECT_EQ(back.Aliases, std::vector<std::string>{"b.example"});
  EXPECT_EQ(back.AliasHostnames, "");  // never in JSON: the caller re-encodes through the setter
  ASSERT_EQ(back.Headers.size(), 1u);
  EXPECT_EQ(back.Headers[0].Name, "X-Y");
  EXPECT_EQ(back.PoolID, 9u);
  EXPECT_EQ(back.TimeoutConnectMs, 5000);
  EXPECT_EQ(back.PEM, "-----BEGIN-----");
  ASSERT_EQ(back.Sites.size(), 1u);
  EXPECT_EQ(back.Sites[0].Name, "berlin");
  ASSERT_EQ(back.Overrides.size(), 1u);
  EXPECT_EQ(back.Overrides[0].IPv4, "1.2.3.4");
  // Encoding the copy again also covers the members that have no check of their own above.
  EXPECT_EQ(ToJSON(back), j);
}

}  // namespace
}  // namespace vyr::core::domain
