/*
 * Drives the group service over the fixture's repositories, with a box of a fixed key and a
 * planner that counts its calls. Changes go in through the service; Raw then reads the record
 * straight from the repository, past the view that empties passwords, and Opened unseals what was
 * stored. Refusals are compared as text, the message key followed by its parameters, so a test
 * pins down both the rule that refused and the value it names.
 */
#include "internal/core/services/ipgroup_service.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include "internal/core/services/identity_test_support.hpp"
#include "internal/core/services/publishing_test_support.hpp"

namespace vyr::core::services {
namespace {

using domain::BasicAuthUser;
using testing::Refusal;

// The defaults alone make an acceptable group: one network and an empty mode, which means ip_only.
// A test spells out only what it is about.
IPGroupInput Group(std::string name, std::vector<std::string> cidrs = {"10.0.0.0/8"}, std::string mode = "",
                   std::vector<BasicAuthUser> users = {}) {
  return IPGroupInput{std::move(name), std::move(cidrs), std::move(mode), std::move(users)};
}

struct IPGroupTest : testing::PublishingFixture {
  crypto::Box box = testing::TestBox();
  // Members are built in order of declaration, so box has to come first. The service takes a copy
  // with the same key, which lets the test's own box open what the service sealed.
  IPGroupService service{*groups, box, *planner};

  // This really calls Create: an input that passed against expectation would be stored and could
  // change the outcome of later rows.
  std::string RefusalOf(const IPGroupInput& in) { return Refusal(service.Create(in).error()); }
  domain::IPGroup Raw(std::uint64_t id) {
    auto g = groups->FindByID(id);
    EXPECT_TRUE(g.ok());
    return g.ok() ? *g : domain::IPGroup{};
  }
  std::string Opened(const BasicAuthUser& u) {
    // A password that cannot be opened becomes a text no test expects, so the comparison fails
    // instead of an absent value being read.
    auto plain = box.Open(u.Password);
    return plain.ok() ? *plain : "<unopenable>";
  }
};

TEST_F(IPGroupTest, FirstFaultDecides) {
  // Needed by the row that trims " taken " and finds the name in use; it is also the one change
  // that gets planned.
  ASSERT_TRUE(service.Create(Group("taken")).ok());
  // Many rows carry a second, later fault to prove the order. "a;b" comes with a bad network and
  // must still report its name, and " taken " has a wrong network and mode besides. A refused
  // network is quoted with its blanks as typed, while a duplicate user is named in its trimmed
  // form.
  struct Case {
    IPGroupInput input;
    std::string want;
  } cases[] = {
      {Group("x", {"bad"}), "errors.common.name_length"},
      {Group("office lan", {"bad"}), "errors.ipgroup.name_chars"},
      {Group("10.0.0.0/8"), "errors.ipgroup.name_chars"},
      {Group("a:b"), "errors.ipgroup.name_chars"},
      {Group("tab\tname"), "errors.ipgroup.name_chars"},
      {Group(std::string("bell\x07name")), "errors.ipgroup.name_chars"},  // would not reach the node as written
      // Map values and auth-map keys travel as command-line words to the node.
      {Group("a;b", {"bad"}), "errors.ipgroup.name_map_chars chars=*;$#&{}\"\\'"},
      {Group("a\\b"), "errors.ipgroup.name_map_chars chars=*;$#&{}\"\\'"},
      {Group("o'ff"), "errors.ipgroup.name_map_chars chars=*;$#&{}\"\\'"},
      {Group("x*"), "errors.ipgroup.name_map_chars chars=*;$#&{}\"\\'"},
      {Group("$HOME"), "errors.ipgroup.name_map_chars chars=*;$#&{}\"\\'"},
      {Group("a#b"), "errors.ipgroup.name_map_chars chars=*;$#&{}\"\\'"},
      {Group("a&b"), "errors.ipgroup.name_map_chars chars=*;$#&{}\"\\'"},
      {Group("{a}"), "errors.ipgroup.name_map_chars chars=*;$#&{}\"\\'"},
      {Group("\"q\""), "errors.ipgroup.name_map_chars chars=*;$#&{}\"\\'"},
      {Group(" taken ", {"bad"}, "bogus"), "errors.ipgroup.name_taken name=taken"},
      {Group("office", {"bad"}, "IP_ONLY"), "errors.ipgroup.auth_mode_invalid mode=IP_ONLY"},
      {Group("office", {" 10.0.0.300/8 "}, "and", {{"", "pw"}}), "errors.ipgroup.cidr_invalid value= 10.0.0.300/8 "},
      {Group("office", {"10.0.0.0/8"}, "and", {{"", "pw"}, {"a:b", "pw"}}), "errors.ipgroup.credentials_incomplete"},
      {Group("office", {"10.0.0.0/8"}, "and", {{"bob", ""}}), "errors.ipgroup.credentials_incomplete"},
      {Group("office", {"10.0.0.0/8"}, "and", {{"a:b", "pw"}, {"c", "c"}, {"c", "c"}}),
       "errors.ipgroup.username_chars"},
      {Group("office", {"10.0.0.0/8"}, "and", {{"a b", "pw"}}), "errors.ipgroup.username_chars"},
      {Group("office", {}, "or", {{" bob ", "pw"}, {"bob", "other"}}), "errors.ipgroup.username_duplicate name=bob"},
      {Group("office", {}, ""), "errors.ipgroup.network_required"},
      {Group("office", {"10.0.0.0/8"}, "basic_only"), "errors.ipgroup.user_required"},
      {Group("office", {"10.0.0.0/8"}, "and"), "errors.ipgroup.both_required"},
      {Group("office", {}, "or", {{"bob", "pw"}}), "errors.ipgroup.both_required"},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusalOf(c.input), c.want) << c.want;
  // The one call belongs to the group created at the top; no refused input may reach the planner.
  EXPECT_EQ(planner->calls, 1);
}

TEST(IPGroupCIDR, Networks) {
  // Covers both ends of the prefix range, an address with host bits set, and an IPv6 address
  // written with dots, whose limit is 128 and not 32.
  for (const char* ok : {"10.0.0.0/8", "10.0.0.1/8", "0.0.0.0/0", "192.168.1.1/32", "::/0", "2001:db8::/32",
                         "::ffff:10.0.0.1/120", "fe80::1/128"}) {
    EXPECT_TRUE(IsCIDR(ok)) << ok;
  }
  // In turn: no prefix, 33 above 32, an octet above 255, 129 above 128, an empty prefix, a sign, a
  // second slash, a host name, an address with a zone, and a prefix of four characters.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.300/8", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/+8",
                          "10.0.0.0/8/8", "host.example/8", "fe80::1%eth0/64", "10.0.0.0/1000"}) {
    EXPECT_FALSE(IsCIDR(bad)) << bad;
  }
}

TEST_F(IPGroupTest, ModesStoreWhatWasGiven) {
  // Three spellings of one network trim to the same text and leave one entry, and the empty string
  // is dropped. The mode is trimmed as well.
  auto created = service.Create(Group("office", {"10.0.0.0/8", " 10.0.0.0/8", "", "10.0.0.0/8 ", "192.168.0.1/16"},
                                      " ip_only ", {{"bob", "s3cret"}, {"  ", "  "}}));
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_OK(created->plan);
  const auto raw = Raw(created->record.ID);
  EXPECT_EQ(raw.CIDRs, R"(["10.0.0.0/8","192.168.0.1/16"])");
  EXPECT_EQ(raw.AuthMode, "ip_only");
  const auto users = raw.UserList();
  ASSERT_EQ(users.size(), 1u);  // users are kept in ip_only too; the blank entry is dropped
  EXPECT_EQ(users[0].Username, "bob");
  // Both checks are needed: the stored text must differ from the password and still open to it.
  EXPECT_NE(users[0].Password, "s3cret");
  EXPECT_EQ(Opened(users[0]), "s3cret");

  // The two lists are stored differently when empty: networks as "[]", users as "null".
  auto basic = service.Create(Group("basic", {}, "basic_only", {{"amy", "pw"}}));
  ASSERT_TRUE(basic.ok());
  EXPECT_EQ(Raw(basic->record.ID).CIDRs, "[]");
  auto ipOnly = service.Create(Group("plain"));
  ASSERT_TRUE(ipOnly.ok());
  EXPECT_EQ(Raw(ipOnly->record.ID).BasicAuthUsers, "null");
  EXPECT_EQ(Raw(ipOnly->record.ID).AuthMode, "ip_only");
}

TEST_F(IPGroupTest, ViewsNeverShowAPassword) {
  auto created = service.Create(Group("office", {"10.0.0.0/8"}, "and", {{"bob", "s3cret"}, {"amy", "pw2"}}));
  ASSERT_TRUE(created.ok());
  // Compared as exact text, so the order of the users and the presence of an empty password field
  // count too.
  const std::string wanted = R"([{"username":"bob","password":""},{"username":"amy","password":""}])";
  EXPECT_EQ(created->record.BasicAuthUsers, wanted);
  auto got = service.Get(created->record.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->BasicAuthUsers, wanted);
  auto list = service.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].BasicAuthUsers, wanted);
  // The list given replaces the stored one: amy is missing from it and so is removed, while bob
  // keeps his password without its being shown.
  auto updated = service.Update(created->record.ID, Group("office", {"10.0.0.0/8"}, "and", {{"bob", ""}}));
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->record.BasicAuthUsers, R"([{"username":"bob","password":""}])");
  // Looks into the stored text itself, since the view would hide a password that had been kept in
  // the clear.
  EXPECT_EQ(Raw(created->record.ID).BasicAuthUsers.find("s3cret"), std::string::npos);
}

TEST_F(IPGroupTest, UpdatesKeepStoredPasswordsOnlyForKnownUsers) {
  auto created = service.Create(Group("office", {"10.0.0.0/8"}, "or", {{"bob", "s3cret"}}));
  ASSERT_TRUE(created.ok());
  const std::uint64_t id = created->record.ID;
  // The sealed text, not the password, is remembered: comparing it later tells a kept entry from
  // one sealed again.
  const std::string firstSeal = Raw(id).UserList()[0].Password;

  // " bob " must be trimmed before the stored user is looked up, or his empty password would be
  // refused.
  auto kept = service.Update(id, Group("office", {"10.0.0.0/8"}, "or", {{" bob ", ""}, {"amy", "new"}}));
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  auto users = Raw(id).UserList();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].Password, firstSeal);  // untouched, not sealed again
  EXPECT_EQ(Opened(users[1]), "new");

  // A new password is sealed afresh each time.
  ASSERT_TRUE(service.Update(id, Group("office", {"10.0.0.0/8"}, "or", {{"bob", "s3cret"}})).ok());
  EXPECT_NE(Raw(id).UserList()[0].Password, firstSeal);
  EXPECT_EQ(Opened(Raw(id).UserList()[0]), "s3cret");

  // The update before this one left bob as the sole stored user, so neither name below has a
  // password to keep.
  EXPECT_EQ(Refusal(service.Update(id, Group("office", {"10.0.0.0/8"}, "or", {{"carl", ""}})).error()),
            "errors.ipgroup.credentials_incomplete");
  EXPECT_EQ(Refusal(service.Update(id, Group("office", {"10.0.0.0/8"}, "or", {{"bobby", ""}})).error()),
            "errors.ipgroup.credentials_incomplete");                     // a renamed user needs its password again
  EXPECT_EQ(Refusal(service.Update(id, Group("office")).error()), "ok");  // keeping its own name
  // The lookup of the group fails before the input is examined, and its error comes through
  // unchanged.
  EXPECT_TRUE(errs::Is(service.Update(999, Group("office")).error(), storage::ErrNotFound()));
}

TEST_F(IPGroupTest, DeleteRefusedWhileHostsUseTheGroup) {
  // One group will be used directly by a host and the other only through a path rule; either use
  // has to block deletion.
  auto used = service.Create(Group("office"));
  auto pathOnly = service.Create(Group("admins"));
  ASSERT_TRUE(used.ok() && pathOnly.ok());
  domain::ProxyHost direct;
  direct.Hostname = "a.example";
  direct.IPGroupID = used->record.ID;
  ASSERT_OK(hosts->Create(direct));
  domain::ProxyHost byRule;
  byRule.Hostname = "b.example";
  // This host leaves its own IPGroupID alone; the group's ID appears only inside the rule list, so
  // the count must look there too.
  byRule.SetPathList(std::vector<domain::PathRule>{{"prefix", "/admin", "restrict", 0, pathOnly->record.ID}});
  ASSERT_OK(hosts->Create(byRule));
  // The two creations have been planned already, so the later checks compare against this count
  // instead of zero.
  const int plans = planner->calls;

  EXPECT_EQ(Refusal(service.Delete(used->record.ID)), "errors.ipgroup.in_use count=1");
  EXPECT_EQ(Refusal(service.Delete(pathOnly->record.ID)), "errors.ipgroup.in_use count=1");
  // A refused deletion must not plan.
  EXPECT_EQ(planner->calls, plans);
  // Removed through the repository and not a service, so the single further plan expected below
  // comes from deleting the group.
  ASSERT_OK(hosts->Delete(byRule.ID));
  EXPECT_OK(service.Delete(pathOnly->record.ID));
  EXPECT_EQ(planner->calls, plans + 1);
  // A repeated deletion reports that the group is not found instead of succeeding silently.
  EXPECT_TRUE(errs::Is(service.Delete(pathOnly->record.ID), storage::ErrNotFound()));
}

}  // namespace
}  // namespace vyr::core::services
