/*
 * Exercises the IP-group code against a proxy driver mock whose runtime maps live in memory. The
 * first tests check the pure helpers for group lists, auth keys and network containment. The apply
 * tests build a managed object from a payload, run ApplyProxy on it and compare both maps in full,
 * so an entry left behind fails as surely as a lost one. The drift tests fill the same maps, run
 * DriftProxy and compare the reason stored under the object's ID. The overlap test joins the
 * parts: GroupEntries plans the values, ApplyProxy writes them and DriftProxy must then find
 * nothing.
 */
#include "internal/core/reconcile/ipgroup_map.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <map>

#include "internal/core/reconcile/apply.hpp"
#include "internal/core/reconcile/drift.hpp"
#include "internal/core/reconcile/names.hpp"
#include "internal/drivers/drivers_test_support.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/text/base64.hpp"

namespace vyr::core::reconcile {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using Entries = std::map<std::string, std::string>;

// Function-local static, so the tests share one background context, built on first use and alive
// until the program ends.
const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

// The group stays readable while user and password are encoded together: office, alice and pw give
// "office:" plus the Base64 of "alice:pw". The Base64 alphabet has no colon, so the first colon
// always ends the group name.
std::string Token(const std::string& group, const std::string& user, const std::string& password) {
  return group + ":" + text::EncodeBase64(user + ":" + password);
}

// A proxy node that holds only its runtime maps, in key order.
class MapNode {
 public:
  // The callbacks capture this, so a node must stay where it was built; each test keeps it as a
  // local variable and passes only the driver on.
  MapNode(Entries networks, Entries auth) {
    maps_[std::string(kIPGroupsMap)] = std::move(networks);
    maps_[std::string(kAuthMap)] = std::move(auth);
    ON_CALL(driver, MapEntries(_, _)).WillByDefault([this](const Context&, std::string_view map) {
      std::vector<drivers::Route> out;
      // Indexing creates an empty map for a name not seen before, so reading an unknown map gives
      // an empty list, not an error. Entries come out sorted by key because the inner map is
      // ordered.
      for (const auto& [k, v] : maps_[std::string(map)]) out.push_back({k, v});
      return errs::Result<std::vector<drivers::Route>>(out);
    });
    ON_CALL(driver, SetMapEntry(_, _, _, _))
        .WillByDefault([this](const Context&, std::string_view map, std::string_view key, std::string_view value) {
          // Writing an existing key replaces its value without an error, so applying the same
          // object again succeeds.
          maps_[std::string(map)][std::string(key)] = std::string(value);
          return errs::Error();
        });
    ON_CALL(driver, DeleteMapEntry(_, _, _))
        .WillByDefault([this](const Context&, std::string_view map, std::string_view key) {
          // Erasing an absent key does nothing and still reports success, so a test notices a
          // needless delete only through the final contents.
          maps_[std::string(map)].erase(std::string(key));
          return errs::Error();
        });
  }
  const Entries& networks() { return maps_[std::string(kIPGroupsMap)]; }
  const Entries& auth() { return maps_[std::string(kAuthMap)]; }

  // NiceMock keeps quiet about calls that have no expectation; the tests judge the resulting maps,
  // not the sequence of calls.
  NiceMock<drivers::MockProxyDriver> driver;

 private:
  std::map<std::string, Entries> maps_;
};

// The ID matters in the drift tests, where reasons are looked up by it; the default 1 is what
// at(1) finds. Key repeats the payload's name, and a deleting object is PENDING while a live one
// counts as SYNCED.
domain::ManagedObject Group(const IPGroupPayload& p, bool deleting = false, std::uint64_t id = 1) {
  domain::ManagedObject o;
  o.ID = id;
  o.NodeKind = std::string(kNodeKindProxy);
  o.Kind = std::string(kKindIPGroup);
  o.Key = p.Name;
  o.Payload = Encode(p);
  o.Deleting = deleting;
  o.State = deleting ? "PENDING" : "SYNCED";
  return o;
}

TEST(IPGroupList, WholeMembersOnly) {
  struct Case {
    std::string value, group;
    bool listed;
    std::string without;
  };
  // The cases set a name against one that merely starts with it: "officer" does not list "office",
  // and "office" does not list "off". Taking out a middle member closes the gap, so "lab/office/x"
  // becomes "lab/x", and an empty value lists no group.
  for (const Case& c : {Case{"office", "office", true, ""}, Case{"lab/office", "office", true, "lab"},
                        Case{"lab/office/x", "office", true, "lab/x"}, Case{"officer", "office", false, "officer"},
                        Case{"lab/officer", "office", false, "lab/officer"}, Case{"office", "off", false, "office"},
                        Case{"", "office", false, ""}}) {
    EXPECT_EQ(ListsGroup(c.value, c.group), c.listed) << c.value << " " << c.group;
    EXPECT_EQ(WithoutGroup(c.value, c.group), c.without) << c.value << " " << c.group;
  }
  EXPECT_EQ(JoinGroupList({"Internal", "office"}), "Internal/office");
  EXPECT_EQ(GroupList("Internal/office"), (std::vector<std::string>{"Internal", "office"}));
}

TEST(IPGroupList, AuthKeysBelongToTheirGroup) {
  // The password holds a colon itself, so the encoded text is "alice:pw:1"; the user must end at
  // the first colon, not the last.
  const std::string alice = Token("office", "alice", "pw:1");
  EXPECT_TRUE(IsAuthKeyOf(alice, "office"));
  EXPECT_FALSE(IsAuthKeyOf(alice, "off"));
  EXPECT_FALSE(IsAuthKeyOf(Token("officer", "alice", "pw"), "office"));
  EXPECT_TRUE(IsAuthKeyOf("office:", "office"));  // an empty token is still the group's key
  // The bare name without its colon is no key of the group, although "office:" with nothing after
  // it is.
  EXPECT_FALSE(IsAuthKeyOf("office", "office"));
  EXPECT_EQ(AuthKeyUser(alice, "office"), "alice");
  // "!!" is not Base64, so the token cannot be read and the user comes back empty instead of
  // failing.
  EXPECT_EQ(AuthKeyUser("office:!!", "office"), "");
}

// What an applied group leaves on the node: exactly its payload's entries, and every other
// group's entries as they were.
TEST(ApplyIPGroup, LeavesExactlyThePayloadsEntries) {
  const std::string oldPw = Token("office", "alice", "old");
  const std::string newPw = Token("office", "alice", "new");
  const std::string bob = Token("office", "bob", "pw");
  // Same user and password as oldPw, so the encoded parts are identical and only the group prefix
  // tells the two keys apart. A match on the token alone would delete this one as well.
  const std::string officer = Token("officer", "alice", "old");
  const std::string lab = Token("lab", "carol", "pw");
  struct Case {
    std::string what;
    Entries networks, auth;
    IPGroupPayload payload;
    bool deleting;
    Entries wantNetworks, wantAuth;
  };
  const std::vector<Case> cases = {
      {"a removed network and a changed password go",
       {{"10.0.0.0/8", "office"}, {"192.0.2.0/24", "office"}, {"198.51.100.0/24", "officer"}},
       {{oldPw, "1"}, {officer, "1"}, {lab, "1"}},
       {"office", std::vector<std::string>{"10.0.0.0/8"}, {newPw}},
       false,
       {{"10.0.0.0/8", "office"}, {"198.51.100.0/24", "officer"}},
       {{newPw, "1"}, {officer, "1"}, {lab, "1"}}},
      {"a removed user goes, the kept one stays",
       {{"10.0.0.0/8", "office"}},
       {{oldPw, "1"}, {bob, "1"}},
       {"office", std::vector<std::string>{"10.0.0.0/8"}, {bob}},
       false,
       {{"10.0.0.0/8", "office"}},
       {{bob, "1"}}},
      {"a shared entry keeps the other group",
       {{"10.0.0.0/8", "lab/office"}, {"192.0.2.0/24", "lab/office"}},
       {},
       {"office", std::vector<std::string>{"10.0.0.0/8"}, {}},
       false,
       {{"10.0.0.0/8", "office"}, {"192.0.2.0/24", "lab"}},
       {}},
      {"an unreadable network list removes nothing",
       {{"10.0.0.0/8", "office"}},
       {{oldPw, "1"}},
       {"office", std::nullopt, {newPw}},
       false,
       {{"10.0.0.0/8", "office"}},
       {{oldPw, "1"}, {newPw, "1"}}},
      {"a removal takes the group out of every entry and removes all its keys",
       {{"10.0.0.0/8", "office"}, {"192.0.2.0/24", "lab/office"}, {"203.0.113.0/24", "office"}},
       {{oldPw, "1"}, {newPw, "1"}, {lab, "1"}, {officer, "1"}},
       {"office", std::vector<std::string>{"10.0.0.0/8"}, {newPw}},
       true,
       {{"192.0.2.0/24", "lab"}},
       {{lab, "1"}, {officer, "1"}}},
  };
  // Every case gets a fresh node, and EXPECT instead of ASSERT lets the remaining cases run after
  // a failure.
  for (const auto& c : cases) {
    MapNode node(c.networks, c.auth);
    EXPECT_OK(ApplyProxy(Ctx(), node.driver, Group(c.payload, c.deleting), nullptr)) << c.what;
    EXPECT_EQ(node.networks(), c.wantNetworks) << c.what;
    EXPECT_EQ(node.auth(), c.wantAuth) << c.what;
  }
}

// A renamed group: the new object is applied before the old one's removal (apply order), and
// after each step the node admits the group's networks.
TEST(ApplyIPGroup, RenameNeverLeavesTheNetworksOut) {
  const IPGroupPayload before{
      "office", std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24"}, {Token("office", "a", "p")}};
  // Both names claim the same networks, so the two objects compete for the same map keys; that is
  // what makes the order matter.
  const IPGroupPayload after{"hq", before.CIDRs, {Token("hq", "a", "p")}};
  MapNode node({}, {});
  ASSERT_OK(ApplyProxy(Ctx(), node.driver, Group(before), nullptr));

  // The removal is queued first on purpose, so the test passes only if SortForApply moves it
  // behind the new object.
  std::vector<domain::ManagedObject> queue = {Group(before, true, 1), Group(after, false, 2)};
  SortForApply(queue);
  for (const auto& o : queue) {
    ASSERT_OK(ApplyProxy(Ctx(), node.driver, o, nullptr)) << o.Key;
    // Applying "hq" first overwrites both values, after which removing "office" finds no entry
    // that lists it and the count stays at 2. In the opposite order the removal would empty the
    // map and the count would be 0 after the first step.
    EXPECT_EQ(node.networks().size(), 2u) << "after " << o.Key << (o.Deleting ? " removal" : "");
  }
  EXPECT_EQ(node.networks(), (Entries{{"10.0.0.0/8", "hq"}, {"192.0.2.0/24", "hq"}}));
  EXPECT_EQ(node.auth(), (Entries{{Token("hq", "a", "p"), "1"}}));
}

TEST(DriftIPGroup, ExtraNetworksAndTokensOfTheGroup) {
  const std::string alice = Token("office", "alice", "pw");
  const IPGroupPayload office{"office", std::vector<std::string>{"10.0.0.0/8"}, {alice}};
  struct Case {
    std::string what;
    Entries networks, auth;
    std::string reason;  // empty: no drift
  };
  const std::vector<Case> cases = {
      {"exactly the payload", {{"10.0.0.0/8", "office"}}, {{alice, "1"}, {Token("officer", "x", "y"), "1"}}, ""},
      {"listed beside another group", {{"10.0.0.0/8", "lab/office"}, {"192.0.2.0/24", "lab"}}, {{alice, "1"}}, ""},
      {"an extra network",
       {{"10.0.0.0/8", "office"}, {"192.0.2.0/24", "lab/office"}},
       {{alice, "1"}},
       R"({"key":"drift.ipgroup_network_extra","params":{"cidr":"192.0.2.0/24"}})"},
      {"an old password",
       {{"10.0.0.0/8", "office"}},
       {{alice, "1"}, {Token("office", "alice", "old"), "1"}},
       R"({"key":"drift.ipgroup_token_extra","params":{"user":"alice"}})"},
      {"another group under the network",
       {{"10.0.0.0/8", "officer"}},
       {{alice, "1"}},
       R"({"key":"drift.ipgroup_network_group","params":{"actual":"officer","cidr":"10.0.0.0/8","desired":"office"}})"},
      {"a missing network",
       {},
       {{alice, "1"}},
       R"({"key":"drift.ipgroup_network_missing","params":{"cidr":"10.0.0.0/8"}})"},
  };
  for (const auto& c : cases) {
    MapNode node(c.networks, c.auth);
    // Empty routes and backends leave the two maps as the only content the node reports.
    ON_CALL(node.driver, Routes(_)).WillByDefault(::testing::Return(std::vector<drivers::Route>{}));
    ON_CALL(node.driver, Backends(_)).WillByDefault(::testing::Return(std::vector<drivers::Backend>{}));
    auto reasons = DriftProxy(Ctx(), node.driver, {Group(office)});
    ASSERT_TRUE(reasons.ok()) << c.what;
    if (c.reason.empty()) {
      // The message is evaluated only when the check fails, that is when the map has an element,
      // so begin() is not dereferenced on an empty map.
      EXPECT_TRUE(reasons->empty()) << c.what << ": " << reasons->begin()->second;
    } else {
      // ASSERT stops here when the reason is absent; otherwise at(1) below would throw.
      ASSERT_EQ(reasons->count(1), 1u) << c.what;
      EXPECT_EQ(reasons->at(1), c.reason) << c.what;
    }
  }
}

TEST(IPGroupNetworks, Containment) {
  struct Case {
    std::string outer, inner;
    bool contains;
  };
  for (const Case& c : {Case{"10.0.0.0/8", "10.1.0.0/16", true}, Case{"10.1.0.0/16", "10.0.0.0/8", false},
                        Case{"10.0.0.0/8", "10.0.0.0/8", true}, Case{"10.0.0.1/8", "10.0.0.0/8", true},
                        Case{"10.0.0.0/8", "11.0.0.0/16", false}, Case{"0.0.0.0/0", "192.0.2.7/32", true},
                        Case{"127.0.0.0/30", "127.0.0.2/32", true}, Case{"127.0.0.0/30", "127.0.0.4/32", false},
                        Case{"2001:db8::/32", "2001:db8:1::/48", true}, Case{"2001:db8::/32", "2001:db9::/48", false},
                        Case{"::/0", "10.0.0.0/8", false}, Case{"0.0.0.0/0", "::1/128", false},
                        Case{"junk", "junk", true}, Case{"junk", "10.0.0.0/8", false},
                        Case{"10.0.0.0/33", "10.0.0.0/33", true}, Case{"10.0.0.0/33", "10.0.0.1/32", false}}) {
    EXPECT_EQ(NetworkContains(c.outer, c.inner), c.contains) << c.outer << " ⊇ " << c.inner;
  }
}

// Each network's entry lists every group that contains it; a group writes the entries that
// list it.
TEST(IPGroupNetworks, EveryContainingGroupIsListed) {
  struct Case {
    std::string what;
    std::vector<GroupNetworks> groups;
    // One map per group, in the order of the groups above.
    std::vector<Entries> want;
  };
  const std::vector<Case> cases = {
      {"disjoint", {{"a", {"10.0.0.0/8"}}, {"b", {"192.0.2.0/24"}}}, {{{"10.0.0.0/8", "a"}}, {{"192.0.2.0/24", "b"}}}},
      {"the same network",
       {{"b", {"10.0.0.0/8"}}, {"a", {"10.0.0.0/8"}}},
       {{{"10.0.0.0/8", "a/b"}}, {{"10.0.0.0/8", "a/b"}}}},
      {"a wider and a narrower network",
       {{"wide", {"10.0.0.0/8"}}, {"narrow", {"10.1.0.0/16"}}},
       {{{"10.0.0.0/8", "wide"}, {"10.1.0.0/16", "narrow/wide"}}, {{"10.1.0.0/16", "narrow/wide"}}}},
      {"the seeded internal networks",
       {{"Internal", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8"}}, {"office", {"192.168.5.0/24"}}},
       {{{"10.0.0.0/8", "Internal"},
         {"127.0.0.0/8", "Internal"},
         {"172.16.0.0/12", "Internal"},
         {"192.168.0.0/16", "Internal"},
         {"192.168.5.0/24", "Internal/office"}},
        {{"192.168.5.0/24", "Internal/office"}}}},
      {"names that begin alike",
       {{"office", {"10.0.0.0/8"}}, {"offic", {"10.0.0.0/8"}}},
       {{{"10.0.0.0/8", "offic/office"}}, {{"10.0.0.0/8", "offic/office"}}}},
      {"no networks", {{"users", {}}, {"a", {"10.0.0.0/8"}}}, {{}, {{"10.0.0.0/8", "a"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(GroupEntries(c.groups), c.want) << c.what;
}

// Two overlapping groups applied one after the other leave the planner's entries, and the
// drift check finds nothing on either, however often it runs.
TEST(IPGroupNetworks, OverlappingGroupsApplyAndStaySynced) {
  const std::vector<GroupNetworks> groups = {{"wide", {"10.0.0.0/8"}}, {"narrow", {"10.1.0.0/16", "192.0.2.0/24"}}};
  const auto entries = GroupEntries(groups);
  std::vector<domain::ManagedObject> rows;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // IDs start at 1, so rows[0], the wide group, is the object found under reason 1 at the end.
    rows.push_back(Group(IPGroupPayload{groups[i].Name, groups[i].CIDRs, {}, entries[i]}, false, i + 1));
  }
  MapNode node({{"10.1.0.0/16", "wide"}}, {});  // what one entry per network left behind
  for (const auto& o : rows) ASSERT_OK(ApplyProxy(Ctx(), node.driver, o, nullptr)) << o.Key;
  // The second pass meets entries that are already right and must leave them so; a value that one
  // group rewrites for itself alone would show up here.
  for (const auto& o : rows) ASSERT_OK(ApplyProxy(Ctx(), node.driver, o, nullptr)) << o.Key;
  EXPECT_EQ(node.networks(),
            (Entries{{"10.0.0.0/8", "wide"}, {"10.1.0.0/16", "narrow/wide"}, {"192.0.2.0/24", "narrow"}}));
  ON_CALL(node.driver, Routes(_)).WillByDefault(::testing::Return(std::vector<drivers::Route>{}));
  ON_CALL(node.driver, Backends(_)).WillByDefault(::testing::Return(std::vector<drivers::Backend>{}));
  for (int i = 0; i < 2; ++i) {
    auto reasons = DriftProxy(Ctx(), node.driver, rows);
    ASSERT_TRUE(reasons.ok());
    EXPECT_TRUE(reasons->empty()) << reasons->begin()->second;
  }

  // The narrow group goes: the wide one keeps the shared entry alone. The entry of a
  // contained network that the wide group's payload names is checked like its own networks.
  ASSERT_OK(ApplyProxy(Ctx(), node.driver, Group(IPGroupPayload{"narrow", groups[1].CIDRs, {}, entries[1]}, true, 2),
                       nullptr));
  EXPECT_EQ(node.networks(), (Entries{{"10.0.0.0/8", "wide"}, {"10.1.0.0/16", "wide"}}));
  ASSERT_OK(node.driver.DeleteMapEntry(Ctx(), kIPGroupsMap, "10.1.0.0/16"));
  auto reasons = DriftProxy(Ctx(), node.driver, {rows[0]});
  ASSERT_TRUE(reasons.ok());
  EXPECT_EQ(reasons->at(1), R"({"key":"drift.ipgroup_network_missing","params":{"cidr":"10.1.0.0/16"}})");
}

}  // namespace
}  // namespace vyr::core::reconcile
