#include "internal/core/reconcile/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include "internal/core/reconcile/names.hpp"
#include "internal/drivers/drivers_test_support.hpp"
#include "internal/drivers/errors.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/repositories.hpp"

namespace vyr::core::reconcile {
namespace {

namespace repos = storage::repositories;
using ::testing::_;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;
using SV = std::string_view;

const Context& Ctx() {
  static const Context ctx = Context::Background();
  return ctx;
}

domain::ManagedObject Obj(std::string kind, std::string key, std::string payload = "{}", bool deleting = false) {
  domain::ManagedObject o;
  o.NodeKind = std::string(kind == kKindRecord ? kNodeKindDNS : kNodeKindProxy);
  o.Kind = std::move(kind);
  o.Key = std::move(key);
  o.Payload = std::move(payload);
  o.Deleting = deleting;
  o.State = "PENDING";
  return o;
}

BundleSource NoBundle() {
  return [](std::uint64_t id) -> errs::Result<std::string> { return errs::Newf("no bundle for {}", id); };
}

TEST(ApplyOrder, RankByKindAndDeleting) {
  struct Case {
    std::string_view kind;
    bool deleting;
    int rank;
    bool synced = false;
  };
  for (const Case& c : {Case{kKindCert, false, 0}, Case{kKindPinnedCA, false, 0}, Case{kKindErrorPage, false, 0},
                        Case{kKindRoute, true, 1}, Case{kKindBackend, false, 2}, Case{kKindBind, false, 3},
                        Case{kKindRoute, false, 3}, Case{kKindRecord, false, 3}, Case{kKindBackend, false, 4, true},
                        Case{kKindBackend, true, 6}, Case{kKindIPGroup, true, 6}, Case{kKindErrorRoute, true, 6},
                        Case{kKindCert, true, 7}, Case{kKindPinnedCA, true, 7}, Case{kKindErrorPage, true, 7}}) {
    auto o = Obj(std::string(c.kind), "k", "{}", c.deleting);
    if (c.synced) o.LastSyncedAt = domain::Time{};
    EXPECT_EQ(ApplyRank(o), c.rank) << c.kind << " " << c.deleting << " " << c.synced;
  }
}

TEST(ApplyOrder, StableWithinRank) {
  std::vector<domain::ManagedObject> list;
  auto add = [&](std::string kind, bool deleting, std::string key = "k", std::string payload = "{}") {
    list.push_back(Obj(std::move(kind), std::move(key), std::move(payload), deleting));
    list.back().ID = list.size();
  };
  add("cert", true);         // 1: rank 7
  add("backend", false);     // 2: rank 2, new on the node
  add("route", true);        // 3: rank 1
  add("error_page", false);  // 4: rank 0
  add("bind", false);        // 5: rank 3
  add("cert", false);        // 6: rank 0
  add("backend", true);      // 7: rank 6
  add("pinned_ca", true);    // 8: rank 7
  add("route", false);       // 9: rank 3
  SortForApply(list);
  std::vector<std::uint64_t> ids;
  for (const auto& o : list) ids.push_back(o.ID);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 6, 3, 2, 5, 9, 7, 1, 8}));
}

// A name that passes from one source to another: routes leave it for the new backend before
// it is rewritten, and the routes that move to it follow the rewrite.
TEST(ApplyOrder, RoutesToARewrittenBackendFollowIt) {
  std::vector<domain::ManagedObject> list;
  auto add = [&](std::string kind, std::string key, std::string payload, bool synced, bool deleting = false) {
    list.push_back(Obj(std::move(kind), std::move(key), std::move(payload), deleting));
    list.back().ID = list.size();
    if (synced) list.back().LastSyncedAt = domain::Time{};
  };
  add("route", "a.example", R"({"host":"a.example","backend":"vyr_pool_"})", true);    // 1: to the rewritten one
  add("backend", "vyr_pool_", R"({"name":"vyr_pool_"})", true);                        // 2: rewritten
  add("route", "b.example", R"({"host":"b.example","backend":"vyr_pool_-7"})", true);  // 3: to the new one
  add("backend", "vyr_pool_-7", R"({"name":"vyr_pool_-7"})", false);                   // 4: new
  add("route", "gone.example", "", true, true);                                        // 5: removal
  add("route", "c.example", "[", true);                                                // 6: unreadable
  SortForApply(list);
  std::vector<std::uint64_t> ids;
  for (const auto& o : list) ids.push_back(o.ID);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 4, 3, 6, 2, 1}));
}

TEST(ApplyProxy, EachKindReachesItsDriverCall) {
  struct Case {
    const char* what;
    domain::ManagedObject object;
    std::function<void(StrictMock<drivers::MockProxyDriver>&)> expect;
  };
  const std::string ipgroup =
      R"({"name":"office","cidrs":["10.0.0.0/8","192.0.2.0/24"],"auth_tokens":["office:dTpw"]})";
  const std::vector<Case> cases = {
      {"bind removal", Obj("bind", "8443", "not even json", true),
       [](auto& m) {
         EXPECT_CALL(m, DeleteBind(_, SV("vyr_in"), SV("vyr_bind_8443"))).WillOnce(Return(errs::Error()));
       }},
      {"bind", Obj("bind", "8443", R"({"port":8443,"ssl":true,"ssl_certificate":"/etc/haproxy/certs/","alpn":"h2"})"),
       [](auto& m) {
         EXPECT_CALL(m, ApplyBind(_, SV("vyr_in"),
                                  drivers::Bind{"vyr_bind_8443", 8443, "", true, "/etc/haproxy/certs/", "h2"}))
             .WillOnce(Return(errs::Error()));
       }},
      {"route", Obj("route", "a.example", R"({"host":"a.example","backend":"vyr_host_a"})"),
       [](auto& m) {
         EXPECT_CALL(m, SetRoute(_, drivers::Route{"a.example", "vyr_host_a"})).WillOnce(Return(errs::Error()));
       }},
      {"route removal", Obj("route", "a.example", "", true),
       [](auto& m) { EXPECT_CALL(m, DeleteRoute(_, SV("a.example"))).WillOnce(Return(errs::Error())); }},
      {"backend removal", Obj("backend", "vyr_host_a", "", true),
       [](auto& m) { EXPECT_CALL(m, DeleteBackend(_, SV("vyr_host_a"))).WillOnce(Return(errs::Error())); }},
      {"pinned CA",
       Obj("pinned_ca", "vyr_pin_a.pem",
           R"({"name":"vyr_pin_a.pem","certificate_id":0,"fingerprint":"","serial_number":"","content_pem":"PEM"})"),
       [](auto& m) {
         EXPECT_CALL(m, SetGeneralFile(_, SV("vyr_pin_a.pem"), SV("PEM"))).WillOnce(Return(errs::Error()));
       }},
      {"pinned CA as cert content", Obj("cert", "vyr_pin_a.pem", R"({"name":"vyr_pin_a.pem","content_pem":"CA"})"),
       [](auto& m) {
         EXPECT_CALL(m, SetCertificate(_, SV("vyr_pin_a.pem"), SV("CA"))).WillOnce(Return(errs::Error()));
       }},
      {"cert removal", Obj("cert", "vyr_x.pem", "", true),
       [](auto& m) { EXPECT_CALL(m, DeleteCertificate(_, SV("vyr_x.pem"))).WillOnce(Return(errs::Error())); }},
      {"rate limit", Obj("ratelimit", "a.example", R"({"host":"a.example","limit":50,"ip_group":"","flags":"fh"})"),
       [](auto& m) {
         EXPECT_CALL(m, SetMapEntry(_, SV("vyr_ratelimits.map"), SV("a.example"), SV("50//fh")))
             .WillOnce(Return(errs::Error()));
       }},
      {"rate limit removal", Obj("ratelimit", "a.example", "", true),
       [](auto& m) {
         EXPECT_CALL(m, DeleteMapEntry(_, SV("vyr_ratelimits.map"), SV("a.example"))).WillOnce(Return(errs::Error()));
       }},
      {"error page",
       Obj("error_page", "vyr_err_1_not_found.http",
           R"({"name":"vyr_err_1_not_found.http","response":"HTTP/1.1 404"})"),
       [](auto& m) {
         EXPECT_CALL(m, SetGeneralFile(_, SV("vyr_err_1_not_found.http"), SV("HTTP/1.1 404")))
             .WillOnce(Return(errs::Error()));
       }},
      {"error page removal", Obj("error_page", "vyr_err_1_not_found.http", "", true),
       [](auto& m) {
         EXPECT_CALL(m, DeleteGeneralFile(_, SV("vyr_err_1_not_found.http"))).WillOnce(Return(errs::Error()));
       }},
      {"error route",
       Obj("error_route", "1:not_found", R"({"key":"default:not_found","backend":"vyr_err_1_not_found"})"),
       [](auto& m) {
         EXPECT_CALL(m, SetMapEntry(_, SV("vyr_errors.map"), SV("default:not_found"), SV("vyr_err_1_not_found")))
             .WillOnce(Return(errs::Error()));
       }},
      {"error route removal", Obj("error_route", "1:not_found", "", true),
       [](auto& m) {
         EXPECT_CALL(m, DeleteMapEntry(_, SV("vyr_errors.map"), SV("1:not_found"))).WillOnce(Return(errs::Error()));
       }},
      {"ip group removal takes the group out of what the node holds", Obj("ipgroup", "office", ipgroup, true),
       [](auto& m) {
         InSequence seq;
         EXPECT_CALL(m, MapEntries(_, SV("vyr_ipgroups.map")))
             .WillOnce(Return(std::vector<drivers::Route>{{"10.0.0.0/8", "office"}, {"192.0.2.0/24", "office"}}));
         EXPECT_CALL(m, DeleteMapEntry(_, SV("vyr_ipgroups.map"), SV("10.0.0.0/8"))).WillOnce(Return(errs::Error()));
         EXPECT_CALL(m, DeleteMapEntry(_, SV("vyr_ipgroups.map"), SV("192.0.2.0/24"))).WillOnce(Return(errs::Error()));
         EXPECT_CALL(m, MapEntries(_, SV("vyr_auth.map")))
             .WillOnce(Return(std::vector<drivers::Route>{{"office:dTpw", "1"}}));
         EXPECT_CALL(m, DeleteMapEntry(_, SV("vyr_auth.map"), SV("office:dTpw"))).WillOnce(Return(errs::Error()));
       }},
      {"ip group", Obj("ipgroup", "office", ipgroup),
       [](auto& m) {
         InSequence seq;
         EXPECT_CALL(m, SetMapEntry(_, SV("vyr_ipgroups.map"), SV("10.0.0.0/8"), SV("office")))
             .WillOnce(Return(errs::Error()));
         EXPECT_CALL(m, SetMapEntry(_, SV("vyr_ipgroups.map"), SV("192.0.2.0/24"), SV("office")))
             .WillOnce(Return(errs::Error()));
         EXPECT_CALL(m, SetMapEntry(_, SV("vyr_auth.map"), SV("office:dTpw"), SV("1"))).WillOnce(Return(errs::Error()));
         EXPECT_CALL(m, MapEntries(_, SV("vyr_ipgroups.map"))).WillOnce(Return(std::vector<drivers::Route>{}));
         EXPECT_CALL(m, MapEntries(_, SV("vyr_auth.map"))).WillOnce(Return(std::vector<drivers::Route>{}));
       }},
  };
  for (const auto& c : cases) {
    StrictMock<drivers::MockProxyDriver> m;
    c.expect(m);
    EXPECT_OK(ApplyProxy(Ctx(), m, c.object, NoBundle())) << c.what;
  }
}

TEST(ApplyProxy, BackendPayloadTravelsWhole) {
  BackendPayload b;
  b.Name = "vyr_pool_web";
  b.Balance = "leastconn";
  b.Server = {{"a", "10.0.0.1", 80, 100, false, "ready", 0}};
  b.ErrorFiles = {{404, "/etc/haproxy/general/x.http"}};
  b.TimeoutConnectMs = 5000;
  b.WAFEnabled = true;
  StrictMock<drivers::MockProxyDriver> m;
  EXPECT_CALL(m, ApplyBackend(_, b)).WillOnce(Return(errs::Error()));
  EXPECT_OK(ApplyProxy(Ctx(), m, Obj("backend", b.Name, Encode(b)), NoBundle()));
}

TEST(ApplyProxy, FailuresComeBackUnchanged) {
  StrictMock<drivers::MockProxyDriver> m;
  EXPECT_EQ(ApplyProxy(Ctx(), m, Obj("bind", "84x3", "", true), NoBundle()).text(),
            R"(invalid bind port "84x3": parsing "84x3": invalid syntax)");
  EXPECT_EQ(ApplyProxy(Ctx(), m, Obj("frontend", "x"), NoBundle()).text(), R"(a proxy has no object kind "frontend")");
  EXPECT_EQ(ApplyProxy(Ctx(), m, Obj("frontend", "x", "", true), NoBundle()).text(),
            R"(a proxy has no object kind "frontend")");
  EXPECT_EQ(ApplyProxy(Ctx(), m, Obj("route", "a", "[1]"), NoBundle())
                .text()
                .rfind("desired state of route/a is unreadable: ", 0),
            0u);

  // The ip-group sequence stops at the first failing entry.
  const errs::Error refused = errs::New("refused");
  EXPECT_CALL(m, SetMapEntry(_, SV("vyr_ipgroups.map"), SV("10.0.0.0/8"), SV("g"))).WillOnce(Return(refused));
  EXPECT_TRUE(errs::Is(ApplyProxy(Ctx(), m,
                                  Obj("ipgroup", "g",
                                      R"({"name":"g","cidrs":["10.0.0.0/8","10.1.0.0/16"],"auth_tokens":["t"]})"),
                                  NoBundle()),
                       refused));

  // A certificate's bundle failure is the object's failure; nothing is sent.
  EXPECT_EQ(
      ApplyProxy(Ctx(), m, Obj("cert", "vyr_c.pem", R"({"name":"vyr_c.pem","certificate_id":7})"), NoBundle()).text(),
      "no bundle for 7");
}

TEST(ProxyPass, ARouteWaitsWhileItsBackendFailedInThePass) {
  StrictMock<drivers::MockProxyDriver> m;
  const errs::Error refused = errs::New("refused");
  EXPECT_CALL(m, ApplyBackend(_, _))
      .WillOnce([&](const Context&, const drivers::Backend& b) {
        EXPECT_EQ(b.Name, "vyr_pool_web");
        return refused;
      })
      .WillOnce(Return(errs::Error()));
  EXPECT_CALL(m, SetRoute(_, drivers::Route{"b.example", "vyr_pool_api"})).WillOnce(Return(errs::Error()));
  EXPECT_CALL(m, DeleteRoute(_, SV("c.example"))).WillOnce(Return(errs::Error()));
  ProxyPass pass(m, NoBundle());
  EXPECT_TRUE(errs::Is(pass.Apply(Ctx(), Obj("backend", "vyr_pool_web", R"({"name":"vyr_pool_web"})")), refused));
  EXPECT_OK(pass.Apply(Ctx(), Obj("backend", "vyr_pool_api", R"({"name":"vyr_pool_api"})")));
  // The name may still hold another source's servers: no route is pointed at it.
  EXPECT_EQ(pass.Apply(Ctx(), Obj("route", "a.example", R"({"host":"a.example","backend":"vyr_pool_web"})")).text(),
            "route waits for backend vyr_pool_web");
  EXPECT_OK(pass.Apply(Ctx(), Obj("route", "b.example", R"({"host":"b.example","backend":"vyr_pool_api"})")));
  EXPECT_OK(pass.Apply(Ctx(), Obj("route", "c.example", R"({"host":"c.example","backend":"vyr_pool_web"})", true)));
}

TEST(ApplyProxy, CertificateGetsItsBundle) {
  StrictMock<drivers::MockProxyDriver> m;
  EXPECT_CALL(m, SetCertificate(_, SV("vyr_c.pem"), SV("CERT\nKEY"))).WillOnce(Return(errs::Error()));
  BundleSource bundle = [](std::uint64_t id) -> errs::Result<std::string> {
    EXPECT_EQ(id, 7u);
    return std::string("CERT\nKEY");
  };
  EXPECT_OK(ApplyProxy(Ctx(), m, Obj("cert", "vyr_c.pem", R"({"name":"vyr_c.pem","certificate_id":7})"), bundle));
}

struct CertificateBundleTest : ::testing::Test {
  storage::Database db = storage::testing::OpenMigrated(":memory:");
  std::shared_ptr<repos::CertificateRepository> certs = repos::NewCertificateRepository(db);
  crypto::Box box = *crypto::NewBox(std::string(32, 'k'));

  std::uint64_t Store(const std::string& name, const std::string& pem, const std::string& key) {
    domain::Certificate c;
    c.Name = name;
    c.Domains = "a.example";
    c.Source = "upload";
    c.Status = "active";
    c.CertPEM = pem;
    c.PrivateKeyPEM = key.empty() ? "" : *box.Seal(key);
    EXPECT_OK(certs->Create(c));
    return c.ID;
  }
};

TEST_F(CertificateBundleTest, LineBreakBetweenCertificateAndKey) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
  auto bare = CertificateBundle(*certs, box, Store("bare", pem, key));
  ASSERT_TRUE(bare.ok()) << bare.error().text();
  EXPECT_EQ(*bare, pem + "\n" + key);
  auto ended = CertificateBundle(*certs, box, Store("ended", pem + "\n", key));
  EXPECT_EQ(*ended, pem + "\n" + key);
}

TEST_F(CertificateBundleTest, FailuresNameTheCertificate) {
  auto missing = CertificateBundle(*certs, box, 42);
  EXPECT_EQ(missing.error().text(), "certificate 42: not found");
  EXPECT_TRUE(errs::Is(missing.error(), storage::ErrNotFound()));
  EXPECT_EQ(CertificateBundle(*certs, box, Store("pending", "", "")).error().text(),
            R"(certificate "pending" is not issued yet)");
  EXPECT_EQ(CertificateBundle(*certs, box, Store("no key", "PEM", "")).error().text(),
            R"(certificate "no key" is not issued yet)");
  auto other = *crypto::NewBox(std::string(32, 'z'));
  const auto id = Store("rekeyed", "PEM", "KEY");
  EXPECT_EQ(
      CertificateBundle(*certs, other, id).error().text().rfind(R"(certificate "rekeyed": cannot decrypt key: )", 0),
      0u);
}

const drivers::DNSInfo kRouterOS{"7.15", true, 0, true, {"A", "AAAA", "CNAME"}};
const drivers::DNSInfo kAdGuard{"v0.107", false, 10, false, {"A", "AAAA", "CNAME"}};

drivers::Record Rec(std::string name, std::string type, std::string value, std::string comment = "") {
  return drivers::Record{"id", std::move(name), std::move(type), std::move(value), 0, std::move(comment)};
}

const std::string kShopA = R"({"name":"shop.example","type":"A","values":["10.0.0.1","10.0.0.2"],"ttl_seconds":300})";

TEST(ApplyDNS, ForeignRecordsWithAndWithoutComments) {
  const std::vector<drivers::Record> node = {
      Rec("Shop.Example", "A", "10.0.0.1", ""),              // same value as desired, no marker
      Rec("shop.example", "A", "10.0.0.9", "#vyr managed"),  // marked as VYR's own
      Rec("shop.example", "AAAA", "2001:db8::1", ""),        // other type
      Rec("mail.example", "A", "10.0.0.7", ""),              // other name
  };
  struct Case {
    const char* what;
    drivers::DNSInfo probe;
    bool synced;
    std::vector<std::string> want;
    bool reads;
    std::string written = "";  // the row's remote id: what VYR wrote last
  };
  for (const Case& c :
       {Case{"comments: no marker is foreign even with a desired value", kRouterOS, false, {"10.0.0.1"}, true},
        Case{"comments: checked also after sync", kRouterOS, true, {"10.0.0.1"}, true},
        Case{"no comments: desired values are VYR's", kAdGuard, false, {"10.0.0.9"}, true},
        Case{"no comments, synced before VYR kept what it wrote: nothing to check", kAdGuard, true, {}, false},
        Case{"no comments: what VYR wrote is VYR's", kAdGuard, true, {}, true, R"(["10.0.0.9"])"},
        Case{"no comments: a value VYR never wrote is foreign", kAdGuard, true, {"10.0.0.9"}, true, R"(["10.0.0.1"])"},
        Case{"no comments: nothing written yet", kAdGuard, true, {"10.0.0.9"}, true, "[]"}}) {
    StrictMock<drivers::MockDNSDriver> m;
    if (c.reads) EXPECT_CALL(m, Records(_)).WillOnce(Return(node));
    auto o = Obj("record", "shop.example/A", kShopA);
    if (c.synced) o.LastSyncedAt = std::chrono::system_clock::now();
    o.RemoteID = c.written;
    RecordPayload p;
    ASSERT_OK(Decode(o, p));
    auto foreign = ForeignRecords(Ctx(), m, o, c.probe, p);
    ASSERT_TRUE(foreign.ok()) << c.what;
    EXPECT_EQ(*foreign, c.want) << c.what;
  }
}

// What a written set leaves in the row's remote id, so that its next write tells an operator's
// rewrite from VYR's on a node without comments.
TEST(ApplyDNS, AWriteOnANodeWithoutCommentsNotesItsValues) {
  for (bool marker : {false, true}) {
    NiceMock<drivers::MockDNSDriver> m;
    ON_CALL(m, Records(_)).WillByDefault(Return(std::vector<drivers::Record>{}));
    EXPECT_CALL(m, SetRecordSet(_, _)).WillOnce(Return(errs::Error()));
    std::string written = "unchanged";
    ASSERT_OK(ApplyDNS(Ctx(), m, Obj("record", "shop.example/A", kShopA), marker ? kRouterOS : kAdGuard, &written));
    EXPECT_EQ(written, marker ? "unchanged" : R"(["10.0.0.1","10.0.0.2"])") << marker;
  }
}

TEST(ApplyDNS, ConflictBlocksTheWrite) {
  StrictMock<drivers::MockDNSDriver> m;
  EXPECT_CALL(m, Records(_))
      .WillOnce(Return(std::vector<drivers::Record>{Rec("shop.example", "A", "10.9.9.9"),
                                                    Rec("shop.example", "A", "10.9.9.8", "x")}));
  const errs::Error err = ApplyDNS(Ctx(), m, Obj("record", "shop.example/A", kShopA), kRouterOS);
  const auto* conflict = errs::As<ConflictError>(err);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(err.text(), "foreign records for shop.example A: 10.9.9.9, 10.9.9.8");
  EXPECT_EQ(
      conflict->Message().Encode(),
      R"({"key":"sync.conflict_foreign","params":{"name":"shop.example","type":"A","values":"10.9.9.9, 10.9.9.8"}})");
}

TEST(ApplyDNS, WritesTheSetWithMarkerAndTTLWhereKept) {
  {
    StrictMock<drivers::MockDNSDriver> m;
    EXPECT_CALL(m, Records(_)).WillOnce(Return(std::vector<drivers::Record>{}));
    EXPECT_CALL(m,
                SetRecordSet(_, drivers::RecordSet{"shop.example", "A", {"10.0.0.1", "10.0.0.2"}, 300, "#VYR", false}))
        .WillOnce(Return(errs::Error()));
    EXPECT_OK(ApplyDNS(Ctx(), m, Obj("record", "shop.example/A", kShopA), kRouterOS));
  }
  {
    // AdGuard Home keeps no TTL per entry; an adopted object skips the check and takes over.
    StrictMock<drivers::MockDNSDriver> m;
    EXPECT_CALL(m, SetRecordSet(_, drivers::RecordSet{"shop.example", "A", {"10.0.0.1", "10.0.0.2"}, 0, "#VYR", true}))
        .WillOnce(Return(errs::Error()));
    auto o = Obj("record", "shop.example/A", kShopA);
    o.Adopted = true;
    EXPECT_OK(ApplyDNS(Ctx(), m, o, kAdGuard));
  }
  {
    StrictMock<drivers::MockDNSDriver> m;
    EXPECT_CALL(m, DeleteRecordSet(_, SV("shop.example"), SV("A"))).WillOnce(Return(errs::Error()));
    EXPECT_OK(ApplyDNS(Ctx(), m, Obj("record", "shop.example/A", kShopA, true), kRouterOS));
  }
  {
    // Without comments only the values VYR wrote go: the payload's and those noted in the row.
    StrictMock<drivers::MockDNSDriver> m;
    EXPECT_CALL(m, DeleteRecordValues(_, SV("shop.example"), SV("A"),
                                      std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.9"}))
        .WillOnce(Return(errs::Error()));
    auto o = Obj("record", "shop.example/A", kShopA, true);
    o.RemoteID = R"(["10.0.0.2","10.0.0.9"])";
    EXPECT_OK(ApplyDNS(Ctx(), m, o, kAdGuard));
  }
}

TEST(ApplyDNS, RefusalsBeforeAnyRequest) {
  StrictMock<drivers::MockDNSDriver> m;
  drivers::DNSInfo onlyA = kRouterOS;
  onlyA.Types = {"A"};
  const errs::Error unsupported = ApplyDNS(Ctx(), m,
                                           Obj("record", "shop.example/AAAA",
                                               R"({"name":"shop.example","type":"AAAA","values":["2001:db8::1"]})"),
                                           onlyA);
  EXPECT_TRUE(errs::Is(unsupported, drivers::ErrNotSupported()));
  EXPECT_EQ(unsupported.text(), "not supported by this service: record-typ AAAA");
  EXPECT_EQ(ApplyDNS(Ctx(), m, Obj("route", "x"), kRouterOS).text(), R"(a resolver has no object kind "route")");
  EXPECT_FALSE(ApplyDNS(Ctx(), m, Obj("record", "x/A", "{"), kRouterOS).ok());
}

}  // namespace
}  // namespace vyr::core::reconcile
