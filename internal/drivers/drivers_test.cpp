/*
 * Checks how type codes pick a driver, how an own comment marker is recognised, and how record
 * structs become JSON and come back. The factory tests make drivers without contacting a node, so
 * nothing has to listen at the endpoint addresses. The JSON tests first pin the exact text
 * written, then pass written text through the parser and ReadJSON, which holds the two directions
 * to each other. The last test drives a gmock double through its interface.
 */
#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include "internal/drivers/drivers_test_support.hpp"
#include "internal/drivers/factory.hpp"
#include "internal/drivers/records_json.hpp"
#include "internal/lifecycle/context.hpp"

namespace vyr::drivers {
namespace {

TEST(Factories, PickTheDriverByExactTypeCode) {
  auto adguard = NewDNS("adguard_home", "http://127.0.0.1:1", "u", "p", true);
  ASSERT_TRUE(adguard.ok()) << adguard.error().text();
  auto routeros = NewDNS("mikrotik_routeros", "http://127.0.0.1:1/rest", "u", "p", false);
  ASSERT_TRUE(routeros.ok()) << routeros.error().text();

  // The lookup neither trims nor folds case, so a trailing blank or a capital makes another code.
  // The quotes in the text keep such a blank visible and show an empty code as "".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"HAProxy", R"(no driver for this type: "HAProxy")"},
      {"adguard_home ", R"(no driver for this type: "adguard_home ")"},
      {"AdGuard_Home", R"(no driver for this type: "AdGuard_Home")"},
      {"", R"(no driver for this type: "")"},
  };
  for (const auto& [type, text] : refused) {
    auto d = NewDNS(type, "http://x", "", "", true);
    ASSERT_FALSE(d.ok()) << type;
    EXPECT_EQ(d.error().text(), text);
    // The error carries a longer text than the shared one, yet errs::Is must still match it, as
    // callers branch on that.
    EXPECT_TRUE(errs::Is(d.error(), ErrNoDriver()));
  }
  auto haproxy = NewProxy("haproxy", "http://127.0.0.1:1", "u", "p", true);
  ASSERT_TRUE(haproxy.ok()) << haproxy.error().text();
  auto proxy = NewProxy("nginx", "http://x", "", "", true);
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(proxy.error().text(), R"(no driver for this type: "nginx")");
  EXPECT_TRUE(errs::Is(proxy.error(), ErrNoDriver()));
  // A DNS type is no proxy type, and the other way round; letter case counts.
  EXPECT_FALSE(NewProxy("adguard_home", "http://x", "", "", true).ok());
  // This code has a row in the table, so the refusal comes from the row's missing DNS maker and
  // not from a failed lookup.
  EXPECT_FALSE(NewDNS("haproxy", "http://x", "", "", true).ok());
  EXPECT_EQ(NewProxy("HAProxy", "http://x", "", "", true).error().text(), R"(no driver for this type: "HAProxy")");
}

TEST(Records, OwnMarker) {
  // Space around the comment is ignored, the no-break space U+00A0 (bytes C2 A0) included. "#VYR"
  // counts in any letter case with or without text after it, "vyr:" in lower case only, and
  // neither counts behind other text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"#VYR", true},          {"  #vyr managed", true}, {"\t#Vyr\n", true}, {" vyr:abc ", true},
      {"vyr:", true},          {"VYR:abc", false},       {"#VY", false},     {"", false},
      {"managed #VYR", false}, {"\xC2\xA0#VYR", true},   {"vyr", false}};
  for (const auto& [comment, own] : cases) EXPECT_EQ(IsOwnMarker(comment), own) << "'" << comment << "'";
}

TEST(Records, SupportsTypeComparesExactly) {
  DNSInfo info;
  info.Types = {"A", "AAAA", "CNAME"};
  EXPECT_TRUE(SupportsType(info, "AAAA"));
  EXPECT_FALSE(SupportsType(info, "a"));
  EXPECT_FALSE(SupportsType(info, "TXT"));
  // A default DNSInfo lists no types, so it supports none.
  EXPECT_FALSE(SupportsType(DNSInfo{}, "A"));
}

TEST(Records, SharedErrorsHaveTheirTexts) {
  EXPECT_EQ(ErrNoDriver().text(), "no driver for this type");
  EXPECT_EQ(ErrNotSupported().text(), "not supported by this service");
  EXPECT_FALSE(errs::Is(ErrNoDriver(), ErrNotSupported()));
}

TEST(RecordsJSON, WritesTheirMembersInOrderWithOmissions) {
  // A server keeps its zeros and its false in the text: weight 0 is a setting, not a missing
  // value.
  EXPECT_EQ(
      EncodeJSON(Server{"s1", "10.0.0.1", 80, 0, false, "ready", 0}),
      R"({"name":"s1","address":"10.0.0.1","port":80,"weight":0,"backup":false,"state":"ready","max_connections":0})");
  EXPECT_EQ(EncodeJSON(HeaderRule{"response", "X-A", "<b>"}),
            R"({"direction":"response","name":"X-A","value":"\u003cb\u003e"})");
  PathRule p;
  p.Hosts = {"a.example"};
  p.Match = "prefix";
  p.Path = "/admin";
  p.Action = "restrict";
  p.Group = "office";
  // The status, location and internal file are unset here and stay out of the text.
  EXPECT_EQ(EncodeJSON(p),
            R"({"hosts":["a.example"],"match":"prefix","path":"/admin","action":"restrict","group":"office"})");
  EXPECT_EQ(
      EncodeJSON(Bind{"vyr_bind_8443", 8443, "", true, "/etc/haproxy/certs/", "h2,http/1.1"}),
      R"({"name":"vyr_bind_8443","port":8443,"ssl":true,"ssl_certificate":"/etc/haproxy/certs/","alpn":"h2,http/1.1"})");
  // An empty address, ssl off and empty certificate and alpn texts all drop out, leaving just name
  // and port.
  EXPECT_EQ(EncodeJSON(Bind{"vyr_bind_81", 81, "", false, "", ""}), R"({"name":"vyr_bind_81","port":81})");
  EXPECT_EQ(EncodeJSON(BackendStat{"vyr_host_a", 5, 4, 1, 0, 12, "UP"}),
            R"({"name":"vyr_host_a","ttime_ms":5,"rtime_ms":4,"ctime_ms":1,"qtime_ms":0,"requests":12,"status":"UP"})");
}

TEST(RecordsJSON, ReadsWhatItWrites) {
  PathRule p;
  p.Hosts = {"a.example", "b.example:8443"};
  p.Match = "regex";
  p.Path = "^/x";
  p.Action = "redirect";
  p.Status = 302;
  p.Location = "https://c.example/";
  p.InternalFile = "/etc/haproxy/general/vyr_err_1.http";
  PathRule back;
  ASSERT_OK(ReadJSON(json::Parse(EncodeJSON(p)).value(), back));
  // A member that the reader skipped would keep its default in back and differ from p, which is
  // why the optional ones are filled above.
  EXPECT_EQ(back, p);

  Server s{"s", "2001:db8::1", 443, 100, true, "maint", 50};
  Server sback;
  ASSERT_OK(ReadJSON(json::Parse(EncodeJSON(s)).value(), sback));
  EXPECT_EQ(sback, s);

  Bind b;
  // Reading is strict: a port given as the text "80" is not converted, and an array in place of an
  // object fails too.
  EXPECT_FALSE(ReadJSON(json::Parse(R"({"name":"x","port":"80"})").value(), b).ok());
  EXPECT_FALSE(ReadJSON(json::Parse(R"([1])").value(), b).ok());
}

TEST(Mocks, StandInForTheInterfaces) {
  MockDNSDriver dns;
  // WillOnce also sets the count, so no call or a second one fails the test. A default-constructed
  // errs::Error means success.
  EXPECT_CALL(dns, DeleteRecordSet(testing::_, std::string_view("a.example"), std::string_view("A")))
      .WillOnce(testing::Return(errs::Error()));
  // Calling through the base reference shows that the mock overrides the virtual method.
  DNSDriver& d = dns;
  EXPECT_OK(d.DeleteRecordSet(lifecycle::Context::Background(), "a.example", "A"));
}

}  // namespace
}  // namespace vyr::drivers
