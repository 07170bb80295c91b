// The protocol details a real CA rarely shows on demand (badNonce, Retry-After, problem
// documents with subproblems, renewal information), against a small in-process fake CA.

#include "internal/acme/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal/acme/problem.hpp"
#include "internal/text/base64.hpp"
#include "tests/fakes/fake_server.hpp"

namespace vyr::acme {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Decoded pieces of a flattened JWS request body.
struct Signed {
  // The decoded protected header, from which badNonce() reads the nonce the client used.
  nlohmann::json header;
  std::string payload;
};
// Both parts are base64url without padding, and the header is JSON once more after decoding. The
// optionals are dereferenced unchecked and parse throws on malformed text, so the helper expects a
// well-formed JWS body; the signature is not part of the result.
Signed Decode(const std::string& body) {
  const auto doc = nlohmann::json::parse(body);
  Signed s;
  s.header = nlohmann::json::parse(*text::DecodeBase64(doc["protected"].get<std::string>(), text::Base64::RawURL));
  s.payload = *text::DecodeBase64(doc["payload"].get<std::string>(), text::Base64::RawURL);
  return s;
}

// The client's own requests move the fake through one order: answering the challenge sets
// `responded`, finalising sets `finalized`, polling the order sets `done`, and order() turns these
// flags into a status. The signed routes call badNonce() before they change anything, so a refused
// request leaves the flags as they were. The handlers hold `this`, so the object has to stay where
// it was built; tests pass it on by reference.
class FakeCA {
 public:
  FakeCA() : server_(fakes::ServerOptions{}) {
    server_.route("GET", "/dir", [this](const fakes::Request&) {
      // Routes are registered before start(), so the address is asked for on each request instead
      // of being captured once.
      const std::string u = server_.url();
      return fakes::Response::Json(200, {{"newNonce", u + "/nonce"},
                                         {"newAccount", u + "/acct"},
                                         {"newOrder", u + "/order-new"},
                                         {"renewalInfo", u + "/ari/"},
                                         {"meta", {{"termsOfService", u + "/tos"}}}});
    });
    server_.route("GET", "/nonce", [this](const fakes::Request&) { return withNonce(fakes::Response::Empty(200)); });
    server_.route("POST", "/acct", [this](const fakes::Request& r) {
      if (auto bad = badNonce(r)) return *bad;
      auto res = withNonce(fakes::Response::Json(201, {{"status", "valid"}}));
      // The account URL travels in this header alone; the body has nothing but the status.
      res.headers.emplace_back("Location", server_.url() + "/acct/1");
      return res;
    });
    server_.route("POST", "/order-new", [this](const fakes::Request& r) {
      if (auto bad = badNonce(r)) return *bad;
      // Parsed after the nonce check and before a configured refusal, so it holds the last order
      // that got past badNonce(), even one then answered with a problem.
      orderPayload = nlohmann::json::parse(Decode(r.body).payload);
      // A default-constructed json is null, which means orders are accepted. Once set, the problem
      // answers every new order until a test clears it.
      if (!newOrderProblem.is_null()) {
        auto res = withNonce(fakes::Response::Json(403, newOrderProblem));
        res.contentType = "application/problem+json";
        return res;
      }
      auto res = withNonce(fakes::Response::Json(201, order()));
      res.headers.emplace_back("Location", server_.url() + "/order/1");
      return res;
    });
    // The authorisation is for example.org whatever names were ordered. Its own status follows
    // `responded`, while the two challenges inside go on saying pending.
    server_.route("POST", "/authz/1", [this](const fakes::Request& r) {
      if (auto bad = badNonce(r)) return *bad;
      const std::string u = server_.url();
      return withNonce(fakes::Response::Json(
          200, {{"status", responded ? "valid" : "pending"},
                {"identifier", {{"type", "dns"}, {"value", "example.org"}}},
                {"challenges",
                 {{{"type", "http-01"}, {"url", u + "/chall/1"}, {"token", "tok"}, {"status", "pending"}},
                  {{"type", "dns-01"}, {"url", u + "/chall/2"}, {"token", "tok2"}, {"status", "pending"}}}}}));
    });
    server_.route("POST", "/chall/1", [this](const fakes::Request& r) {
      if (auto bad = badNonce(r)) return *bad;
      // Validation succeeds at once: the next fetch of the authorisation is already valid, so an
      // order needs one wait there.
      responded = true;
      return withNonce(fakes::Response::Json(200, {{"type", "http-01"}, {"status", "processing"}, {"token", "tok"}}));
    });
    server_.route("POST", "/finalize/1", [this](const fakes::Request& r) {
      if (auto bad = badNonce(r)) return *bad;
      // Set before order() builds the body, so the answer already says processing and has no
      // certificate URL yet.
      finalized = true;
      auto res = withNonce(fakes::Response::Json(200, order()));
      if (!finalizeRetryAfter.empty()) res.headers.emplace_back("Retry-After", finalizeRetryAfter);
      return res;
    });
    server_.route("POST", "/order/1", [this](const fakes::Request& r) {
      if (auto bad = badNonce(r)) return *bad;
      std::string retryAfter;
      // Each poll after finalisation uses up one entry and stays in processing. The first poll
      // that finds the list empty sets `done` before the body is built, so that same answer is
      // valid and names the certificate. Five entries therefore take six polls. Fetches before
      // finalisation use up nothing.
      if (finalized && !processingPolls.empty()) {
        retryAfter = processingPolls.front();
        processingPolls.erase(processingPolls.begin());
      } else if (finalized) {
        done = true;
      }
      auto res = withNonce(fakes::Response::Json(200, order()));
      if (!retryAfter.empty() && retryAfter != "-") res.headers.emplace_back("Retry-After", retryAfter);
      return res;
    });
    server_.route("POST", "/cert/1", [this](const fakes::Request& r) {
      if (auto bad = badNonce(r)) return *bad;
      // Only the PEM frame counts here; the content between the markers is no parsable
      // certificate, so tests can look for the text but not load it.
      return withNonce(fakes::Response::Text(200, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
                                             "application/pem-certificate-chain"));
    });
    // Renewal information is a plain GET: no JWS to decode, no nonce check and no fresh nonce in
    // the answer. The pattern accepts whatever certificate ID follows the slash.
    server_.route("GET", "/ari/(.*)", [](const fakes::Request&) {
      auto res = fakes::Response::Json(200, {{"suggestedWindow",
                                              {{"start", "2027-01-01T00:00:00Z"}, {"end", "2027-01-02T00:00:00Z"}}}});
      res.headers.emplace_back("Retry-After", "21600");
      return res;
    });
    // Comes last, so that no request can arrive before its route exists.
    server_.start();
  }

  std::string directory() const { return server_.url() + "/dir"; }
  fakes::FakeServer& server() { return server_; }

  // Answers the next n signed requests with badNonce.
  int badNonces = 0;
  nlohmann::json newOrderProblem;
  // Sent with the answer to finalize; empty sends no header.
  std::string finalizeRetryAfter;
  // Per order poll after finalisation: the Retry-After to send ("-" for none) while processing.
  std::vector<std::string> processingPolls;
  nlohmann::json orderPayload;
  // One entry per signed request, refused ones included, so its size counts the attempts.
  std::vector<std::string> nonceSeen;
  // The position is also the number in the text: entry 2 is "nonce-2". Tests compare it with
  // nonceSeen by index.
  std::vector<std::string> noncesIssued;
  bool responded = false;
  bool finalized = false;
  bool done = false;

 private:
  // The furthest stage wins, because the flags are tested from the last one back and earlier ones
  // stay set. The certificate URL appears only together with the status valid.
  nlohmann::json order() const {
    const std::string u = server_.url();
    nlohmann::json o = {{"status", done        ? "valid"
                                   : finalized ? "processing"
                                   : responded ? "ready"
                                               : "pending"},
                        {"authorizations", {u + "/authz/1"}},
                        {"finalize", u + "/finalize/1"}};
    if (done) o["certificate"] = u + "/cert/1";
    return o;
  }
  fakes::Response withNonce(fakes::Response r) {
    // The number is the list's size before the push, so the first nonce is "nonce-0".
    noncesIssued.push_back("nonce-" + std::to_string(noncesIssued.size()));
    r.headers.emplace_back("Replay-Nonce", noncesIssued.back());
    return r;
  }
  // Records the nonce first and then decides, so refusals are counted too. It does not judge the
  // nonce itself; the tests do that by comparing the two lists. A refusal carries a fresh nonce
  // for the client's retry.
  std::optional<fakes::Response> badNonce(const fakes::Request& r) {
    nonceSeen.push_back(Decode(r.body).header["nonce"].get<std::string>());
    if (badNonces <= 0) return std::nullopt;
    --badNonces;
    auto res = withNonce(fakes::Response::Json(400, {{"type", "urn:ietf:params:acme:error:badNonce"},
                                                     {"detail", "JWS has an invalid anti-replay nonce"}}));
    res.contentType = "application/problem+json";
    return res;
  }
  fakes::FakeServer server_;
};

// Each call starts a new 30 s limit, so a client that hangs fails its test instead of blocking the
// run.
lifecycle::Context TestContext() {
  return lifecycle::Context::WithTimeout(lifecycle::Context::Background(), std::chrono::seconds(30));
}

// Notes each wait and returns at once, so a test of half a minute of polling takes no such time.
// It still reports an ended context as false, as a Sleeper must. The function holds `this`, so the
// recorder is declared before the client that uses it.
struct RecordingSleep {
  std::vector<long> waits;
  Sleeper sleeper() {
    return [this](const lifecycle::Context& ctx, milliseconds d) {
      waits.push_back(static_cast<long>(d.count()));
      return !ctx.done();
    };
  }
};

// Succeeds at presenting and keeps "token keyAuthorization" for comparison. `cleanUpFails` holds
// no error by default; a test sets it to make the withdrawal fail after the answer was presented.
struct CountingHTTP01 final : HTTP01Solver {
  errs::Error cleanUpFails;
  errs::Error Present(const lifecycle::Context&, std::string_view, std::string_view token,
                      std::string_view ka) override {
    presented.push_back(std::string(token) + " " + std::string(ka));
    return {};
  }
  errs::Error CleanUp(const lifecycle::Context& ctx, std::string_view, std::string_view, std::string_view) override {
    ++cleaned;
    // Taken during the call, since the clean-up context may have ended by the time a test looks.
    cleanUpContextAlive = !ctx.done();
    return cleanUpFails;
  }
  std::vector<std::string> presented;
  int cleaned = 0;
  bool cleanUpContextAlive = false;
};

// Opens with an empty account URL and registers, so later requests can be signed with the key id.
// It uses EXPECT because gtest's ASSERT macros work only in functions that return void.
Client OpenRegistered(FakeCA& ca, ClientOptions options = {}) {
  auto key = PrivateKey::Generate(KeyType::EC256);
  EXPECT_TRUE(key.ok());
  auto client = Client::Open(TestContext(), ca.directory(), std::move(key).value(), "", std::move(options));
  EXPECT_TRUE(client.ok()) << client.error().text();
  auto reg = client->Register(TestContext(), AccountRequest{});
  EXPECT_TRUE(reg.ok()) << reg.error().text();
  return std::move(client).value();
}

TEST(ACMEClient, PollingFollowsRetryAfterAndOtherwiseBacksOffToTenSeconds) {
  FakeCA ca;
  ca.finalizeRetryAfter = "2";
  // The first processing answer asks for 3 s, the other four carry no header; the sixth poll then
  // finds the order valid.
  ca.processingPolls = {"3", "-", "-", "-", "-"};
  RecordingSleep sleep;
  Client client = OpenRegistered(ca, ClientOptions{sleep.sleeper(), milliseconds(5000)});
  auto certKey = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(certKey.ok());
  CountingHTTP01 solver;
  CertificateRequest req;
  req.order.domains = {"example.org"};
  req.certificateKey = &*certKey;
  req.solvers.http = &solver;
  auto issued = client.Obtain(TestContext(), req);
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  EXPECT_THAT(issued->pem, HasSubstr("BEGIN CERTIFICATE"));
  // Authorisation poll 1 s; finalize answer's Retry-After 2 s; the poll's Retry-After 3 s;
  // then doubling from there, capped at 10 s.
  EXPECT_THAT(sleep.waits, ElementsAre(1000, 2000, 3000, 6000, 10000, 10000, 10000));
  // The solver gets the token and the key authorisation, which is the token, a dot and the account
  // key's thumbprint, hence "tok" twice.
  EXPECT_THAT(solver.presented, ElementsAre("tok tok." + client.accountKey().thumbprint()));
  EXPECT_EQ(solver.cleaned, 1);
  EXPECT_TRUE(issued->cleanUpError.ok());
}

TEST(ACMEClient, AFailedCleanUpIsReportedWithoutLosingTheCertificate) {
  FakeCA ca;
  RecordingSleep sleep;
  Client client = OpenRegistered(ca, ClientOptions{sleep.sleeper(), milliseconds(5000)});
  auto certKey = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(certKey.ok());
  CountingHTTP01 solver;
  solver.cleanUpFails = errs::New("node 3 refused");
  CertificateRequest req;
  req.order.domains = {"example.org"};
  req.certificateKey = &*certKey;
  req.solvers.http = &solver;
  auto issued = client.Obtain(TestContext(), req);
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  // The client puts the domain before the solver's message, so a caller with several names knows
  // which answer is left behind.
  EXPECT_EQ(issued->cleanUpError.text(), "clean-up for example.org: node 3 refused");
}

TEST(ACMEClient, NextPollWait) {
  // Without a Retry-After, 0 starts at 1 s and 8000 doubles to 16000, cut to 10000. A Retry-After
  // is taken as it is: 30000 passes the 10 s cap, and 0 means no wait instead of the 1 s start.
  const struct {
    long previous;
    std::optional<long> retryAfter;
    long want;
  } cases[] = {{0, std::nullopt, 1000},
               {1000, std::nullopt, 2000},
               {4000, std::nullopt, 8000},
               {8000, std::nullopt, 10000},
               {10000, std::nullopt, 10000},
               {1000, 30000, 30000},
               {0, 0, 0}};
  for (const auto& c : cases) {
    std::optional<milliseconds> ra;
    if (c.retryAfter) ra = milliseconds(*c.retryAfter);
    EXPECT_EQ(Client::NextPollWait(milliseconds(c.previous), ra).count(), c.want) << c.previous;
  }
}

TEST(ACMEClient, RetryAfterIsReadAsSecondsOrAnHTTPDate) {
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(ParseRetryAfter("5", now), milliseconds(5000));
  EXPECT_EQ(ParseRetryAfter(" 7 ", now), milliseconds(7000));
  // 22:14:50 is 90 s after `now`. A date already past gives zero, not nullopt: zero replaces the
  // wait, whereas nullopt leaves the usual doubling in place.
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:14:50 GMT", now), milliseconds(90000));
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), milliseconds(0));
  EXPECT_EQ(ParseRetryAfter("", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("-3", now), std::nullopt);
}

TEST(ACMEClient, ABadNonceIsRetriedWithTheNonceOfTheRefusal) {
  FakeCA ca;
  auto key = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(key.ok());
  // Not OpenRegistered(), whose registration would already have used nonces; here entry 0 of both
  // lists belongs to the request under test.
  auto client = Client::Open(TestContext(), ca.directory(), std::move(key).value());
  ASSERT_TRUE(client.ok());
  // The most the client gets over: three refusals, then the third retry is accepted, four requests
  // in all.
  ca.badNonces = 3;
  auto reg = client->Register(TestContext(), AccountRequest{});
  ASSERT_TRUE(reg.ok()) << reg.error().text();
  EXPECT_EQ(reg->accountURL, ca.server().url() + "/acct/1");
  // The first nonce came from newNonce; each retry used the one the refusal carried.
  ASSERT_EQ(ca.nonceSeen.size(), 4u);
  EXPECT_EQ(ca.nonceSeen[1], ca.noncesIssued[1]);
  EXPECT_EQ(ca.nonceSeen[2], ca.noncesIssued[2]);
  EXPECT_EQ(ca.nonceSeen[3], ca.noncesIssued[3]);

  // One refusal more than the retries cover. The first try and three retries all fail, the last
  // badNonce reaches the caller, and the four requests bring the count from 4 to 8.
  ca.badNonces = 4;
  auto order = client->NewOrder(TestContext(), OrderRequest{{"example.org"}, std::nullopt, "", ""});
  ASSERT_FALSE(order.ok());
  EXPECT_TRUE(IsProblem(order.error(), "badNonce")) << order.error().text();
  EXPECT_EQ(ca.nonceSeen.size(), 8u);
}

TEST(ACMEClient, ProblemDocumentsKeepTypeDetailStatusAndSubproblems) {
  FakeCA ca;
  Client client = OpenRegistered(ca);
  ca.newOrderProblem = {{"type", "urn:ietf:params:acme:error:rejectedIdentifier"},
                        {"detail", "Some identifiers were rejected"},
                        {"status", 403},
                        {"subproblems",
                         {{{"type", "urn:ietf:params:acme:error:rejectedIdentifier"},
                           {"detail", "the name is forbidden"},
                           {"identifier", {{"type", "dns"}, {"value", "bad.example"}}}},
                          {{"type", "urn:ietf:params:acme:error:caa"}, {"detail", "CAA forbids issuance"}}}}};
  auto order = client.NewOrder(TestContext(), OrderRequest{{"bad.example", "caa.example"}, std::nullopt, "", ""});
  ASSERT_FALSE(order.ok());
  // The text runs from the step and URL to the detail, then the subproblems after semicolons. The
  // second subproblem has no identifier, so no name stands before it.
  EXPECT_EQ(order.error().text(),
            "new order: POST " + ca.server().url() +
                "/order-new: Some identifiers were rejected (rejectedIdentifier, HTTP 403); bad.example: the name is "
                "forbidden (rejectedIdentifier); CAA forbids issuance (caa)");
  // The typed problem can still be reached beneath the "new order: POST ..." context, so callers
  // need not search the text.
  const Problem* p = AsProblem(order.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 403);
  ASSERT_EQ(p->subproblems.size(), 2u);
  EXPECT_EQ(p->subproblems[0].identifier, "bad.example");

  // Not a problem document at all: the status tells what happened, the body stays out (whoever
  // chose the directory URL would read another service through the last error).
  EXPECT_EQ(ProblemFrom(502, "<html>Bad Gateway</html>").text(), "not an ACME problem document (no type, HTTP 502)");
}

TEST(ACMEClient, NewOrderSendsNotAfterProfileAndReplacesOnlyWhenGiven) {
  FakeCA ca;
  Client client = OpenRegistered(ca);
  const auto notAfter = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto order = client.NewOrder(TestContext(),
                               OrderRequest{{"a.example", "*.a.example"}, notAfter, "shortlived", "abc.def"});
  ASSERT_TRUE(order.ok()) << order.error().text();
  EXPECT_EQ(order->url, ca.server().url() + "/order/1");
  // nlohmann::json keeps object members sorted by key, so the comparison does not depend on the
  // order in which the client wrote them. 1'800'000'000 is 08:00 UTC on 15 January 2027.
  EXPECT_EQ(ca.orderPayload.dump(),
            R"({"identifiers":[{"type":"dns","value":"a.example"},{"type":"dns","value":"*.a.example"}],)"
            R"("notAfter":"2027-01-15T08:00:00Z","profile":"shortlived","replaces":"abc.def"})");

  // Empty strings and an absent time leave their members out altogether; they are not sent as ""
  // or null.
  ASSERT_TRUE(client.NewOrder(TestContext(), OrderRequest{{"a.example"}, std::nullopt, "", ""}).ok());
  EXPECT_EQ(ca.orderPayload.dump(), R"({"identifiers":[{"type":"dns","value":"a.example"}]})");
}

TEST(ACMEClient, TheOrderDeadlineEndsItAndChallengesAreStillCleanedUp) {
  FakeCA ca;
  Client client = OpenRegistered(ca);  // real sleeping: the first authorisation poll waits 1 s
  auto certKey = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(certKey.ok());
  CountingHTTP01 solver;
  CertificateRequest req;
  req.order.domains = {"example.org"};
  req.certificateKey = &*certKey;
  req.solvers.http = &solver;
  // Shorter than the first 1 s wait, so the order ends after the challenge was presented and
  // before the authorisation is fetched again. The caller's context has 30 s, so the error can
  // only come from this limit.
  req.deadline = milliseconds(200);
  auto issued = client.Obtain(TestContext(), req);
  ASSERT_FALSE(issued.ok());
  EXPECT_TRUE(errs::Is(issued.error(), lifecycle::DeadlineExceeded())) << issued.error().text();
  EXPECT_EQ(solver.cleaned, 1);
  // The order's own context is over by now; a live one here shows that clean-up got a separate
  // context.
  EXPECT_TRUE(solver.cleanUpContextAlive);
}

TEST(ACMEClient, RenewalInfoIsFetchedBelowTheDirectoryURL) {
  FakeCA ca;
  auto key = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(key.ok());
  auto client = Client::Open(TestContext(), ca.directory(), std::move(key).value());
  ASSERT_TRUE(client.ok());
  // Works without Register, as the request is not signed.
  auto info = client->FetchRenewalInfo(TestContext(), "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  ASSERT_TRUE(info.ok()) << info.error().text();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ(text::FormatRFC3339((*info)->windowStart), "2027-01-01T00:00:00Z");
  EXPECT_EQ((*info)->retryAfter, std::chrono::seconds(21600));
  const auto log = ca.server().requests();
  ASSERT_FALSE(log.empty());
  // The directory's renewalInfo URL ends in a slash already, and the path must hold just that one
  // before the ID.
  EXPECT_EQ(log.back().path, "/ari/aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
}

TEST(ACMEClient, ADirectoryThatIsNoACMEDirectoryIsRefused) {
  fakes::FakeServer server(fakes::ServerOptions{});
  server.route("GET", "/dir", [](const fakes::Request&) { return fakes::Response::Json(200, {{"hello", "world"}}); });
  server.route("GET", "/gone", [](const fakes::Request&) { return fakes::Response::Text(404, "not here"); });
  ASSERT_TRUE(server.start());
  auto key = PrivateKey::Generate(KeyType::EC256);
  ASSERT_TRUE(key.ok());
  // `*key` is copied into the call, because the second Open needs the same key.
  auto a = Client::Open(TestContext(), server.url() + "/dir", *key);
  ASSERT_FALSE(a.ok());
  // A 200 answer with valid JSON is not enough: the members an ACME directory must have are
  // checked in Open, so the mistake shows there and not at the first order.
  EXPECT_THAT(a.error().text(), HasSubstr("lacks newNonce"));
  auto b = Client::Open(TestContext(), server.url() + "/gone", *key);
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().text(), HasSubstr("HTTP 404"));
}

}  // namespace
}  // namespace vyr::acme
