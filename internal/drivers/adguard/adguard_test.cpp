/*
 * Drives the AdGuardHome driver over HTTP against a fake server and checks both the rewrites the
 * fake ends up holding and the requests it logged. A table of cases runs each change twice on one
 * driver: the first run must reach the wanted list, the second must write nothing. Separate tests
 * cover probing, faults injected into single endpoints, the driver's kept copy of the list,
 * rewrites that are switched off and the mapping from answer to record type. The request log is
 * shared by everything that talks to one fake, so tests clear it before counting a later phase.
 */
#include "internal/drivers/adguard/adguard.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/errs/errs_test_support.hpp"

#include "internal/drivers/http/node_errors.hpp"
#include "internal/i18n/error.hpp"
#include "internal/lifecycle/context.hpp"
#include "tests/fakes/adguard/fake_adguard.hpp"

namespace vyr::drivers::adguard {
namespace {

using fakes::AdGuardRewrite;
using Rewrites = std::vector<AdGuardRewrite>;

// The context is a function-local static because callers get a reference, which must outlive each
// driver call.
const lifecycle::Context& bg() {
  static const lifecycle::Context ctx = lifecycle::Context::Background();
  return ctx;
}

// These must stay equal to the user and password that Peer and the fresh driver pass, or their
// requests are refused with 401.
fakes::ServerOptions credentials() {
  fakes::ServerOptions o;
  o.user = "admin";
  o.password = "secret";
  return o;
}

// Member order matters: fake is constructed before driver and destroyed after it. The comma
// expression starts the server before its URL is read for the driver.
struct Peer {
  Peer() : fake(credentials()), driver((fake.start(), fake.url()), "admin", "secret", true) {}
  fakes::FakeAdGuard fake;
  AdGuardHome driver;
};

// TTLSeconds and Marker are filled although a rewrite can hold neither. They must not count as a
// difference, or the second run of a case would write again.
RecordSet set(std::string name, std::string type, std::vector<std::string> values) {
  RecordSet s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.Values = std::move(values);
  s.TTLSeconds = 300;
  s.Marker = "#VYR";
  return s;
}

// If neither flag is set the case calls SetRecordSet; if both were set, removeValues would win, as
// the test checks it first. For either delete, desired supplies just the name, the type and, for
// removeValues, the values.
struct ConvergeCase {
  const char* name = "";
  Rewrites start;
  RecordSet desired;
  Rewrites want;
  int writes = -1;      // requests that change state in the first run; -1 = not checked
  bool remove = false;  // DeleteRecordSet(name, type) instead of SetRecordSet
  // DeleteRecordValues(name, type, the desired values) instead of SetRecordSet
  bool removeValues = false;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ConvergeCase& c, std::ostream* os) { *os << c.name; }

class Converge : public ::testing::TestWithParam<ConvergeCase> {};

// Both runs use the same driver, so the second one also tests that the driver's copy of the list
// matches the server after its own writes.
TEST_P(Converge, ReachesTheDesiredStateAndThenWritesNothing) {
  const ConvergeCase& c = GetParam();
  Peer p;
  p.fake.setRewrites(c.start);
  auto run = [&] {
    if (c.removeValues) return p.driver.DeleteRecordValues(bg(), c.desired.Name, c.desired.Type, c.desired.Values);
    return c.remove ? p.driver.DeleteRecordSet(bg(), c.desired.Name, c.desired.Type)
                    : p.driver.SetRecordSet(bg(), c.desired);
  };
  ASSERT_OK(run()) << "first run";
  // Vector comparison is sensitive to order, so want must list kept rewrites in their old order
  // with added ones at the end.
  EXPECT_EQ(p.fake.rewrites(), c.want);
  if (c.writes >= 0) {
    EXPECT_EQ(p.fake.server().writeCount(), static_cast<std::size_t>(c.writes));
  }
  // Without clearing, the writes of the first run would be counted against the second.
  p.fake.server().clearLog();
  ASSERT_OK(run()) << "second run";
  EXPECT_EQ(p.fake.server().writeCount(), 0u) << "second run wrote";
  EXPECT_EQ(p.fake.rewrites(), c.want);
}

std::vector<ConvergeCase> convergeCases() {
  std::vector<ConvergeCase> v;
  // Builds the SetRecordSet cases. Those that need remove or removeValues are filled in by hand
  // further down.
  auto add = [&v](const char* name, Rewrites start, RecordSet desired, Rewrites want, int writes) {
    ConvergeCase c;
    c.name = name;
    c.start = std::move(start);
    c.desired = std::move(desired);
    c.want = std::move(want);
    c.writes = writes;
    v.push_back(std::move(c));
  };
  add("empty_server_gets_every_value", {}, set("shop.example", "A", {"10.0.0.1", "10.0.0.2"}),
      {{"shop.example", "10.0.0.1"}, {"shop.example", "10.0.0.2"}}, 2);
  add("one_removed_one_added_one_kept", {{"shop.example", "10.0.0.1"}, {"shop.example", "10.0.0.2"}},
      set("shop.example", "A", {"10.0.0.2", "10.0.0.3"}), {{"shop.example", "10.0.0.2"}, {"shop.example", "10.0.0.3"}},
      2);
  // The stored spelling is good enough: no write is spent on changing Shop.Example to
  // shop.example.
  add("name_matches_ignoring_case", {{"Shop.Example", "10.0.0.1"}}, set("shop.example", "A", {"10.0.0.1"}),
      {{"Shop.Example", "10.0.0.1"}}, 0);
  // The removal must name the domain as stored, or the server would keep it.
  add("removal_uses_the_stored_domain", {{"Shop.Example", "10.0.0.1"}}, set("shop.example", "A", {"10.0.0.9"}),
      {{"shop.example", "10.0.0.9"}}, 2);
  add("a_value_listed_twice_is_added_once", {}, set("shop.example", "A", {"10.0.0.5", "10.0.0.5"}),
      {{"shop.example", "10.0.0.5"}}, 1);
  // All three rewrites share one name and are told apart by their answers alone. The stale IPv6
  // answer is deleted and the new one added, which puts it last.
  add("aaaa_set_leaves_ipv4_and_host_names_alone",
      {{"shop.example", "10.0.0.1"}, {"shop.example", "2001:db8::1"}, {"shop.example", "alias.example"}},
      set("shop.example", "AAAA", {"2001:db8::2"}),
      {{"shop.example", "10.0.0.1"}, {"shop.example", "alias.example"}, {"shop.example", "2001:db8::2"}}, 2);
  // 1.2.3 is classed as CNAME, so a set of type A neither counts it nor removes it.
  add("three_groups_count_as_a_host_name", {{"shop.example", "1.2.3"}}, set("shop.example", "A", {"10.0.0.1"}),
      {{"shop.example", "1.2.3"}, {"shop.example", "10.0.0.1"}}, 1);
  add("other_names_are_untouched", {{"other.example", "10.0.0.1"}}, set("shop.example", "A", {"10.0.0.1"}),
      {{"other.example", "10.0.0.1"}, {"shop.example", "10.0.0.1"}}, 1);
  add("empty_set_removes_the_type", {{"shop.example", "10.0.0.1"}, {"shop.example", "2001:db8::1"}},
      set("shop.example", "A", {}), {{"shop.example", "2001:db8::1"}}, 1);
  // Extra copies (a write that timed out but took effect): the delete takes every equal copy,
  // so one is added again.
  add("extra_copies_of_a_kept_answer_are_removed", {{"shop.example", "10.0.0.1"}, {"shop.example", "10.0.0.1"}},
      set("shop.example", "A", {"10.0.0.1"}), {{"shop.example", "10.0.0.1"}}, 2);
  add("three_copies_and_a_stale_answer",
      {{"shop.example", "10.0.0.1"},
       {"shop.example", "10.0.0.2"},
       {"shop.example", "10.0.0.1"},
       {"shop.example", "10.0.0.1"},
       {"shop.example", "2001:db8::1"}},
      set("shop.example", "A", {"10.0.0.1"}), {{"shop.example", "2001:db8::1"}, {"shop.example", "10.0.0.1"}}, 3);
  // A copy under another spelling of the name is a rewrite of its own: it alone is removed.
  add("copy_in_other_letter_case_is_removed_alone", {{"Shop.Example", "10.0.0.1"}, {"shop.example", "10.0.0.1"}},
      set("shop.example", "A", {"10.0.0.1"}), {{"shop.example", "10.0.0.1"}}, 1);
  {
    // Two writes, because the two IPv4 rewrites differ in answer and in the spelling of the
    // domain, so each needs a delete of its own.
    ConvergeCase c;
    c.name = "delete_removes_only_that_type";
    c.start = {{"shop.example", "10.0.0.1"}, {"SHOP.example", "10.0.0.2"}, {"shop.example", "2001:db8::1"}};
    c.desired = set("shop.example", "A", {});
    c.want = {{"shop.example", "2001:db8::1"}};
    c.writes = 2;
    c.remove = true;
    v.push_back(c);
  }
  {
    // The operator's rewrite of the name stays; VYR's go, copies and other spellings included.
    ConvergeCase c;
    c.name = "delete_of_own_values_keeps_foreign_rewrites";
    c.start = {{"shop.example", "10.0.0.1"},
               {"shop.example", "10.0.0.7"},
               {"Shop.Example", "10.0.0.2"},
               {"shop.example", "10.0.0.1"},
               {"shop.example", "2001:db8::1"}};
    // The IPv6 value is listed on purpose: it matches by value but not by type A, so it has to
    // survive.
    c.desired = set("shop.example", "A", {"10.0.0.1", "10.0.0.2", "2001:db8::1"});
    c.want = {{"shop.example", "10.0.0.7"}, {"shop.example", "2001:db8::1"}};
    c.writes = 2;
    c.removeValues = true;
    v.push_back(c);
  }
  return v;
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(AdGuardHome, Converge, ::testing::ValuesIn(convergeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The TTL is a setting of the whole server, so the 42 set on the fake comes back in TTLSeconds
// while TTLPerEntry stays false.
TEST(AdGuardHome, ProbeReportsVersionAndServerWideTTL) {
  Peer p;
  p.fake.setBlockedResponseTTL(42);
  auto info = p.driver.Probe(bg());
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->Version, "v0.107.52");
  EXPECT_FALSE(info->TTLPerEntry);
  EXPECT_EQ(info->TTLSeconds, 42);
  EXPECT_FALSE(info->Marker);
  EXPECT_EQ(info->Types, (std::vector<std::string>{"A", "AAAA", "CNAME"}));
}

TEST(AdGuardHome, ProbeOfAServerThatDoesNotAnswerQueries) {
  Peer p;
  p.fake.setRunning(false);
  auto info = p.driver.Probe(bg());
  ASSERT_FALSE(info.ok());
  // The error must carry a message key, not just text. The null check has to abort the test, since
  // the next line dereferences the pointer.
  const auto* m = i18n::AsMessageError(info.error());
  ASSERT_NE(m, nullptr) << info.error().text();
  EXPECT_EQ(m->message().Key, "errors.driver.adguard_not_running");
  // dns_info is not asked once the status says the server is not running.
  EXPECT_EQ(p.fake.server().requests().size(), 1u);
}

// Builds its own fake and driver because Peer always passes the right password. The path in the
// error shows that Probe was refused on its status request.
TEST(AdGuardHome, WrongCredentialsAreTheNodesRefusal) {
  fakes::FakeAdGuard fake(credentials());
  ASSERT_TRUE(fake.start());
  AdGuardHome driver(fake.url(), "admin", "wrong", true);
  auto info = driver.Probe(bg());
  ASSERT_FALSE(info.ok());
  const auto* h = http::AsHTTPError(info.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 401);
  EXPECT_EQ(h->Path, "/control/status");
}

// The ID joins domain and answer with a bar, which keeps the two rewrites of b.example apart. TTL
// and marker come back as 0 and empty.
TEST(AdGuardHome, RecordsKeepTheServersOrderWithDomainAndAnswerAsId) {
  Peer p;
  p.fake.setRewrites({{"b.example", "10.0.0.1"}, {"b.example", "10.0.0.2"}, {"a.example", "x.example"}});
  auto records = p.driver.Records(bg());
  ASSERT_TRUE(records.ok()) << records.error().text();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0], (Record{"b.example|10.0.0.1", "b.example", "A", "10.0.0.1", 0, ""}));
  EXPECT_EQ((*records)[1].ID, "b.example|10.0.0.2");
  EXPECT_EQ((*records)[2], (Record{"a.example|x.example", "a.example", "CNAME", "x.example", 0, ""}));
}

TEST(AdGuardHome, BrokenUTF8FromThePeerIsReadNotThrown) {
  Peer p;
  fakes::Fault f;
  f.status = 200;
  // The byte C3 opens a two-byte UTF-8 sequence, but the closing quote follows it, so the sequence
  // is cut short.
  f.body = "[{\"domain\":\"caf\xC3\",\"answer\":\"10.0.0.1\"}]";
  f.contentType = "application/json";
  p.fake.server().addFault("GET", "/control/rewrite/list", f);
  auto records = p.driver.Records(bg());
  ASSERT_TRUE(records.ok()) << records.error().text();
  ASSERT_EQ(records->size(), 1u);
  // EF BF BD is U+FFFD, the replacement character, standing in for the broken byte; the rest of
  // the name is kept.
  EXPECT_EQ((*records)[0].Name, "caf\xEF\xBF\xBD");
}

TEST(AdGuardHome, AnswerInTheWrongShapeIsNotValidJSON) {
  Peer p;
  fakes::Fault f;
  f.status = 200;
  // This is well-formed JSON, but an object where the driver expects an array, and it is reported
  // with the same text as a parse failure.
  f.body = R"({"rewrites":[]})";
  p.fake.server().addFault("GET", "/control/rewrite/list", f);
  auto records = p.driver.Records(bg());
  ASSERT_FALSE(records.ok());
  // rfind with position 0 can match at the start only, so this is a prefix check that leaves the
  // parser's own wording open.
  EXPECT_EQ(records.error().text().rfind("/control/rewrite/list: response is not valid JSON: ", 0), 0u)
      << records.error().text();
}

TEST(AdGuardHome, RemovalOfARewriteAlreadyGoneSucceeds) {
  Peer p;
  p.fake.setRewrites({{"shop.example", "10.0.0.1"}});
  fakes::Fault gone;
  gone.status = 404;
  // The fault answers a single request, so the delete in the second call reaches the fake's normal
  // handling.
  gone.times = 1;
  p.fake.server().addFault("POST", "/control/rewrite/delete", gone);
  EXPECT_OK(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.2"})));
  // The refused delete left the old rewrite; the add went on.
  EXPECT_EQ(p.fake.rewrites(), (Rewrites{{"shop.example", "10.0.0.1"}, {"shop.example", "10.0.0.2"}}));
  EXPECT_OK(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.2"})));
  EXPECT_EQ(p.fake.rewrites(), (Rewrites{{"shop.example", "10.0.0.2"}}));
}

TEST(AdGuardHome, AFailureStopsTheSetAndTheNextCallConverges) {
  Peer p;
  fakes::Fault broken;
  broken.status = 500;
  broken.body = "write failed";
  broken.times = 1;
  p.fake.server().addFault("POST", "/control/rewrite/add", broken);
  const errs::Error err = p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1", "10.0.0.2"}));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "/control/rewrite/add: HTTP 500 — write failed");
  // The fault covers one add, so a second add would have succeeded. An empty list thus proves that
  // the driver stopped at the first failure.
  EXPECT_TRUE(p.fake.rewrites().empty());
  EXPECT_OK(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1", "10.0.0.2"})));
  EXPECT_EQ(p.fake.rewrites(), (Rewrites{{"shop.example", "10.0.0.1"}, {"shop.example", "10.0.0.2"}}));
}

// Counts list requests since the log was last cleared, whichever driver sent them.
std::size_t listReads(fakes::FakeAdGuard& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.server().requests()) {
    if (r.path == "/control/rewrite/list") ++n;
  }
  return n;
}

// One driver reads the list once and keeps it as the server holds it through its own adds
// and deletes; a failed write makes it read the list again.
TEST(AdGuardHome, TheRewriteListIsReadOnceAndKeptCurrentWithOwnWrites) {
  Peer p;
  p.fake.setRewrites({{"other.example", "10.9.9.9"}, {"shop.example", "10.0.0.1"}, {"shop.example", "10.0.0.1"}});
  ASSERT_TRUE(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1", "10.0.0.2"})).ok());
  ASSERT_TRUE(p.driver.SetRecordSet(bg(), set("shop.example", "AAAA", {"2001:db8::1"})).ok());
  ASSERT_TRUE(p.driver.SetRecordSet(bg(), set("www.example", "CNAME", {"shop.example"})).ok());
  ASSERT_TRUE(p.driver.DeleteRecordSet(bg(), "other.example", "A").ok());
  auto known = p.driver.Records(bg());
  ASSERT_TRUE(known.ok());
  auto own = p.driver.RecordsOf(bg(), "SHOP.example", "A");
  ASSERT_TRUE(own.ok());
  // Checked before the fresh driver is used, as its read goes into the same log.
  EXPECT_EQ(listReads(p.fake), 1u);

  // A new driver has no copy yet, so what it reads is the server's real state to compare the first
  // driver's copy with.
  AdGuardHome fresh(p.fake.url(), "admin", "secret", true);
  auto read = fresh.Records(bg());
  ASSERT_TRUE(read.ok());
  // Must abort on a mismatch, because the loop indexes both lists by the size of one.
  ASSERT_EQ(known->size(), read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    EXPECT_EQ((*known)[i].ID, (*read)[i].ID) << i;
    EXPECT_EQ((*known)[i].Type, (*read)[i].Type) << i;
  }
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[0].Value, "10.0.0.1");
  EXPECT_EQ((*own)[1].Value, "10.0.0.2");

  fakes::Fault broken;
  broken.status = 500;
  broken.times = 1;
  p.fake.server().addFault("POST", "/control/rewrite/add", broken);
  p.fake.server().clearLog();
  // This call works from the kept copy and reads nothing. Its failed add drops that copy, so the
  // one list read counted below belongs to the retry.
  EXPECT_FALSE(p.driver.SetRecordSet(bg(), set("new.example", "A", {"10.0.0.3"})).ok());
  ASSERT_TRUE(p.driver.SetRecordSet(bg(), set("new.example", "A", {"10.0.0.3"})).ok());
  EXPECT_EQ(listReads(p.fake), 1u);
}

// Servers that can switch a rewrite off list `enabled`: an entry that is off is reported as
// such, and a set that wants its value switches it on in place, once.
TEST(AdGuardHome, ASwitchedOffRewriteIsReportedAndSwitchedOnAgain) {
  Peer p;
  p.fake.setListsEnabled(true);
  p.fake.setRewrites({{"shop.example", "10.0.0.1", false}, {"shop.example", "10.0.0.2", true}});
  auto records = p.driver.Records(bg());
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_TRUE((*records)[0].Disabled);
  EXPECT_FALSE((*records)[1].Disabled);

  ASSERT_OK(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1", "10.0.0.2"})));
  EXPECT_EQ(p.fake.rewrites(), (Rewrites{{"shop.example", "10.0.0.1", true}, {"shop.example", "10.0.0.2", true}}));
  // Kept in a local so that begin, end and the iterator found all refer to the same list.
  const auto log = p.fake.server().requests();
  const auto update = std::find_if(log.begin(), log.end(), [](const auto& r) { return r.method == "PUT"; });
  ASSERT_NE(update, log.end());
  EXPECT_EQ(update->path, "/control/rewrite/update");
  // Compared as exact text, so member order counts. The target repeats the entry as listed, with
  // enabled false, and the update differs from it in that member alone.
  EXPECT_EQ(update->body, R"({"target":{"domain":"shop.example","answer":"10.0.0.1","enabled":false},)"
                          R"("update":{"domain":"shop.example","answer":"10.0.0.1","enabled":true}})");
  p.fake.server().clearLog();
  ASSERT_OK(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1", "10.0.0.2"})));
  EXPECT_EQ(p.fake.server().writeCount(), 0u);
}

// A server without the member: every rewrite answers, and nothing is switched.
TEST(AdGuardHome, AServerWithoutEnabledListsEveryRewriteAsOn) {
  // The fake holds the rewrite as off but does not say so. With enabled absent the driver must
  // take it as on, so it reports Disabled false and sends no update.
  Peer p;
  p.fake.setListsEnabled(false);                              // an older server
  p.fake.setRewrites({{"shop.example", "10.0.0.1", false}});  // the member is not listed
  auto records = p.driver.Records(bg());
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_FALSE((*records)[0].Disabled);
  ASSERT_OK(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1"})));
  EXPECT_EQ(p.fake.server().writeCount(), 0u);
}

TEST(AdGuardHome, RewriteTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.1", "A"},          {"999.1.1.1", "A"},      {"1.2.3", "CNAME"},  {"1.2.3.4.5", "CNAME"},
      {"1..3.4", "CNAME"},        {"1234.1.1.1", "CNAME"}, {"::1", "AAAA"},     {"2001:db8::5", "AAAA"},
      {"alias.example", "CNAME"}, {"", "CNAME"},           {"a.b.c.d", "CNAME"}};
  for (const auto& [answer, type] : cases) EXPECT_EQ(typeFromResponse(answer), type) << answer;
}

}  // namespace
}  // namespace vyr::drivers::adguard
