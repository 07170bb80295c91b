/*
 * Checks how proxy host input is validated, normalised, stored and handed to planning. A typical
 * case starts from Host(), bends it with With(), sends it through the service and compares either
 * the refusal text or the record read back from the repository. Two sites exist before a HostTest
 * body runs, and the shared planner counts its calls and can be told to fail. PinnedHostTest adds
 * certificates made once for its suite, because pins need real PEM text and a TLS server. The
 * header rules and InputOf are tested directly, without storing a host.
 */
#include "internal/core/services/proxy_host_service.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <functional>

#include "internal/core/certificates/pki_test_support.hpp"
#include "internal/core/services/publishing_test_support.hpp"
#include "internal/lifecycle/context.hpp"

namespace vyr::core::services {
namespace {

using testing::Refusal;

// Smallest input the service accepts: a name and an own target. What is not set here stays at its
// input default, so a refusal in a test comes from what that test changed. Naming no sites means
// all sites.
ProxyHostInput Host(std::string name = "shop.example") {
  ProxyHostInput in;
  in.Hostname = std::move(name);
  in.TargetAddress = "10.0.0.5";
  in.TargetPort = 8080;
  return in;
}

// Works on its own copy of the input, so one base can serve several variants without a change
// leaking from one to the next.
ProxyHostInput With(ProxyHostInput in, const std::function<void(ProxyHostInput&)>& change) {
  change(in);
  return in;
}

// The base fixture is constructed before these members, so its repositories already exist when the
// initialisers add the sites and build the service.
struct HostTest : testing::PublishingFixture {
  domain::Site berlin = AddSite("berlin");
  domain::Site bonn = AddSite("bonn");
  ProxyHostService service{{*hosts, *pools, *sites, *certificates, *groups, *securityProfiles}, *planner};

  // The returned ID is read from p after Create, so this relies on Create writing the new ID into
  // the object it is given.
  std::uint64_t AddPool(const std::string& name) {
    domain::BackendPool p;
    p.Name = name;
    p.Members.push_back(domain::BackendPoolMember{.Name = "m", .Address = "10.0.0.9", .Port = 80});
    EXPECT_OK(pools->Create(p));
    return p.ID;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A refused input
  // marks the test as failed and yields a blank record, and the test body carries on.
  domain::ProxyHost Created(const ProxyHostInput& in) {
    auto r = service.Create(in);
    EXPECT_TRUE(r.ok()) << in.Hostname << ": " << r.error().text();
    return r.ok() ? r->record : domain::ProxyHost{};
  }
  // Reads through the repository rather than the service, so a test sees what was saved and not
  // just what the service handed back.
  domain::ProxyHost Stored(std::uint64_t id) {
    auto h = hosts->FindByID(id);
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : domain::ProxyHost{};
  }
  // This is a real Create: an input that passes gives "ok" and leaves a host behind, which later
  // calls in the same test can clash with.
  std::string RefusalOf(const ProxyHostInput& in) { return Refusal(service.Create(in).error()); }
};

// Rows usually combine the expected fault with one that is checked later, so the table pins down
// the order of the checks: names and port first, then target, sites, protocol, options, TLS mode,
// headers, references and overrides. Moving a check in the service changes which message a user
// sees and fails a row here.
TEST_F(HostTest, FirstFaultDecides) {
  // Claims a host name and an alias for the clash rows, and is the single record the count at the
  // end expects.
  Created(With(Host("taken.example"), [](auto& h) { h.Aliases = {"alias.taken.example"}; }));
  const std::uint64_t pool = AddPool("pool");
  struct Case {
    ProxyHostInput input;
    std::string want;
  } cases[] = {
      {With(Host(" Bad_Name "), [](auto& h) { h.CustomPort = 80; }),
       "errors.host.hostname_invalid hostname= Bad_Name "},
      {With(Host(),
            [](auto& h) {
              // One past the highest port, 65535. The empty target would be refused too, but only
              // later.
              h.CustomPort = 65536;
              h.TargetAddress = "";
            }),
       "errors.host.custom_port_range"},
      {With(Host(), [](auto& h) { h.CustomPort = -1; }), "errors.host.custom_port_range"},
      {With(Host(),
            [](auto& h) {
              // 443 lies within the port range and still is refused as a custom port, before the
              // aliases are looked at.
              h.CustomPort = 443;
              h.Aliases = {"bad_alias"};
            }),
       "errors.host.custom_port_standard"},
      {With(Host(" TAKEN.example"), [](auto& h) { h.Aliases = {"bad_alias"}; }),
       "errors.host.hostname_taken hostname=taken.example"},
      {With(Host(),
            [](auto& h) {
              // A malformed name is reported as typed, blanks and capitals included, while a taken
              // name is reported in its normalised form, as "taken.example" for " TAKEN.example"
              // above.
              h.Aliases = {"ok.example", " Bad_Alias ", "taken.example"};
            }),
       "errors.host.hostname_invalid hostname= Bad_Alias "},
      {With(Host(),
            [](auto& h) {
              // Clashes are found after lower-casing, and an alias of another host blocks a name
              // just as its host name does.
              h.Aliases = {"Alias.Taken.Example"};
              h.TargetAddress = "";
            }),
       "errors.host.hostname_taken hostname=alias.taken.example"},
      {With(Host(),
            [&](auto& h) {
              // Host() already sets a target address, so adding a pool gives both, which is
              // refused before the unknown site is noticed.
              h.PoolID = pool;
              h.SiteIDs = {999};
            }),
       "errors.host.pool_or_target"},
      {With(Host(),
            [](auto& h) {
              // A pool ID of 0 counts as a reference to an unknown pool, not as "no pool".
              // Certificate, group and profile IDs differ here: for them 0 means none.
              h.PoolID = 0;
              h.TargetAddress = "";
              h.SiteIDs = {999};
            }),
       "errors.host.pool_unknown"},
      {With(Host(),
            [](auto& h) {
              // An address of blanks alone counts as missing, because it is trimmed before the
              // check.
              h.TargetAddress = "  ";
              h.SiteIDs = {999};
            }),
       "errors.host.target_missing"},
      {With(Host(),
            [](auto& h) {
              // The outer blanks are trimmed, so the message shows "bad host"; the inner blank is
              // what makes it invalid. The address is judged before the port.
              h.TargetAddress = " bad host ";
              h.TargetPort = 0;
            }),
       "errors.common.address_invalid address=bad host"},
      {With(Host(),
            [](auto& h) {
              h.TargetPort = 0;
              h.SiteIDs = {999};
            }),
       "errors.host.target_port_range"},
      {With(Host(),
            [](auto& h) {
              h.SiteIDs = {999};
              h.BackendProtocol = "ftp";
            }),
       "errors.common.site_unknown"},
      {With(Host(),
            [](auto& h) {
              // The protocol is matched exactly, so capitals are refused rather than folded,
              // unlike the geo block mode, which is lower-cased.
              h.BackendProtocol = "HTTPS";
              h.Options.Retries = 11;
            }),
       "errors.common.target_protocol"},
      {With(Host(),
            [](auto& h) {
              h.Options.TimeoutQueueMs = -1;
              h.BackendTLSMode = "bogus";
            }),
       "errors.backend.timeout_range field=queue-timeout"},
      {With(Host(),
            [](auto& h) {
              // The mode is validated even though this host speaks plain http, where a valid mode
              // would be stored as empty. Capitals are not accepted.
              h.BackendTLSMode = "Pinned";
              h.Headers = {{"request", "", "v"}};
            }),
       "errors.host.tls_mode_invalid a=system b=pinned"},
      {With(Host(),
            [](auto& h) {
              // Pinning over https needs a PEM in the input or a pin already stored, and a new
              // host has neither. The bad header comes later.
              h.BackendProtocol = "https";
              h.BackendTLSMode = "pinned";
              h.Headers = {{"x", "", "v"}};
            }),
       "errors.host.pin_missing"},
      {With(Host(),
            [](auto& h) {
              // A header with a value but no name is a fault; one with both blank would be dropped
              // silently.
              h.Headers = {{"request", "", "v"}};
              h.SecurityProfileID = 999;
            }),
       "errors.host.header_name_required"},
      {With(Host(),
            [](auto& h) {
              h.SecurityProfileID = 999;
              h.CertificateID = 999;
            }),
       "errors.host.security_profile_unknown"},
      {With(Host(),
            [](auto& h) {
              h.CertificateID = 999;
              h.PathRules = {{"bogus", "/x", "deny", 0, std::nullopt, ""}};
            }),
       "errors.host.certificate_unknown"},
      {With(Host(),
            [](auto& h) {
              h.PathRules = {{"bogus", "/x", "deny", 0, std::nullopt, ""}};
              h.IPGroupID = 999;
            }),
       "errors.path.match_invalid match=bogus"},
      {With(Host(),
            [](auto& h) {
              h.IPGroupID = 999;
              h.RateLimitPer10s = -1;
            }),
       "errors.host.ip_group_unknown"},
      {With(Host(),
            [](auto& h) {
              // One above the limit: 100000 is still accepted, as the normalising test shows.
              h.RateLimitPer10s = 100001;
              h.Overrides = {{999, "1.2.3.4", ""}};
            }),
       "errors.host.rate_limit_range"},
      {With(Host(),
            [&](auto& h) {
              h.Overrides = {{999, "1.2.3.4", ""}, {berlin.ID, "bad", ""}};
            }),
       "errors.host.override_site_unknown"},
      {With(Host(),
            [&](auto& h) {
              // A site may have one override only; repeating it is refused even when both entries
              // are identical.
              h.Overrides = {{berlin.ID, "1.2.3.4", ""}, {berlin.ID, "1.2.3.4", ""}};
            }),
       "errors.host.override_duplicate"},
      {With(Host(),
            [&](auto& h) {
              // The fields are site, IPv4, IPv6. The mapped form passes as an IPv4 address, so the
              // refusal is about the dotted address in the IPv6 field.
              h.Overrides = {{berlin.ID, "::ffff:10.0.0.1", "10.0.0.1"}};
            }),
       "errors.proxy_node.ipv6_invalid"},
      {With(Host(),
            [&](auto& h) {
              // The IPv4 field is checked first, so the broken IPv6 text "zz" is not what gets
              // reported.
              h.Overrides = {{berlin.ID, "fe80::1", "zz"}};
            }),
       "errors.proxy_node.ipv4_invalid"},
  };
  // Taken after the setup host was created, so the comparison below proves that no refused input
  // reached the planner.
  const int plans = planner->calls;
  for (const auto& c : cases) EXPECT_EQ(RefusalOf(c.input), c.want) << c.want;
  EXPECT_EQ(planner->calls, plans);
  auto all = service.List();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);  // nothing refused was stored
}

// An empty site table is reported ahead of an unknown site: naming site 1 gives the same no_site
// refusal as naming none.
TEST_F(HostTest, NoSiteAtAll) {
  ASSERT_OK(sites->Delete(berlin.ID));
  ASSERT_OK(sites->Delete(bonn.ID));
  EXPECT_EQ(RefusalOf(Host()), "errors.host.no_site");
  EXPECT_EQ(RefusalOf(With(Host(), [](auto& h) { h.SiteIDs = {1}; })), "errors.host.no_site");
}

TEST_F(HostTest, NormalisesNamesAndFlags) {
  auto in = Host(" Shop.Intern.LAN ");
  // Five entries shrink to two. The blank is dropped, "shop.intern.lan" repeats the host name, and
  // the two www spellings become equal once trimmed and lower-cased. The trailing dot on the api
  // name is kept.
  in.Aliases = {" WWW.Shop.Intern.LAN", "", "shop.intern.lan", "www.shop.intern.lan", "api.shop.intern.lan."};
  in.SiteIDs = {bonn.ID, berlin.ID, bonn.ID};
  // Trimmed but not lower-cased, unlike the host name: the stored value is "Backend.Internal".
  in.TargetAddress = " Backend.Internal ";
  in.WAFMode = "monitor";
  in.GeoBlockMode = "  ALLOW ";
  in.GeoCountries = " de,at ";
  in.CacheEnabled = true;
  // With caching on, a lifetime of 0 is raised to 5. The DNS lifetime of -3 is likewise raised, to
  // 1.
  in.CacheTTLSeconds = 0;
  in.DNSTTLSeconds = -3;
  in.RateLimitPer10s = 100000;
  in.CertificateID = 0;  // none, not a broken reference
  in.IPGroupID = 0;
  in.ErrorProfileID = 0;
  in.SecurityProfileID = 0;
  in.Options.CookieName = " SRV ";
  auto created = service.Create(in);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_OK(created->plan);
  // One create plans exactly once, however many sites the host is linked to.
  EXPECT_EQ(planner->calls, 1);

  const auto h = Stored(created->record.ID);
  EXPECT_EQ(h.Hostname, "shop.intern.lan");
  EXPECT_EQ(h.Aliases, (std::vector<std::string>{"www.shop.intern.lan", "api.shop.intern.lan."}));
  EXPECT_EQ(h.TargetAddress, "Backend.Internal");
  EXPECT_EQ(h.Protocol, "http");
  EXPECT_EQ(h.BackendProtocol, "http");
  EXPECT_FALSE(h.AllSites);
  ASSERT_EQ(h.Sites.size(), 2u);  // linked once each
  // "monitor" passes validation but is stored as "block".
  EXPECT_EQ(h.WAFMode, "block");
  EXPECT_EQ(h.GeoBlockMode, "allow");
  EXPECT_EQ(h.GeoCountries, "DE,AT");
  EXPECT_EQ(h.CacheTTLSeconds, 5);
  EXPECT_EQ(h.DNSTTLSeconds, 1);
  EXPECT_EQ(h.RateLimitPer10s, 100000);
  EXPECT_FALSE(h.CertificateID.has_value());
  EXPECT_FALSE(h.IPGroupID.has_value());
  EXPECT_FALSE(h.ErrorProfileID.has_value());
  EXPECT_FALSE(h.SecurityProfileID.has_value());
  // The cookie name is stored untouched, blanks included, in contrast to the trimmed fields above.
  EXPECT_EQ(h.CookieName, " SRV ");
  // The input left these four flags unset, and an unset flag is stored as true.
  for (bool flag : {h.Enabled, h.ForceHTTPS, h.HTTP2, h.DNSEnabled}) EXPECT_TRUE(flag);
  EXPECT_EQ(created->record.Hostname, "shop.intern.lan");
  EXPECT_EQ(created->record.Sites.size(), 2u);

  // Caching off keeps a 0 lifetime; a trailing dot on the host name stays.
  auto dotted = Created(With(Host("dotted.example."), [](auto& h) { h.CacheTTLSeconds = 0; }));
  EXPECT_EQ(Stored(dotted.ID).Hostname, "dotted.example.");
  EXPECT_EQ(Stored(dotted.ID).CacheTTLSeconds, 0);
  EXPECT_TRUE(Stored(dotted.ID).AllSites);
  EXPECT_TRUE(Stored(dotted.ID).Sites.empty());
}

// An absent flag means true on update as well as on create. It does not mean "leave as stored", so
// a caller that edits a host must send its false flags again.
TEST_F(HostTest, ExplicitFalseFlagsAreStoredAndAbsentOnesDefaultOnUpdate) {
  auto in = Host();
  in.Enabled = false;
  in.ForceHTTPS = false;
  in.HTTP2 = false;
  in.DNSEnabled = false;
  auto h = Created(in);
  const auto stored = Stored(h.ID);
  EXPECT_FALSE(stored.Enabled);
  EXPECT_FALSE(stored.ForceHTTPS);
  EXPECT_FALSE(stored.HTTP2);  // the column default must not turn it back on
  EXPECT_FALSE(stored.DNSEnabled);
  EXPECT_FALSE(h.HTTP2);

  // Host() carries no flags, so this update turns all four back on although they were stored as
  // false.
  ASSERT_TRUE(service.Update(h.ID, Host()).ok());
  const auto updated = Stored(h.ID);
  for (bool flag : {updated.Enabled, updated.ForceHTTPS, updated.HTTP2, updated.DNSEnabled}) EXPECT_TRUE(flag);
}

// A name is unique per port, not overall. "a.example" exists on the default port, so it is refused
// there, both as a host name and as an alias, yet accepted on 8443. "p.example" is the reverse
// case: taken on 8443, free on the default port and on 9443.
TEST_F(HostTest, NameClashMatrix) {
  auto base = Created(With(Host("a.example"), [](auto& h) { h.Aliases = {"b.example"}; }));
  // Claims both names on port 8443 only; the rows below reuse them on other ports.
  Created(With(Host("p.example"), [](auto& h) {
    h.CustomPort = 8443;
    h.Aliases = {"q.example"};
  }));
  struct Case {
    std::string name;
    std::vector<std::string> aliases;
    std::int64_t port;
    std::string want;
  } cases[] = {
      {"a.example", {}, 0, "errors.host.hostname_taken hostname=a.example"},
      {"b.example", {}, 0, "errors.host.hostname_taken hostname=b.example"},
      {"new.example", {"A.Example"}, 0, "errors.host.hostname_taken hostname=a.example"},
      {"a.example", {}, 8443, "ok"},
      {"p.example", {}, 8443, "errors.host.hostname_taken_port hostname=p.example port=8443"},
      {"new2.example", {"q.example"}, 8443, "errors.host.hostname_taken_port hostname=q.example port=8443"},
      {"p.example", {"q.example"}, 0, "ok"},
      {"p.example", {}, 9443, "ok"},
  };
  // Accepted rows stay stored while the later ones run, so the order of the table is part of the
  // test. A new row must not reuse a name and port that an earlier "ok" row has taken.
  for (const auto& c : cases) {
    auto in = Host(c.name);
    in.Aliases = c.aliases;
    in.CustomPort = c.port;
    EXPECT_EQ(RefusalOf(in), c.want) << c.name << ":" << c.port;
  }
  // An update keeps its own names, also when it lists them again.
  auto keep = Host("a.example");
  // "a.example" repeats the host name and "B.example" repeats the first alias after lower-casing,
  // so one alias is left.
  keep.Aliases = {"b.example", "a.example", "B.example"};
  auto updated = service.Update(base.ID, keep);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  EXPECT_EQ(Stored(base.ID).Aliases, std::vector<std::string>{"b.example"});
}

TEST_F(HostTest, PoolVersusOwnTarget) {
  const std::uint64_t pool = AddPool("pool");
  auto own = Host();
  own.BackendProtocol = "https";
  own.BackendTLSMode = "system";
  // Three headers go in and two are stored: the entry with blank name and value is dropped, and
  // the blanks around "X-Env" and "prod" are trimmed.
  own.Headers = {{"request", " X-Env ", " prod "}, {"response", "", ""}, {"response", "X-Frame-Options", "DENY"}};
  own.Options.TimeoutConnectMs = 5000;
  own.Options.Reuse = "safe";
  auto h = Created(own);
  auto s = Stored(h.ID);
  EXPECT_FALSE(s.PoolID.has_value());
  EXPECT_EQ(s.TargetAddress, "10.0.0.5");
  EXPECT_EQ(s.TargetPort, 8080);
  EXPECT_EQ(s.BackendProtocol, "https");
  EXPECT_EQ(s.BackendTLSMode, "system");
  ASSERT_EQ(s.Headers.size(), 2u);
  EXPECT_EQ(s.Headers[0].Name, "X-Env");
  EXPECT_EQ(s.Headers[0].Value, "prod");
  EXPECT_EQ(s.TimeoutConnectMs, 5000);
  EXPECT_EQ(s.Reuse, "safe");

  // Switched to a pool: the own target's settings are not kept, but still checked.
  auto withPool = own;
  withPool.PoolID = pool;
  // The address has to be emptied, since a pool together with an address is refused. The leftover
  // port 8080 is no conflict and is stored as 0.
  withPool.TargetAddress = "";
  EXPECT_EQ(Refusal(service.Update(h.ID, With(withPool, [](auto& p) { p.BackendProtocol = "gopher"; })).error()),
            "errors.common.target_protocol");
  EXPECT_EQ(Refusal(service.Update(h.ID, With(withPool, [](auto& p) { p.Options.Retries = 99; })).error()),
            "errors.backend.retries_range");
  // Faults of what a pool does not use are not looked at.
  withPool.Headers.push_back({"sideways", "X-Ignored", "v"});
  withPool.BackendTLSMode = "nonsense";
  auto updated = service.Update(h.ID, withPool);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  s = Stored(h.ID);
  EXPECT_EQ(s.PoolID, pool);
  EXPECT_EQ(s.TargetAddress, "");
  EXPECT_EQ(s.TargetPort, 0);
  EXPECT_EQ(s.BackendProtocol, "");
  EXPECT_EQ(s.BackendTLSMode, "");
  EXPECT_TRUE(s.Headers.empty());
  // Having no headers is stored as an empty list in text form, not as an empty string.
  EXPECT_EQ(s.HeaderEntries, "[]");
  EXPECT_EQ(s.TimeoutConnectMs, 0);
  EXPECT_EQ(s.Reuse, "");

  auto names = service.PoolNames();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->at(pool), "pool");
}

// An entry blank in name and value is dropped first. Otherwise the name must be present, free of
// control characters and made of token characters, and only then is the direction looked at:
// "Request" with "X Bad" reports the name. Directions match exactly, without trimming or case
// folding. A tab is allowed in a value but makes a name invalid.
TEST_F(HostTest, HeaderRules) {
  // The header fields are direction, name and value. The NUL row gives its length, 3, explicitly,
  // because a string built from the bare literal would end at the NUL and the row would test the
  // harmless value "a".
  struct Case {
    domain::HostHeader header;
    std::string want;
  } cases[] = {
      {{"request", "X-A", "Bearer abc"}, "ok"},
      {{"response", "X-Q", "\"quoted\" $var #hash 100%"}, "ok"},
      {{"request", "X-Tab", "a\tb"}, "ok"},
      {{"Request", "", ""}, "ok"},  // blank: dropped before the direction is looked at
      {{"request", " ", "value"}, "errors.host.header_name_required"},
      {{"request", "X-Split", "a\nX-Injected: 1"}, "errors.host.header_control_chars name=X-Split"},
      {{"request", "X-\rCR", "v"}, "errors.host.header_control_chars name=X-\rCR"},
      {{"request", "X-Nul", std::string("a\0b", 3)}, "errors.host.header_control_chars name=X-Nul"},
      {{"request", "X-Esc", "a\x1b[1mb"}, "errors.host.header_control_chars name=X-Esc"},
      {{"request", "X-Del", "a\x7F"}, "errors.host.header_control_chars name=X-Del"},
      {{"request", "X Forwarded", "v"}, "errors.host.header_name_invalid name=X Forwarded"},
      {{"request", "X-A:b", "v"}, "errors.host.header_name_invalid name=X-A:b"},
      {{"request", "X-(a)", "v"}, "errors.host.header_name_invalid name=X-(a)"},
      {{"request", "X-\"q\"", "v"}, "errors.host.header_name_invalid name=X-\"q\""},
      {{"request", "X-Grü\xc3\x9f", "v"}, "errors.host.header_name_invalid name=X-Grü\xc3\x9f"},
      {{"request", "X-Tab\tName", "v"}, "errors.host.header_name_invalid name=X-Tab\tName"},
      {{"Request", "X Bad", "v"}, "errors.host.header_name_invalid name=X Bad"},  // before the direction
      {{"request", "X-$a%b#c'd!*+.^_`|~", "v"}, "ok"},
      {{"Request", "X-D", "v"}, "errors.host.header_direction_invalid name=X-D"},
      {{" request", "X-D", "v"}, "errors.host.header_direction_invalid name=X-D"},
      // Framing and hop-by-hop headers belong to HAProxy; Host only in requests.
      {{"response", "Content-Length", "0"}, "errors.host.header_name_reserved name=Content-Length"},
      {{"request", "transfer-encoding", "chunked"}, "errors.host.header_name_reserved name=transfer-encoding"},
      {{"response", "Connection", "close"}, "errors.host.header_name_reserved name=Connection"},
      {{"request", "Upgrade", "h2c"}, "errors.host.header_name_reserved name=Upgrade"},
      {{"response", "Keep-Alive", "timeout=5"}, "errors.host.header_name_reserved name=Keep-Alive"},
      {{"request", "TE", "trailers"}, "errors.host.header_name_reserved name=TE"},
      {{"response", "Trailer", "x"}, "errors.host.header_name_reserved name=Trailer"},
      {{"response", "HOST", "x"}, "errors.host.header_name_reserved name=HOST"},
      {{"request", "Host", "backend.internal"}, "ok"},
      // Sample expressions: a fixed list per direction.
      {{"request", "X-E", "%[env(HOME)]"}, "errors.host.header_expression_invalid expression=%[env(HOME)] name=X-E"},
      {{"request", "X-T", "%[txn.vyr_token]"},
       "errors.host.header_expression_invalid expression=%[txn.vyr_token] name=X-T"},
      {{"request", "X-V", "a %[var(txn.vyr_token)]"},
       "errors.host.header_expression_invalid expression=%[var(txn.vyr_token)] name=X-V"},
      {{"request", "X-N", "%[nonexistent_fetch]"},
       "errors.host.header_expression_invalid expression=%[nonexistent_fetch] name=X-N"},
      {{"response", "X-R", "%[req.hdr(host)]"},
       "errors.host.header_expression_invalid expression=%[req.hdr(host)] name=X-R"},
      {{"request", "X-S", "%[status]"}, "errors.host.header_expression_invalid expression=%[status] name=X-S"},
      {{"response", "X-S", "%[status] %[res.hdr(server),lower]"}, "ok"},
      {{"request", "X-L", "100% %[str"}, "ok"},  // no expression: literal text
      {{"request", "X-If", "if"}, "ok"},
  };
  for (const auto& c : cases) {
    // Each header is validated alone, so no row can influence another; an accepted one reads "ok".
    EXPECT_EQ(Refusal(ValidatedHeaders({c.header}).error()), c.want) << c.header.Name;
  }
}

TEST_F(HostTest, OverridesReplaceAndDropBlankOnes) {
  auto in = Host();
  // The entry for site 999 has no address, so it is dropped before its site is looked up. With an
  // address it would be refused as an unknown site.
  in.Overrides = {{berlin.ID, " 192.0.2.1 ", ""}, {999, " ", ""}, {bonn.ID, "", "2001:db8::1"}};
  auto h = Created(in);
  auto s = Stored(h.ID);
  ASSERT_EQ(s.Overrides.size(), 2u);
  EXPECT_EQ(s.Overrides[0].IPv4, "192.0.2.1");
  EXPECT_EQ(s.Overrides[1].IPv6, "2001:db8::1");

  // An update replaces the whole list instead of merging by site, so the berlin override
  // disappears and bonn loses its IPv6 address.
  in.Overrides = {{bonn.ID, "192.0.2.9", ""}};
  ASSERT_TRUE(service.Update(h.ID, in).ok());
  s = Stored(h.ID);
  ASSERT_EQ(s.Overrides.size(), 1u);
  EXPECT_EQ(s.Overrides[0].SiteID, bonn.ID);

  in.Overrides.clear();
  ASSERT_TRUE(service.Update(h.ID, in).ok());
  EXPECT_TRUE(Stored(h.ID).Overrides.empty());
}

TEST_F(HostTest, MappedOverrideIPv4IsStoredDotted) {
  auto in = Host();
  in.Overrides = {{berlin.ID, " ::ffff:192.0.2.1 ", ""}};
  auto h = Created(in);
  auto s = Stored(h.ID);
  ASSERT_EQ(s.Overrides.size(), 1u);
  EXPECT_EQ(s.Overrides[0].IPv4, "192.0.2.1");
}

TEST_F(HostTest, ReferencesAreChecked) {
  const auto cert = AddCertificate("shop");
  const auto group = AddGroup("office");
  domain::SecurityProfile profile;
  profile.Name = "strict";
  // Like the pool helper, this relies on Create writing the ID into the profile, which is used as
  // a reference below.
  ASSERT_OK(securityProfiles->Create(profile));
  auto in = Host();
  in.CertificateID = cert.ID;
  in.IPGroupID = group.ID;
  in.SecurityProfileID = profile.ID;
  in.ErrorProfileID = 12345;  // not a foreign key: taken without a check
  // A path rule may name an IP group of its own, next to the one on the host. The path is trimmed
  // to "/admin".
  in.PathRules = {{"prefix", " /admin ", "restrict", 0, group.ID, ""}};
  auto created = service.Create(in);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_EQ(created->record.CertificateID, cert.ID);
  ASSERT_TRUE(created->record.SecurityProfile.has_value());  // loaded with the result
  EXPECT_EQ(created->record.SecurityProfile->Name, "strict");
  EXPECT_EQ(created->record.ErrorProfileID, 12345u);
  ASSERT_EQ(created->record.Paths.size(), 1u);
  EXPECT_EQ(created->record.Paths[0].Path, "/admin");
}

// Storing and planning fail separately: once the host is saved, a planning error comes back in the
// plan field beside the record, and the change is not undone.
TEST_F(HostTest, FailedPlanKeepsTheHost) {
  // Stays set for the whole test, so each later call that gets as far as planning fails in the
  // same way.
  planner->fail = errs::New("plan failed");
  auto created = service.Create(Host());
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->plan.text(), "plan failed");
  EXPECT_TRUE(Stored(created->record.ID).ID != 0);
  auto updated = service.Update(created->record.ID, Host("renamed.example"));
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->plan.text(), "plan failed");
  EXPECT_EQ(Stored(created->record.ID).Hostname, "renamed.example");
  // Delete has no record to return, so the planning error is its whole result. The host is gone
  // all the same, as the next line shows.
  EXPECT_EQ(service.Delete(created->record.ID).text(), "plan failed");
  EXPECT_TRUE(errs::Is(service.Get(created->record.ID).error(), storage::ErrNotFound()));
  // A missing host is reported as not found and not as "plan failed", so the lookup comes before
  // planning.
  EXPECT_TRUE(errs::Is(service.Delete(created->record.ID), storage::ErrNotFound()));
  EXPECT_TRUE(errs::Is(service.Update(created->record.ID, Host()).error(), storage::ErrNotFound()));
}

class PinnedHostTest : public HostTest {
 protected:
  // Runs once for the suite, so the tests share the keys and must not change them. Both
  // certificates are self-signed, which is why subject and issuer of a pin read the same.
  static void SetUpTestSuite() {
    pki = new certificates::testing::PKI;
    pki->Key("ca.key", "ec");
    pki->SelfSigned("ca.pem", "ca.key", "/CN=Pin-CA");
    pki->Key("other.key", "ec");
    pki->SelfSigned("other.pem", "other.key", "/CN=Other-CA");
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }
  static certificates::testing::PKI* pki;

  // The blanks around the mode are deliberate: it is trimmed to "pinned" before it is checked and
  // stored.
  ProxyHostInput Pinned(std::string pem) {
    auto in = Host();
    in.BackendProtocol = "https";
    in.BackendTLSMode = " pinned ";
    in.PinnedPEM = std::move(pem);
    return in;
  }
};
// A static data member needs this definition outside the class. It stays null until the suite's
// setup has run.
certificates::testing::PKI* PinnedHostTest::pki = nullptr;

// The steps build on each other: each one starts from the pin the previous step left behind, so
// they cannot be reordered.
TEST_F(PinnedHostTest, PinKeptReplacedMissingAndCleared) {
  const std::string ca = pki->Read("ca.pem");
  auto h = Created(Pinned("\n" + ca + "\n"));
  auto s = Stored(h.ID);
  EXPECT_EQ(s.BackendTLSMode, "pinned");
  // The file ends in a newline, so the expected text is one character shorter; the newlines added
  // around the input are trimmed too.
  EXPECT_EQ(s.PEM, ca.substr(0, ca.size() - 1));  // trimmed
  EXPECT_EQ(s.CN, "Pin-CA");
  EXPECT_EQ(s.Issuer, "Pin-CA");
  EXPECT_TRUE(s.ValidUntil.has_value());
  EXPECT_TRUE(s.FetchedAt.has_value());

  // An update without a PEM keeps the stored pin.
  ASSERT_TRUE(service.Update(h.ID, Pinned("")).ok());
  EXPECT_EQ(Stored(h.ID).CN, "Pin-CA");
  // A new PEM replaces it.
  ASSERT_TRUE(service.Update(h.ID, Pinned(pki->Read("other.pem"))).ok());
  EXPECT_EQ(Stored(h.ID).CN, "Other-CA");
  // Unreadable text is refused with the pin's own message.
  EXPECT_EQ(Refusal(service.Update(h.ID, Pinned("not a pem")).error()), "errors.cert.pem_missing");
  // "pinned" over plain http is stored as no mode and clears the pin.
  ASSERT_TRUE(service.Update(h.ID, With(Pinned(""), [](auto& p) { p.BackendProtocol = "http"; })).ok());
  s = Stored(h.ID);
  EXPECT_EQ(s.BackendTLSMode, "");
  EXPECT_EQ(s.PEM, "");
  EXPECT_EQ(s.CN, "");
  EXPECT_FALSE(s.ValidUntil.has_value());
  // Now there is no pin to keep.
  EXPECT_EQ(Refusal(service.Update(h.ID, Pinned("")).error()), "errors.host.pin_missing");
  // A new host has no stored pin to fall back on. It needs a name of its own, because names are
  // checked earlier and "shop.example" would be refused as taken.
  EXPECT_EQ(RefusalOf(With(Pinned(""), [](auto& p) { p.Hostname = "new.example"; })), "errors.host.pin_missing");
}

TEST_F(PinnedHostTest, FetchTargetCertificate) {
  const auto ctx = lifecycle::Context::Background();
  EXPECT_EQ(Refusal(service.FetchTargetCertificate(ctx, "  ", 443).error()), "errors.host.pin_address_required");
  // 0 and 65536 lie just outside the valid ports 1 to 65535.
  EXPECT_EQ(Refusal(service.FetchTargetCertificate(ctx, "backend", 0).error()), "errors.host.target_port_range");
  EXPECT_EQ(Refusal(service.FetchTargetCertificate(ctx, "backend", 65536).error()), "errors.host.target_port_range");
  certificates::testing::TLSServer server(*pki, "ca.pem", "ca.key");
  ASSERT_NE(server.port(), 0);
  // The blanks around the address are trimmed. The pin describes the certificate the server
  // presents, here the self-signed one.
  auto pin = service.FetchTargetCertificate(ctx, " 127.0.0.1 ", server.port());
  ASSERT_TRUE(pin.ok()) << pin.error().text();
  EXPECT_EQ(pin->CN, "Pin-CA");
  // Failures reach the caller as validation errors with the pin's message.
  const int closed = tests::FreePort();
  auto refused = service.FetchTargetCertificate(ctx, "127.0.0.1", closed);
  ASSERT_NE(AsValidationError(refused.error()), nullptr);
  EXPECT_EQ(testing::KeyOf(refused.error()), "errors.pin.no_tls");
}

// InputOf turns a stored host back into an input. A flag left unset would be stored as true, so a
// stored false has to be carried over, or saving an unchanged host would switch it on.
TEST(HostInput, OfAStoredHostGivesEveryFlagExplicitly) {
  domain::ProxyHost h;
  h.Hostname = "a.example";
  h.Aliases = {"b.example"};
  h.Enabled = false;
  h.HTTP2 = false;
  h.PEM = "pem";
  // The subject name follows from the PEM whenever a pin is stored, so the PEM is what the input
  // carries.
  h.CN = "derived again";
  domain::Site site;
  site.ID = 4;
  h.Sites = {site};
  domain::ProxyHostOverride override;
  override.SiteID = 4;
  override.IPv4 = "1.2.3.4";
  h.Overrides = {override};
  h.TimeoutTunnelMs = 7;
  const auto in = InputOf(h);
  EXPECT_EQ(in.Enabled, false);
  EXPECT_EQ(in.ForceHTTPS, false);
  EXPECT_EQ(in.HTTP2, false);
  EXPECT_EQ(in.DNSEnabled, false);
  EXPECT_EQ(in.PinnedPEM, "pem");
  EXPECT_EQ(in.SiteIDs, std::vector<std::uint64_t>{4});
  ASSERT_EQ(in.Overrides.size(), 1u);
  EXPECT_EQ(in.Overrides[0].IPv4, "1.2.3.4");
  EXPECT_EQ(in.Options.TimeoutTunnelMs, 7);
}

}  // namespace
}  // namespace vyr::core::services
