/*
 * Runs the driver against a fake RouterOS server and checks both the entries the fake ends up with
 * and the requests it received. Peer joins one fake with one driver; E is a compact entry that
 * entry() turns into the fake's form and state() reads back, and set() builds the wanted side. The
 * Converge table runs each case twice, since the second run must write nothing. Later tests use
 * the request log, injected faults and a second driver, whose empty list forces a real read of the
 * device. Tables of plain texts cover the duration and type readers.
 */
#include "internal/drivers/routeros/routeros.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <tuple>

#include "internal/drivers/http/node_errors.hpp"
#include "internal/errs/errs_test_support.hpp"
#include "internal/lifecycle/context.hpp"
#include "tests/fakes/routeros/fake_routeros.hpp"

namespace vyr::drivers::routeros {
namespace {

using fakes::RouterOSEntry;

// One background context, built on first use and shared by the tests, so a reference to it stays
// valid.
const lifecycle::Context& bg() {
  static const lifecycle::Context ctx = lifecycle::Context::Background();
  return ctx;
}

struct Peer {
  // The comma expression starts the fake before url() is asked for, as the driver needs the
  // address of a running server.
  Peer() : fake(options()), driver((fake.start(), fake.url()), "admin", "secret", true) {}
  // Static because it is called while Peer's members are still being built. The login must equal
  // the one given to the driver above.
  static fakes::ServerOptions options() {
    fakes::ServerOptions o;
    o.user = "admin";
    o.password = "secret";
    return o;
  }
  // Has to stay above `driver`: members are built in declaration order and the driver's
  // initializer uses the fake. Destruction runs the other way, so the driver goes first.
  fakes::FakeRouterOS fake;
  RouterOS driver;
};

// name, type, value (address or cname by type), TTL, comment.
struct E {
  std::string name;
  std::string type;
  std::string value;
  std::int64_t ttl;
  std::string comment;
  // Compares all five members, so a whole device state can be checked with a single vector
  // comparison.
  bool operator==(const E&) const = default;
};

// Lets GoogleTest print readable entries when a state comparison fails.
std::ostream& operator<<(std::ostream& os, const E& e) {
  return os << "{" << e.name << " " << e.type << " " << e.value << " ttl=" << e.ttl << " '" << e.comment << "'}";
}

RouterOSEntry entry(const E& e) {
  // The value goes into cname for a CNAME and into address for other types; the id and the
  // disabled flag are left as the fake's entry type sets them.
  RouterOSEntry r;
  r.name = e.name;
  r.type = e.type;
  (e.type == "CNAME" ? r.cname : r.address) = e.value;
  r.ttlSeconds = e.ttl;
  r.comment = e.comment;
  return r;
}

// The reverse of entry(), in the fake's own order. Id and disabled flag are not carried over, so
// tests that depend on them look at the fake directly.
std::vector<E> state(const fakes::FakeRouterOS& fake) {
  std::vector<E> out;
  for (const auto& r : fake.entries()) {
    out.push_back({r.name, r.type, r.type == "CNAME" ? r.cname : r.address, r.ttlSeconds, r.comment});
  }
  return out;
}

// The marker is fixed to "#VYR", so an entry with another comment differs from the set even when
// its value and TTL agree.
RecordSet set(std::string name, std::string type, std::vector<std::string> values, std::int64_t ttl = 300,
              bool takeOver = false) {
  RecordSet s;
  s.Name = std::move(name);
  s.Type = std::move(type);
  s.Values = std::move(values);
  s.TTLSeconds = ttl;
  s.Marker = "#VYR";
  s.TakeOver = takeOver;
  return s;
}

struct ConvergeCase {
  const char* name = "";
  std::vector<E> start;
  RecordSet desired;
  std::vector<E> want;  // in the device's order
  int writes = -1;      // state-changing requests of the first run; -1 = not checked
  bool remove = false;  // DeleteRecordSet(name, type) instead of SetRecordSet
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const ConvergeCase& c, std::ostream* os) { *os << c.name; }

class Converge : public ::testing::TestWithParam<ConvergeCase> {};

TEST_P(Converge, ReachesTheDesiredStateAndThenWritesNothing) {
  const ConvergeCase& c = GetParam();
  Peer p;
  // Seeding happens before the driver's first read and does not count as a write, as the cases
  // expecting 0 writes rely on.
  for (const auto& e : c.start) p.fake.addEntry(entry(e));
  // Both runs use the same driver, so the second one works from the list kept current by the first
  // run's writes, not from a fresh read.
  auto run = [&] {
    return c.remove ? p.driver.DeleteRecordSet(bg(), c.desired.Name, c.desired.Type)
                    : p.driver.SetRecordSet(bg(), c.desired);
  };
  ASSERT_OK(run()) << "first run";
  EXPECT_EQ(state(p.fake), c.want);
  // The guard also keeps -1 from being cast to a huge unsigned count.
  if (c.writes >= 0) {
    EXPECT_EQ(p.fake.server().writeCount(), static_cast<std::size_t>(c.writes));
  }
  // Cleared so that the next count covers the second run alone.
  p.fake.server().clearLog();
  ASSERT_OK(run()) << "second run";
  EXPECT_EQ(p.fake.server().writeCount(), 0u) << "second run wrote";
  EXPECT_EQ(state(p.fake), c.want);
}

std::vector<ConvergeCase> convergeCases() {
  std::vector<ConvergeCase> v;
  // Arguments in order: case name, entries at the start, wanted set, entries expected afterwards,
  // writes expected in the first run.
  auto add = [&v](const char* name, std::vector<E> start, RecordSet desired, std::vector<E> want, int writes,
                  bool remove = false) {
    ConvergeCase c;
    c.name = name;
    c.start = std::move(start);
    c.desired = std::move(desired);
    c.want = std::move(want);
    c.writes = writes;
    c.remove = remove;
    v.push_back(std::move(c));
  };
  add("empty_device_gets_every_value", {}, set("shop.example", "A", {"10.0.0.1", "10.0.0.2"}),
      {{"shop.example", "A", "10.0.0.1", 300, "#VYR"}, {"shop.example", "A", "10.0.0.2", 300, "#VYR"}}, 2);
  add("equal_own_entry_causes_no_request", {{"shop.example", "A", "10.0.0.1", 300, "#VYR"}},
      set("shop.example", "A", {"10.0.0.1"}), {{"shop.example", "A", "10.0.0.1", 300, "#VYR"}}, 0);
  // The value already exists, so the entry is patched from 60 to 300 and no new one is made: one
  // write.
  add("other_ttl_is_patched", {{"shop.example", "A", "10.0.0.1", 60, "#VYR"}}, set("shop.example", "A", {"10.0.0.1"}),
      {{"shop.example", "A", "10.0.0.1", 300, "#VYR"}}, 1);
  add("value_no_longer_wanted_is_removed",
      {{"shop.example", "A", "10.0.0.1", 300, "#VYR"}, {"shop.example", "A", "10.0.0.2", 300, "#VYR"}},
      set("shop.example", "A", {"10.0.0.2", "10.0.0.3"}),
      {{"shop.example", "A", "10.0.0.2", 300, "#VYR"}, {"shop.example", "A", "10.0.0.3", 300, "#VYR"}}, 2);
  add("foreign_entry_is_left_alone", {{"shop.example", "A", "10.0.0.9", 300, "manual"}},
      set("shop.example", "A", {"10.0.0.1"}),
      {{"shop.example", "A", "10.0.0.9", 300, "manual"}, {"shop.example", "A", "10.0.0.1", 300, "#VYR"}}, 1);
  // The unmarked entry is filtered out before planning, so the driver adds a second entry with the
  // same value and its own marker.
  add("foreign_entry_with_the_wanted_value_is_not_touched", {{"shop.example", "A", "10.0.0.1", 300, ""}},
      set("shop.example", "A", {"10.0.0.1"}),
      {{"shop.example", "A", "10.0.0.1", 300, ""}, {"shop.example", "A", "10.0.0.1", 300, "#VYR"}}, 1);
  add("take_over_marks_a_wanted_foreign_entry",
      {{"shop.example", "A", "10.0.0.1", 300, "manual"}, {"shop.example", "A", "10.0.0.2", 300, "manual"}},
      set("shop.example", "A", {"10.0.0.1"}, 300, true), {{"shop.example", "A", "10.0.0.1", 300, "#VYR"}}, 2);
  // An older marker text makes the entry VYR's own, but it differs from "#VYR", so one patch
  // rewrites the comment.
  add("legacy_marker_counts_as_own", {{"shop.example", "A", "10.0.0.1", 300, "vyr:host 7"}},
      set("shop.example", "A", {"10.0.0.1"}), {{"shop.example", "A", "10.0.0.1", 300, "#VYR"}}, 1);
  // Without a TTL of its own the set leaves the device's TTL, and must not write every cycle.
  add("set_without_ttl_keeps_the_device_ttl", {}, set("shop.example", "A", {"10.0.0.1"}, 0),
      {{"shop.example", "A", "10.0.0.1", 86400, "#VYR"}}, 1);
  add("a_value_listed_twice_is_added_once", {}, set("shop.example", "A", {"10.0.0.5", "10.0.0.5"}),
      {{"shop.example", "A", "10.0.0.5", 300, "#VYR"}}, 1);
  // One entry is kept as it is and the duplicate is surplus, so the single write is a delete.
  add("own_duplicates_of_a_value_shrink_to_one",
      {{"shop.example", "A", "10.0.0.5", 300, "#VYR"}, {"shop.example", "A", "10.0.0.5", 300, "#VYR"}},
      set("shop.example", "A", {"10.0.0.5"}), {{"shop.example", "A", "10.0.0.5", 300, "#VYR"}}, 1);
  // The old entry is found despite its letter case. The new one carries the name as the set spells
  // it, and the old one is deleted.
  add("name_matches_ignoring_case", {{"mail.example", "A", "10.0.0.1", 300, "#VYR"}},
      set("Mail.Example", "A", {"10.0.0.2"}), {{"Mail.Example", "A", "10.0.0.2", 300, "#VYR"}}, 2);
  add("other_types_are_untouched",
      {{"shop.example", "AAAA", "2001:db8::1", 300, "#VYR"}, {"shop.example", "CNAME", "x.example", 300, "#VYR"}},
      set("shop.example", "A", {"10.0.0.1"}),
      {{"shop.example", "AAAA", "2001:db8::1", 300, "#VYR"},
       {"shop.example", "CNAME", "x.example", 300, "#VYR"},
       {"shop.example", "A", "10.0.0.1", 300, "#VYR"}},
      1);
  add("cname_is_written_as_cname", {}, set("www.example", "CNAME", {"shop.example"}),
      {{"www.example", "CNAME", "shop.example", 300, "#VYR"}}, 1);
  // A changed value is an add and a delete, not a patch, hence two writes.
  add("ipv6_set", {{"shop.example", "AAAA", "2001:db8::1", 300, "#VYR"}}, set("shop.example", "AAAA", {"2001:db8::2"}),
      {{"shop.example", "AAAA", "2001:db8::2", 300, "#VYR"}}, 2);
  // The other letter case of the name and the marker " #vyr managed" both count as own, which
  // gives two deletes; the manual entry and the AAAA entry stay.
  add("delete_removes_only_own_entries_of_the_type",
      {{"shop.example", "A", "10.0.0.1", 300, "#VYR"},
       {"SHOP.example", "A", "10.0.0.2", 300, " #vyr managed"},
       {"shop.example", "A", "10.0.0.3", 300, "manual"},
       {"shop.example", "AAAA", "2001:db8::1", 300, "#VYR"}},
      set("shop.example", "A", {}),
      {{"shop.example", "A", "10.0.0.3", 300, "manual"}, {"shop.example", "AAAA", "2001:db8::1", 300, "#VYR"}}, 2,
      true);
  return v;
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(RouterOS, Converge, ::testing::ValuesIn(convergeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RouterOS, UnsupportedRecordTypeSendsNothing) {
  Peer p;
  const errs::Error err = p.driver.SetRecordSet(bg(), set("shop.example", "TXT", {"hello"}));
  EXPECT_TRUE(errs::Is(err, ErrNotSupported()));
  EXPECT_EQ(err.text(), "not supported by this service: record-typ \"TXT\"");
  // Not even the entry list is read, because the type is checked first.
  EXPECT_TRUE(p.fake.server().requests().empty());
}

TEST(RouterOS, WriteSendsTheEntryMembersAndNoTTLWhenThereIsNone) {
  Peer p;
  // A TTL of 0 must leave the "ttl" member out of the body altogether.
  ASSERT_OK(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1"}, 0)));
  ASSERT_OK(p.driver.SetRecordSet(bg(), set("www.example", "CNAME", {"shop.example"}, 60)));
  const auto log = p.fake.server().requests();
  std::vector<std::string> bodies;
  for (const auto& r : log) {
    // Leaves out the GET that reads the list before the first write.
    if (r.method == "PUT") bodies.push_back(r.body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  // Compared as text, so the order in which write() adds the members matters here.
  EXPECT_EQ(bodies[0], R"({"name":"shop.example","type":"A","address":"10.0.0.1","comment":"#VYR"})");
  EXPECT_EQ(bodies[1], R"({"name":"www.example","type":"CNAME","cname":"shop.example","ttl":"60s","comment":"#VYR"})");
}

TEST(RouterOS, EntryIdsTravelAsOnePathSegment) {
  EXPECT_EQ(idPath("*1A"), "/ip/dns/static/*1A");
  EXPECT_EQ(idPath("a/b"), "/ip/dns/static/a%2Fb");
  EXPECT_EQ(idPath("*1 2"), "/ip/dns/static/*1%202");

  Peer p;
  const std::string id = p.fake.addEntry(entry({"shop.example", "A", "10.0.0.1", 300, "#VYR"}));
  // Forty fillers move the next id to 1 + 40 + 1 = 42, which is 2A in hex. Their name and comment
  // keep them out of the delete below.
  for (int i = 0; i < 40; ++i) p.fake.addEntry(entry({"pad.example", "A", "10.0.0.1", 300, "x"}));
  const std::string hexId = p.fake.addEntry(entry({"shop.example", "A", "10.0.0.2", 300, "#VYR"}));
  ASSERT_EQ(hexId, "*2A");  // an id with a letter and the "*" that must not become %2A
  ASSERT_OK(p.driver.DeleteRecordSet(bg(), "shop.example", "A"));
  std::vector<std::string> deleted;
  for (const auto& r : p.fake.server().requests()) {
    if (r.method == "DELETE") deleted.push_back(r.path);
  }
  // The log shows full paths, with the "/rest" prefix that idPath() does not produce.
  EXPECT_EQ(deleted, (std::vector<std::string>{"/rest/ip/dns/static/" + id, "/rest/ip/dns/static/*2A"}));
}

TEST(RouterOS, DeletingAnEntryAlreadyGoneSucceeds) {
  Peer p;
  // The fake holds no entries, so the 404 for this id has to come back as success.
  EXPECT_OK(p.driver.deleteEntry(bg(), "*77"));
  // The same missing id stays an error for a write: nothing was changed, and the caller must learn
  // of it.
  const auto* h = http::AsHTTPError(p.driver.write(bg(), "*77", "10.0.0.1", set("x.example", "A", {})));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 404);
}

TEST(RouterOS, ProbeReadsTheVersionAndNeedsReadableEntries) {
  Peer p;
  auto info = p.driver.Probe(bg());
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->Version, "7.15.3 (stable)");
  EXPECT_TRUE(info->TTLPerEntry);
  EXPECT_EQ(info->TTLSeconds, 0);
  EXPECT_TRUE(info->Marker);
  EXPECT_EQ(info->Types, (std::vector<std::string>{"A", "AAAA", "CNAME"}));

  fakes::Fault broken;
  broken.status = 500;
  broken.body = R"({"error":500,"message":"Internal Server Error"})";
  // The fault hits the entry list alone, so the system resource still answers and the error comes
  // from the probe's second step.
  p.fake.server().addFault("GET", "/rest/ip/dns/static", broken);
  info = p.driver.Probe(bg());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(
      info.error().text(),
      R"(static DNS entries not readable: /ip/dns/static: HTTP 500 — {"error":500,"message":"Internal Server Error"})");
  // The added text must not hide the HTTP error underneath; callers can still get at its status.
  EXPECT_NE(http::AsHTTPError(info.error()), nullptr);
}

TEST(RouterOS, RecordsReadEveryEntryInTheDevicesOrder) {
  Peer p;
  fakes::Fault listing;
  listing.status = 200;
  listing.contentType = "application/json";
  listing.body =
      R"([{".id":"*1","name":"a.example","address":"10.0.0.1","ttl":"1d2h3m4s","comment":"#VYR","disabled":"false"},
                     {".id":"*2","name":"b.example","type":"cname","cname":"a.example","ttl":"00:05:00"},
                     {".id":"*3","name":"c.example","address":"2001:db8::1"},
                     {".id":"*4","name":"d.example","cname":"a.example","ttl":"bogus"}])";
  p.fake.server().addFault("GET", "/rest/ip/dns/static", listing);
  auto records = p.driver.Records(bg());
  ASSERT_TRUE(records.ok()) << records.error().text();
  ASSERT_EQ(records->size(), 4u);
  // The type is missing and comes from the address; the TTL is 86400 + 7200 + 180 + 4 = 93784.
  EXPECT_EQ((*records)[0], (Record{"*1", "a.example", "A", "10.0.0.1", 93784, "#VYR"}));
  // A lower-case type is upper-cased, and the missing comment reads as an empty marker.
  EXPECT_EQ((*records)[1], (Record{"*2", "b.example", "CNAME", "a.example", 300, ""}));
  EXPECT_EQ((*records)[2], (Record{"*3", "c.example", "AAAA", "2001:db8::1", 0, ""}));
  // An unreadable TTL gives 0 and does not fail the list.
  EXPECT_EQ((*records)[3], (Record{"*4", "d.example", "CNAME", "a.example", 0, ""}));
}

// One driver reads the entries once and keeps them as the device answered its writes; a failed
// write makes it read them again.
TEST(RouterOS, TheEntryListIsReadOnceAndKeptCurrentWithOwnWrites) {
  Peer p;
  p.fake.addEntry(entry({"other.example", "A", "10.9.9.9", 300, ""}));
  p.fake.addEntry(entry({"shop.example", "A", "10.0.0.1", 60, "#VYR"}));
  // Covers a patch (TTL 60 to 300) and an add within one call.
  ASSERT_TRUE(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1", "10.0.0.2"})).ok());
  // No TTL is sent, so the kept list can learn the device's TTL only from the answer to the write.
  ASSERT_TRUE(p.driver.SetRecordSet(bg(), set("shop.example", "AAAA", {"2001:db8::1"}, 0)).ok());
  ASSERT_TRUE(p.driver.SetRecordSet(bg(), set("www.example", "CNAME", {"shop.example"})).ok());
  ASSERT_TRUE(p.driver.DeleteRecordSet(bg(), "www.example", "CNAME").ok());
  auto known = p.driver.Records(bg());
  ASSERT_TRUE(known.ok());
  std::size_t reads = 0;
  for (const auto& r : p.fake.server().requests()) {
    if (r.method == "GET" && r.path == "/rest/ip/dns/static") ++reads;
  }
  // Three sets, one delete and Records() together cost a single read of the list.
  EXPECT_EQ(reads, 1u);

  // A new driver holds no list, so its records come straight from the device and show whether the
  // first driver's kept list is right, order included.
  RouterOS fresh(p.fake.url(), "admin", "secret", true);
  auto read = fresh.Records(bg());
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(known->size(), read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    const Record &k = (*known)[i], &r = (*read)[i];
    EXPECT_EQ(std::tie(k.ID, k.Name, k.Type, k.Value, k.TTLSeconds, k.Marker),
              std::tie(r.ID, r.Name, r.Type, r.Value, r.TTLSeconds, r.Marker))
        << i;
  }

  fakes::Fault broken;
  broken.status = 500;
  // The fault applies once: the first add fails and the repeated call gets through.
  broken.times = 1;
  p.fake.server().addFault("PUT", "/rest/ip/dns/static", broken);
  p.fake.server().clearLog();
  EXPECT_FALSE(p.driver.SetRecordSet(bg(), set("new.example", "A", {"10.0.0.3"})).ok());
  ASSERT_TRUE(p.driver.SetRecordSet(bg(), set("new.example", "A", {"10.0.0.3"})).ok());
  reads = 0;
  for (const auto& r : p.fake.server().requests()) {
    if (r.method == "GET" && r.path == "/rest/ip/dns/static") ++reads;
  }
  // The failing call still had its list and read nothing; the failure dropped it, so the one read
  // belongs to the second call.
  EXPECT_EQ(reads, 1u);
}

// An entry switched off on the device holds VYR's value but answers nothing: it is switched
// on again by the write that keeps it, and then left alone.
TEST(RouterOS, ASwitchedOffEntryIsReportedAndSwitchedOnAgain) {
  Peer p;
  ASSERT_OK(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1"}, 300)));
  const std::string id = p.fake.entries().at(0).id;
  p.fake.setDisabled(id, true);
  // The flag was changed behind the first driver's back and its kept list would not show it, so a
  // new driver does the reading.
  RouterOS fresh(p.fake.url(), "admin", "secret", true);
  auto records = fresh.Records(bg());
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_TRUE((*records)[0].Disabled);

  p.fake.server().clearLog();
  ASSERT_OK(fresh.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1"}, 300)));
  EXPECT_FALSE(p.fake.entries().at(0).disabled);
  const auto log = p.fake.server().requests();
  const auto patch = std::find_if(log.begin(), log.end(), [](const auto& r) { return r.method == "PATCH"; });
  ASSERT_NE(patch, log.end());
  // The "disabled" member appears because the entry was switched off; value, TTL and marker
  // already agreed and would have caused no write.
  EXPECT_EQ(
      patch->body,
      R"({"name":"shop.example","type":"A","address":"10.0.0.1","ttl":"300s","comment":"#VYR","disabled":"false"})");
  p.fake.server().clearLog();
  ASSERT_OK(fresh.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1"}, 300)));
  // The answer to the patch replaced the entry in the kept list, so it now counts as switched on.
  EXPECT_EQ(p.fake.server().writeCount(), 0u);
}

// A device that prints TTLs as days and a clock: the TTL reads back as written, so a second
// cycle writes nothing.
TEST(RouterOS, ClockTTLsReadBackAsWritten) {
  Peer p;
  p.fake.setClockDurations(true);
  // The last two values cover units before a clock: 93784 is "1d02:03:04" and 788645 is
  // "1w2d03:04:05".
  for (std::int64_t ttl : {300, 3600, 93784, 788645}) {
    ASSERT_OK(p.driver.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1"}, ttl)));
    // Read through a new driver, so the TTL is parsed from the device's listing; the fake is
    // shared by the rounds, and each later one patches the same entry.
    RouterOS fresh(p.fake.url(), "admin", "secret", true);
    auto records = fresh.Records(bg());
    ASSERT_OK(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ((*records)[0].TTLSeconds, ttl);
    p.fake.server().clearLog();
    ASSERT_OK(fresh.SetRecordSet(bg(), set("shop.example", "A", {"10.0.0.1"}, ttl)));
    EXPECT_EQ(p.fake.server().writeCount(), 0u) << ttl;
  }
}

TEST(RouterOS, DurationTexts) {
  // An expected 0 mostly marks refused text: "300" has no unit, "1D" is upper case and the row of
  // nines overflows 64 bits. In "1d02:03" the clock has two parts, minutes and seconds, so it adds
  // 2 * 60 + 3 = 123.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"1d", 86400},
      {"1d2h3m4s", 93784},
      {"5m", 300},
      {"1w", 604800},
      {"00:05:00", 300},
      {"1:30", 90},
      {"1:75", 135},
      {"300", 0},
      {"1h30", 0},
      {"1D", 0},
      {"1x", 0},
      {"1:2:3:4", 0},
      {"", 0},
      {"  5m ", 300},
      {"h", 0},
      {"1:-2", 0},
      {"1:", 0},
      {"99999999999999999999s", 0},
      {"10s5s", 15},
      // Every form the device prints: units, clock, and whole units before a clock.
      {"1h30m", 5400},
      {"1w2d3h4m5s", 788645},
      {"1d02:03:04", 93784},
      {"1w2d03:04:05", 788645},
      {"2d00:00:00", 172800},
      {"1d:02:03", 0},
      {"1x02:03:04", 0},
      {"d02:03:04", 0},
      {"1d02:03", 86400 + 123},
      {"1d02:03:04:05", 0}};
  for (const auto& [text, seconds] : cases) EXPECT_EQ(secondsFromDuration(text), seconds) << text;
}

TEST(RouterOS, EntryTypes) {
  // The members are id, name, type, address, cname, ttl and comment. A given type wins here even
  // over an IPv4 address.
  EXPECT_EQ(typeFromRouterOS({"", "", "aaaa", "10.0.0.1", "", "", ""}), "AAAA");
  EXPECT_EQ(typeFromRouterOS({"", "", "", "", "x.example", "", ""}), "CNAME");
  EXPECT_EQ(typeFromRouterOS({"", "", "", "::1", "", "", ""}), "AAAA");
  EXPECT_EQ(typeFromRouterOS({"", "", "", "10.0.0.1", "", "", ""}), "A");
  // An entry with nothing set falls through to A.
  EXPECT_EQ(typeFromRouterOS({}), "A");
}

}  // namespace
}  // namespace vyr::drivers::routeros
