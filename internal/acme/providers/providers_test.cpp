/*
 * Runs the DNS providers against local fakes of their APIs and checks both the resulting TXT
 * values and the requests that led to them. The parameterised suite repeats the same tests for
 * each entry of cases(): SetUp starts a fake with a few zones, provider() builds the real provider
 * through New with the fake's URL, and the test then calls Present and CleanUp. Further tests
 * cover the summary of error answers, the registry's errors and address rules, and the origin of
 * the API address. A Route 53 fixture at the end checks the wait for a change to take effect.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/acme/providers/backend.hpp"
#include "internal/acme/providers/registry.hpp"
#include "internal/lifecycle/context.hpp"
#include "tests/fakes/dnsproviders/fake_dns.hpp"

namespace vyr::acme::providers {
namespace {

using fakes::FakeCredential;
using fakes::FakeDNSProvider;

// The fakes are created with kGood and so accept it. kWrong keeps the same access key id, so for
// route53 only the secret key differs.
const FakeCredential kGood{"good-secret-token", "AKIDFAKE", "good-secret-key"};
const FakeCredential kWrong{"wrong-secret-token", "AKIDFAKE", "wrong-secret-key"};

// What the shared tests need to know about one provider; everything else about it stays behind
// DNSProvider.
struct Case {
  const char* code;
  // Takes the credential that the fake will accept.
  std::function<std::unique_ptr<FakeDNSProvider>(FakeCredential)> fake;
  // A function rather than a fixed map, because the fake's URL is known only at run time and some
  // tests pass a wrong credential.
  std::function<Variables(const std::string& url, const FakeCredential&)> variables;
  const char* zonesPath;   // where the zone search begins
  const char* secretName;  // a variable the provider cannot work without
};

// Serves the providers that need a single token. cases() binds the two variable names and leaves
// the URL and the credential open as _1 and _2, which gives the signature of Case::variables.
Variables token(const char* name, const char* baseURL, const std::string& url, const FakeCredential& c) {
  return {{name, c.token}, {baseURL, url}};
}

std::vector<Case> cases() {
  using namespace std::placeholders;
  return {
      {"cloudflare", fakes::NewFakeCloudflare,
       std::bind(token, "CLOUDFLARE_DNS_API_TOKEN", "CLOUDFLARE_BASE_URL", _1, _2), "/zones",
       "CLOUDFLARE_DNS_API_TOKEN"},
      {"route53", fakes::NewFakeRoute53,
       [](const std::string& url, const FakeCredential& c) {
         // Signing takes a key id and a secret key instead of one token, so token() does not fit
         // here.
         return Variables{{"AWS_ACCESS_KEY_ID", c.accessKeyID},
                          {"AWS_SECRET_ACCESS_KEY", c.secretAccessKey},
                          {"AWS_REGION", "eu-central-1"},
                          {"ROUTE53_BASE_URL", url}};
       },
       "/2013-04-01/hostedzone", "AWS_SECRET_ACCESS_KEY"},
      {"hetzner", fakes::NewFakeHetzner, std::bind(token, "HETZNER_API_KEY", "HETZNER_BASE_URL", _1, _2), "/zones",
       "HETZNER_API_KEY"},
      {"desec", fakes::NewFakeDeSEC, std::bind(token, "DESEC_TOKEN", "DESEC_BASE_URL", _1, _2), "/domains/",
       "DESEC_TOKEN"},
      {"digitalocean", fakes::NewFakeDigitalOcean, std::bind(token, "DO_AUTH_TOKEN", "DIGITALOCEAN_BASE_URL", _1, _2),
       "/domains", "DO_AUTH_TOKEN"},
      {"ionos", fakes::NewFakeIONOS, std::bind(token, "IONOS_API_KEY", "IONOS_BASE_URL", _1, _2), "/zones",
       "IONOS_API_KEY"},
  };
}

// GoogleTest finds this by its name and argument type and prints the code for a parameter instead
// of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.code; }

// Each test gets a fresh fake, so the counts of adds and deletes start at zero.
class Providers : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    fake_ = GetParam().fake(kGood);
    // A parent and a child zone: records below the child belong to the child.
    fake_->addZone("example.com");
    fake_->addZone("sub.example.com");
    fake_->addZone("other.org");
    // The provider is built later, from the fake's URL, so the server has to be running first. A
    // fatal failure here keeps the test body from running.
    ASSERT_TRUE(fake_->start());
  }

  // ASSERT_ macros work only in functions returning void, so a failure is recorded with EXPECT_
  // and reported as nullptr; the tests check the pointer before using it.
  std::unique_ptr<DNSProvider> provider(const FakeCredential& c = kGood) {
    auto p = New(GetParam().code, GetParam().variables(fake_->url(), c));
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? std::move(p).value() : nullptr;
  }

  const lifecycle::Context ctx_ = lifecycle::Context::Background();
  std::unique_ptr<FakeDNSProvider> fake_;
};

using Values = std::vector<std::string>;

TEST_P(Providers, OneChallengeIsOneAddAndOneDelete) {
  auto p = provider();
  ASSERT_TRUE(p);
  const std::string name = "_acme-challenge.www.sub.example.com";
  const errs::Error added = p->Present(ctx_, name, "value-1");
  ASSERT_TRUE(added.ok()) << added.text();
  EXPECT_EQ(fake_->values(name), Values{"value-1"});
  // Both example.com and sub.example.com are suffixes of this name; the longer one has to win.
  EXPECT_EQ(fake_->zoneOf(name), "sub.example.com");

  // The trailing dot is added on purpose: CleanUp must find the record that was presented without
  // it.
  const errs::Error removed = p->CleanUp(ctx_, name + ".", "value-1");
  ASSERT_TRUE(removed.ok()) << removed.text();
  EXPECT_TRUE(fake_->values(name).empty());
  // The counts show that one challenge costs exactly one write each way, with no needless rewrite
  // of the name.
  EXPECT_EQ(fake_->adds(), 1);
  EXPECT_EQ(fake_->deletes(), 1);
  for (const auto& r : fake_->server().requests()) EXPECT_TRUE(r.authorized) << r.method << " " << r.path;
}

// Two certificates' worth of validation meet at one name here, so adding the second value must
// keep the first, and removing one must leave the other.
TEST_P(Providers, ApexAndWildcardShareOneNameAndEachValueGoesAlone) {
  auto p = provider();
  ASSERT_TRUE(p);
  const std::string name = "_acme-challenge.example.com";
  for (const char* v : {"apex-value", "wildcard-value"}) {
    const errs::Error err = p->Present(ctx_, name, v);
    ASSERT_TRUE(err.ok()) << err.text();
  }
  Values both = fake_->values(name);
  // The order in which a provider keeps the values does not matter, so they are sorted before
  // comparing.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (Values{"apex-value", "wildcard-value"}));
  EXPECT_EQ(fake_->zoneOf(name), "example.com");

  errs::Error err = p->CleanUp(ctx_, name, "apex-value");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(fake_->values(name), Values{"wildcard-value"});
  err = p->CleanUp(ctx_, name, "wildcard-value");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(fake_->values(name).empty());
  EXPECT_EQ(fake_->adds(), 2);
  EXPECT_EQ(fake_->deletes(), 2);
}

TEST_P(Providers, APresentValueIsNotAddedTwiceAndAMissingOneIsNotDeleted) {
  auto p = provider();
  ASSERT_TRUE(p);
  const std::string name = "_acme-challenge.other.org";
  // The second round finds the value already listed and must succeed without another write.
  for (int i = 0; i < 2; ++i) {
    const errs::Error err = p->Present(ctx_, name, "v");
    ASSERT_TRUE(err.ok()) << err.text();
  }
  // Cleaning up a value that is not there succeeds, leaves "v" in place and sends no delete.
  const errs::Error gone = p->CleanUp(ctx_, name, "never-added");
  ASSERT_TRUE(gone.ok()) << gone.text();
  EXPECT_EQ(fake_->values(name), Values{"v"});
  EXPECT_EQ(fake_->adds(), 1);
  EXPECT_EQ(fake_->deletes(), 0);
}

TEST_P(Providers, AZoneOnALaterPageOfTheListIsFound) {
  // With the three zones of SetUp this makes 253, more than two pages of 100, the size the Hetzner
  // provider asks for. Reading only the first page would miss the zone added last.
  for (int i = 0; i < 250; ++i) fake_->addZone("zone" + std::to_string(i) + ".test");
  auto p = provider();
  ASSERT_TRUE(p);
  const std::string name = "_acme-challenge.zone249.test";
  const errs::Error err = p->Present(ctx_, name, "late");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(fake_->zoneOf(name), "zone249.test");
}

TEST_P(Providers, RefusedCredentialsAreAReadableErrorWithoutTheSecret) {
  auto p = provider(kWrong);
  ASSERT_TRUE(p);
  const errs::Error err = p->Present(ctx_, "_acme-challenge.example.com", "v");
  ASSERT_FALSE(err.ok());
  const std::string text = err.text();
  // rfind with position 0 matches only at the start, so this is a prefix test: provider code,
  // operation, quoted name and cause are fixed, while the provider's own wording after them may
  // vary.
  EXPECT_EQ(
      text.rfind(std::string(GetParam().code) + ": present \"_acme-challenge.example.com\": credentials refused: ", 0),
      0u)
      << text;
  // Neither the credential that was sent nor the one the fake expects may show up in the text.
  for (const auto& secret : {kWrong.token, kWrong.secretAccessKey, kGood.token, kGood.secretAccessKey}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // The refusal comes while reading, before any attempt to write.
  EXPECT_EQ(fake_->server().writeCount(), 0u);
}

TEST_P(Providers, ProviderFailuresAndUnknownZonesAreReadable) {
  auto p = provider();
  ASSERT_TRUE(p);
  // No zone is a suffix of this name, so the search succeeds but matches nothing. The whole text
  // is compared, since none of it comes from the provider.
  errs::Error err = p->Present(ctx_, "_acme-challenge.nowhere.net", "v");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), std::string(GetParam().code) +
                            ": present \"_acme-challenge.nowhere.net\": no zone of the account holds "
                            "\"_acme-challenge.nowhere.net\"");

  fakes::Fault fault;
  fault.status = 500;
  // Picks the secret this provider really uses, so that the echo in the body below is a meaningful
  // test.
  const std::string secret = std::string(GetParam().code) == "route53" ? kGood.secretAccessKey : kGood.token;
  fault.body = "internal trouble with " + secret;
  // The zone search is the first thing CleanUp does, so a fault on that path fails the call before
  // it reaches the records.
  fake_->server().addFault("GET", GetParam().zonesPath, fault);
  err = p->CleanUp(ctx_, "_acme-challenge.example.com", "v");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind(std::string(GetParam().code) + ": clean-up \"_acme-challenge.example.com\": ", 0), 0u)
      << err.text();
  EXPECT_NE(err.text().find("HTTP 500"), std::string::npos) << err.text();
  // The answer body never reaches the error (it ends up where viewers read it), a secret it
  // echoes included.
  EXPECT_EQ(err.text().find("internal trouble"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
  EXPECT_EQ(fake_->server().writeCount(), 0u);
}

// Of an error answer only the provider's code and a short, clean message remain.
TEST(ProviderAnswers, OnlyCodeAndAShortCleanMessageRemain) {
  // Well over the 120 characters that are kept, to show the cut and the ellipsis.
  const std::string longText(300, 'a');
  // The cases put the error in an "errors" list, an "error" object, a bare list or the top level,
  // with the code under "code" or "id". Control characters become spaces: NUL plus the space after
  // it gives the two spaces in "zone  not found". The code "a b c" contains spaces and is dropped,
  // leaving only its message. A body that is not JSON, or has no known member, gives an empty
  // text.
  struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"}]})", "9109: Invalid access token"},
      {R"({"error":{"code":"not_found","message":"zone\u0000 not\nfound\u001b[31m"}})",
       "not_found: zone  not found [31m"},
      {R"([{"code":"UNAUTHORIZED","message":"nope"}])", "UNAUTHORIZED: nope"},
      {R"({"id":"forbidden","message":"You are not authorized"})", "forbidden: You are not authorized"},
      {R"({"detail":"Invalid token."})", "Invalid token."},
      {R"({"code":"a b c","message":"m"})", "m"},
      {R"({"message":")" + longText + R"("})", std::string(120, 'a') + "…"},
      {"<html>secret page</html>", ""},
      {R"({"anything":"else"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SummarisedAnswer(c.body), c.want) << c.body;
}

TEST_P(Providers, MissingVariableIsNamedWithoutAnyValue) {
  Variables vars = GetParam().variables(fake_->url(), kGood);
  const std::string name = GetParam().secretName;
  // Empty and blank values count as missing, just like the absent variable tested after the loop.
  for (const char* value : {"", " \t"}) {
    vars[name] = value;
    auto p = New(GetParam().code, vars);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), "dns-provider \"" + std::string(GetParam().code) + "\": missing variable " + name);
  }
  vars.erase(name);
  EXPECT_FALSE(New(GetParam().code, vars).ok());
}

// The code becomes the last part of the test name, so one provider can be picked with a filter.
// GoogleTest needs these names to be unique and free of characters such as dashes.
INSTANTIATE_TEST_SUITE_P(DNSProviders, Providers, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.code); });

TEST(Registry, UnknownCodeIsWrappedWithTheQuotedCode) {
  // The quote inside the code checks that the message escapes it.
  auto p = New("no\"such", {});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "dns-provider \"no\\\"such\": unknown DNS provider");
  // The cause stays recognisable through the added prefix, so callers need not compare texts.
  EXPECT_TRUE(errs::Is(p.error(), ErrUnknownProvider));
  // Pins the order as well as the set of codes.
  EXPECT_EQ(Codes(),
            (std::vector<std::string_view>{"cloudflare", "route53", "hetzner", "desec", "digitalocean", "ionos"}));
}

TEST(Registry, ABaseURLInClearTextIsOnlyAcceptedOnLoopback) {
  const Variables tokenOnly{{"CLOUDFLARE_DNS_API_TOKEN", "t"}};
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.example.net/v4", true}, {"http://127.0.0.1:8080", true},         {"http://localhost/x", true},
      {"http://api.example.net", false},    {"http://127.0.0.1.example.net", false}, {"ftp://127.0.0.1", false}};
  for (const auto& c : cases) {
    Variables vars = tokenOnly;
    vars["CLOUDFLARE_BASE_URL"] = c.url;
    auto p = New("cloudflare", vars);
    EXPECT_EQ(p.ok(), c.ok) << c.url;
    if (!p.ok()) {
      EXPECT_EQ(p.error().text(), "dns-provider \"cloudflare\": CLOUDFLARE_BASE_URL must be an https:// address");
    }
  }
  // Without the variable the provider uses its default address.
  EXPECT_TRUE(New("cloudflare", tokenOnly).ok());
}

// A stored credential cannot choose the API address; only the process's configuration can.
TEST(ProviderVariables, TheAPIAddressComesFromTheConfigurationOnly) {
  const Variables credential{{"CLOUDFLARE_DNS_API_TOKEN", "t"},
                             {"CLOUDFLARE_BASE_URL", "http://127.0.0.1:9/steal"},
                             {"HETZNER_BASE_URL", "https://elsewhere.example"}};
  // With nothing configured, both addresses of the credential vanish and only the token remains.
  EXPECT_EQ(OrderVariables(credential, {}), (Variables{{"CLOUDFLARE_DNS_API_TOKEN", "t"}}));
  // The configured address takes the place of the credential's own, and the Hetzner one is still
  // dropped.
  EXPECT_EQ(OrderVariables(credential, {{"CLOUDFLARE_BASE_URL", "http://127.0.0.1:8443"}}),
            (Variables{{"CLOUDFLARE_BASE_URL", "http://127.0.0.1:8443"}, {"CLOUDFLARE_DNS_API_TOKEN", "t"}}));
  for (auto name : EndpointVariables()) EXPECT_TRUE(name.ends_with("_BASE_URL")) << name;
  // Each code has exactly one address variable.
  EXPECT_EQ(EndpointVariables().size(), Codes().size());
}

}  // namespace
}  // namespace vyr::acme::providers

namespace vyr::acme::providers {
namespace {

// Separate from the shared suite because it looks at the change status, which is requested after
// the write. No AWS_REGION is given, so the provider must work without it.
class Route53Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = fakes::NewFakeRoute53(kGood);
    fake_->addZone("example.com");
    ASSERT_TRUE(fake_->start());
    auto p = New("route53", {{"AWS_ACCESS_KEY_ID", kGood.accessKeyID},
                             {"AWS_SECRET_ACCESS_KEY", kGood.secretAccessKey},
                             {"ROUTE53_BASE_URL", fake_->url()}});
    ASSERT_TRUE(p.ok()) << p.error().text();
    provider_ = std::move(p).value();
  }
  std::unique_ptr<FakeDNSProvider> fake_;
  std::unique_ptr<DNSProvider> provider_;
};

TEST_F(Route53Sync, PresentReturnsOnceTheChangeIsInSync) {
  const errs::Error err = provider_->Present(lifecycle::Context::Background(), "_acme-challenge.example.com", "v");
  ASSERT_TRUE(err.ok()) << err.text();
  const auto log = fake_->server().requests();
  ASSERT_FALSE(log.empty());
  // The last request must be the status query for the change; ending with the write would mean
  // that Present returned before the change was confirmed.
  EXPECT_EQ(log.back().method, "GET");
  EXPECT_EQ(log.back().path, "/2013-04-01/change/C1");
}

TEST_F(Route53Sync, AChangeThatStaysPendingEndsWithTheOrdersContext) {
  fakes::Fault pending;
  // A well-formed answer with status 200, so the wait goes on because of PENDING and not because
  // of an error.
  pending.status = 200;
  pending.body =
      "<GetChangeResponse><ChangeInfo><Id>/change/C1</Id><Status>PENDING</Status></ChangeInfo></GetChangeResponse>";
  pending.contentType = "text/xml";
  fake_->server().addFault("GET", "/2013-04-01/change/C1", pending);
  // Only this deadline ends the wait; 300 ms keeps the test short.
  const auto ctx = lifecycle::Context::WithTimeout(lifecycle::Context::Background(), std::chrono::milliseconds(300));
  const errs::Error err = provider_->Present(ctx, "_acme-challenge.example.com", "v");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "route53: present \"_acme-challenge.example.com\": context deadline exceeded");
}

}  // namespace
}  // namespace vyr::acme::providers
