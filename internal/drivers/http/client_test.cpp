#include "internal/drivers/http/client.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/drivers/http/decode.hpp"
#include "internal/drivers/http/multipart.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/i18n/error.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/text/unicode.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/process/process.hpp"

namespace vyr::drivers::http {
namespace {

using fakes::FakeServer;
using fakes::Fault;
using fakes::Request;
using fakes::Response;

// A peer that shows what it received.
class EchoPeer {
 public:
  explicit EchoPeer(bool tls = false) : server_(options(tls)) {
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      server_.route(m, "/echo", [](const Request& r) {
        nlohmann::json files = nlohmann::json::array();
        for (const auto& f : r.files) {
          files.push_back({{"field", f.field}, {"file", f.fileName}, {"type", f.contentType}, {"content", f.content}});
        }
        return Response::Json(200, {{"method", r.method},
                                    {"files", files},
                                    {"auth", r.header("authorization")},
                                    {"content_type", r.header("content-type")},
                                    {"content_length", r.header("content-length")},
                                    {"accept", r.header("accept")},
                                    {"query", r.query},
                                    {"body", r.body}});
      });
    }
    server_.route("GET", "/moved", [](const Request&) { return redirect(); });
    server_.route("POST", "/moved", [](const Request&) { return redirect(); });
    server_.route("GET", "/big", [](const Request&) {
      return Response::Text(200, std::string(5 * 1024 * 1024, 'b'), "application/octet-stream");
    });
    server_.route("GET", "/text", [](const Request&) { return Response::Text(200, "hello"); });
    server_.route("GET", "/slow", [](const Request&) { return Response::Empty(204); });
    EXPECT_TRUE(server_.start());
  }
  FakeServer& server() { return server_; }

 private:
  static fakes::ServerOptions options(bool tls) {
    fakes::ServerOptions o;
    if (tls) o.tls = fakes::SelfSignedIdentity();
    return o;
  }
  static Response redirect() {
    Response r = Response::Empty(302);
    r.headers.emplace_back("Location", "/echo");
    return r;
  }
  FakeServer server_;
};

// A loopback port with nothing listening on it.
int closedPort() { return tests::FreePort(); }

std::string unreachableTarget(const errs::Error& err) {
  const auto* m = i18n::AsMessageError(err);
  if (m == nullptr || m->message().Key != "errors.driver.unreachable") return "";
  const auto it = m->message().Params.find("target");
  return it == m->message().Params.end() ? "" : it->second.String();
}

Fault answer(int status, std::string body) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

struct Case {
  const char* name = "";
  std::string endpointSuffix;  // appended to the fake's URL
  std::string user;
  std::string password;
  std::string method = "GET";
  std::string path = "/echo";
  std::optional<std::string> body;
  std::optional<Fault> fault;
  bool closed = false;  // talk to a closed port instead of the fake
  bool tls = false;
  bool verify = true;
  // Expectations.
  int httpStatus = 0;            // the HTTPError's status; 0 = success expected
  bool unreachable = false;      // the catalogue error with the base URL as target
  std::string errorText;         // the exact error text, when not empty
  std::string errorPrefix;       // the beginning of the error text, when not empty
  bool resultUnchanged = false;  // the decode target keeps its value
  std::string loggedPath;        // the path the fake saw, when not empty
  std::string loggedAuth = "-";  // the Authorization header the fake saw; "-" = not checked
  std::string resultMember;      // a member of the decoded answer to compare, when not empty
  std::string resultValue;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ClientTable : public ::testing::TestWithParam<Case> {};

TEST_P(ClientTable, Exchange) {
  const Case& c = GetParam();
  EchoPeer peer(c.tls);
  if (c.fault) peer.server().addFault(c.method, c.path, *c.fault);
  const std::string base = c.closed ? "http://127.0.0.1:" + std::to_string(closedPort())
                                    : peer.server().url() + c.endpointSuffix;
  HTTPClient client(base, c.user, c.password, c.verify);
  nlohmann::json result = "unchanged";
  const errs::Error err = client.request(lifecycle::Context::Background(), c.method, c.path, nullptr,
                                         c.body ? std::optional<std::string_view>(*c.body) : std::nullopt, &result);

  if (c.httpStatus != 0) {
    const HTTPError* h = AsHTTPError(err);
    ASSERT_NE(h, nullptr) << err.text();
    EXPECT_EQ(h->Status, c.httpStatus);
    EXPECT_EQ(h->Path, c.path);
  } else if (c.unreachable) {
    EXPECT_EQ(unreachableTarget(err), TrimTrailingSlashes(base)) << err.text();
    EXPECT_EQ(AsHTTPError(err), nullptr);
    EXPECT_FALSE(IsNotFound(err));
  } else if (c.errorPrefix.empty()) {
    EXPECT_OK(err) << err.text();
  }
  if (!c.errorText.empty()) {
    EXPECT_EQ(err.text(), c.errorText);
  }
  if (!c.errorPrefix.empty()) {
    EXPECT_EQ(err.text().rfind(c.errorPrefix, 0), 0u) << err.text();
  }
  EXPECT_TRUE(text::ValidUTF8(err.text()));

  if (!c.resultMember.empty()) {
    ASSERT_TRUE(result.is_object()) << result.dump();
    EXPECT_EQ(result[c.resultMember].get<std::string>(), c.resultValue) << c.resultMember;
  } else if (!err.ok() || c.resultUnchanged) {
    EXPECT_EQ(result, "unchanged");
  }
  const auto log = peer.server().requests();
  if (!c.loggedPath.empty()) {
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().path, c.loggedPath);
  }
  if (c.loggedAuth != "-") {
    ASSERT_FALSE(log.empty());
    const auto it = log.back().headers.find("authorization");
    EXPECT_EQ(it == log.back().headers.end() ? "" : it->second, c.loggedAuth);
  }
}

std::vector<Case> cases() {
  std::vector<Case> v;
  {
    Case c;
    c.name = "trailing_slashes_are_dropped";
    c.endpointSuffix = "//";
    c.loggedPath = "/echo";
    c.resultMember = "method";
    c.resultValue = "GET";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "no_content_leaves_the_target_unchanged";
    c.fault = answer(204, "");
    c.resultUnchanged = true;
    v.push_back(c);
  }
  {
    Case c;
    c.name = "long_error_answer_is_cut_at_2000_bytes";
    c.fault = answer(500, std::string(3000, 'x'));
    c.httpStatus = 500;
    c.errorText = "/echo: HTTP 500 — " + std::string(2000, 'x') + "…";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "blank_error_answer_gives_the_short_text";
    c.fault = answer(502, " \n\t \n");
    c.httpStatus = 502;
    c.errorText = "/echo: HTTP 502";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "line_feeds_of_an_error_answer_become_blanks";
    c.fault = answer(400, "  bad\nrequest\n");
    c.httpStatus = 400;
    c.errorText = "/echo: HTTP 400 — bad request";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "broken_utf8_in_an_error_answer_is_replaced";
    c.fault = answer(500, "caf\xC3 \xFF");
    c.httpStatus = 500;
    c.errorText = "/echo: HTTP 500 — caf\xEF\xBF\xBD \xEF\xBF\xBD";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "user_with_empty_password_still_authenticates";
    c.user = "admin";
    c.loggedAuth = "Basic YWRtaW46";  // admin:
    v.push_back(c);
  }
  {
    Case c;
    c.name = "no_credentials_no_authorization_header";
    c.loggedAuth = "";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "credentials_are_sent_as_basic_authentication";
    c.user = "admin";
    c.password = "s3cret";
    c.loggedAuth = "Basic YWRtaW46czNjcmV0";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "not_found_is_an_http_error";
    c.path = "/nothing";
    c.httpStatus = 404;
    c.errorText = "/nothing: HTTP 404 — 404 page not found";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "closed_port_is_unreachable";
    c.closed = true;
    c.unreachable = true;
    v.push_back(c);
  }
  {
    Case c;
    c.name = "dropped_connection_is_unreachable";
    Fault f;
    f.drop = true;
    c.fault = f;
    c.unreachable = true;
    v.push_back(c);
  }
  {
    Case c;
    c.name = "self_signed_certificate_fails_verification";
    c.tls = true;
    c.unreachable = true;
    v.push_back(c);
  }
  {
    Case c;
    c.name = "self_signed_certificate_accepted_without_verification";
    c.tls = true;
    c.verify = false;
    c.resultMember = "method";
    c.resultValue = "GET";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "json_body_is_sent_with_its_content_type";
    c.method = "POST";
    c.body = R"({"a":1})";
    c.resultMember = "content_type";
    c.resultValue = "application/json";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "bodyless_write_has_no_content_type";
    c.method = "PUT";
    c.resultMember = "content_type";
    c.resultValue = "";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "bodyless_write_announces_an_empty_body";
    c.method = "POST";
    c.resultMember = "content_length";
    c.resultValue = "0";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "accept_json_is_always_sent";
    c.resultMember = "accept";
    c.resultValue = "application/json";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "read_follows_a_redirect";
    c.path = "/moved";
    c.resultMember = "method";
    c.resultValue = "GET";
    c.loggedPath = "/echo";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "write_never_follows_a_redirect";
    c.method = "POST";
    c.path = "/moved";
    c.body = "{}";
    c.httpStatus = 302;
    c.loggedPath = "/moved";
    v.push_back(c);
  }
  {
    Case c;
    c.name = "success_that_is_not_json_fails_to_decode";
    c.path = "/text";
    c.errorPrefix = "/text: response is not valid JSON: ";
    v.push_back(c);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(HTTPClient, ClientTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HTTPClient, AnswerIsCutAtFourMebibytes) {
  EchoPeer peer;
  HTTPClient client(peer.server().url(), "", "", true);
  auto body = client.rawRequest(lifecycle::Context::Background(), "GET", "/big", nullptr, "", std::nullopt);
  ASSERT_TRUE(body.ok()) << body.error().text();
  EXPECT_EQ(body->size(), kMaxAnswerBytes);
}

// A list of `count` elements of about 100 bytes each, the 4 MiB cap of other answers far behind.
std::string longList(std::size_t count) {
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += R"({"name":"vyr_be_)" + std::to_string(i) + R"(","balance":{"algorithm":"roundrobin"},"mode":"http"})";
  }
  return list + "]";
}

TEST(HTTPClient, ListAnswersAreReadElementByElementPastTheAnswerCap) {
  FakeServer peer{fakes::ServerOptions{}};
  const std::size_t count = 80'000;
  const std::string list = longList(count);
  ASSERT_GT(list.size(), kMaxAnswerBytes);
  peer.route("GET", "/list", [&](const Request&) { return Response::Text(200, list, "application/json"); });
  peer.route("GET", "/object", [](const Request&) { return Response::Text(200, R"({"a":1})", "application/json"); });
  peer.route("GET", "/empty", [](const Request&) { return Response::Empty(200); });
  peer.route("GET", "/cut",
             [&](const Request&) { return Response::Text(200, list.substr(0, list.size() / 2), "application/json"); });
  peer.route("GET", "/refused", [](const Request&) { return Response::Text(503, "busy"); });
  // One element beyond the value budget of a whole answer, amid small ones.
  std::string wide = R"([1,[)";
  for (std::size_t i = 0; i < kMaxAnswerValues; ++i) wide += i == 0 ? "0" : ",0";
  wide += "],2]";
  peer.route("GET", "/wide", [&](const Request&) { return Response::Text(200, wide, "application/json"); });
  ASSERT_TRUE(peer.start());
  HTTPClient client(peer.url(), "", "", true);
  const auto ctx = lifecycle::Context::Background();

  std::size_t seen = 0;
  bool inOrder = true;
  auto top = client.requestList(ctx, "/list", nullptr, [&](nlohmann::json&& e) {
    inOrder = inOrder && e.value("name", "") == "vyr_be_" + std::to_string(seen);
    ++seen;
    return errs::Error();
  });
  ASSERT_TRUE(top.ok()) << top.error().text();
  EXPECT_EQ(*top, nlohmann::json::array());
  EXPECT_EQ(seen, count);
  EXPECT_TRUE(inOrder);

  auto none = [](nlohmann::json&&) { return errs::Error(); };
  auto object = client.requestList(ctx, "/object", nullptr, none);
  ASSERT_TRUE(object.ok()) << object.error().text();
  EXPECT_EQ(*object, nlohmann::json::parse(R"({"a":1})"));
  auto empty = client.requestList(ctx, "/empty", nullptr, none);
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->is_null());

  const struct {
    std::string path, want;
  } failures[] = {
      {"/cut", "/cut: response is not valid JSON: unexpected end of JSON input"},
      {"/wide", "/wide: response is not valid JSON: json: document has more than " + std::to_string(kMaxAnswerValues) +
                    " values"},
      {"/refused", "/refused: HTTP 503 — busy"},
  };
  for (const auto& f : failures) {
    auto r = client.requestList(ctx, f.path, nullptr, none);
    ASSERT_FALSE(r.ok()) << f.path;
    EXPECT_EQ(r.error().text(), f.want);
  }

  // The receiver's refusal ends the read as it is, and the client still serves the next one.
  std::size_t taken = 0;
  auto refused = client.requestList(ctx, "/list", nullptr, [&](nlohmann::json&&) {
    return ++taken == 3 ? errs::New("not a backend") : errs::Error();
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "not a backend");
  EXPECT_EQ(taken, 3u);
  EXPECT_TRUE(client.requestList(ctx, "/object", nullptr, none).ok());
}

TEST(HTTPClient, CancellationEndsATransferAtOnce) {
  EchoPeer peer;
  Fault slow;
  slow.delay = std::chrono::minutes(5);
  peer.server().addFault("GET", "/slow", slow);
  HTTPClient client(peer.server().url(), "", "", true);
  const auto ctx = lifecycle::Context::WithCancel(lifecycle::Context::Background());
  std::thread canceller([&] {
    // Cancel once the request has reached the peer.
    while (peer.server().requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.cancel();
  });
  const errs::Error err = client.request(ctx, "GET", "/slow");
  canceller.join();
  // The cause is the cancellation, not the client's own 10 s limit.
  EXPECT_TRUE(errs::Is(err, lifecycle::Canceled())) << err.text();
  EXPECT_EQ(unreachableTarget(err), peer.server().url());
  EXPECT_EQ(err.text(), peer.server().url() + " is unreachable: context canceled");
}

TEST(HTTPClient, AnEndedContextSendsNothing) {
  EchoPeer peer;
  HTTPClient client(peer.server().url(), "", "", true);
  const auto ctx = lifecycle::Context::WithCancel(lifecycle::Context::Background());
  ctx.cancel();
  const errs::Error err = client.request(ctx, "POST", "/echo", nullptr, "{}");
  EXPECT_TRUE(errs::Is(err, lifecycle::Canceled()));
  EXPECT_TRUE(peer.server().requests().empty());
}

TEST(HTTPClient, QueryIsEncodedWithKeysInOrder) {
  EchoPeer peer;
  HTTPClient client(peer.server().url(), "", "", true);
  const Query q{{"version", "7"}, {"b", "x y"}, {"a", "1/2&3"}};
  nlohmann::json result;
  ASSERT_OK(client.request(lifecycle::Context::Background(), "GET", "/echo", &q, std::nullopt, &result));
  EXPECT_EQ(result["query"], "a=1%2F2%263&b=x+y&version=7");
  const Query empty;
  ASSERT_OK(client.request(lifecycle::Context::Background(), "GET", "/echo", &empty, std::nullopt, &result));
  EXPECT_EQ(result["query"], "");
}

TEST(HTTPClient, RawRequestSendsBytesWithTheirTypeAndNoJSONAccept) {
  EchoPeer peer;
  HTTPClient client(peer.server().url(), "", "", true);
  const MultipartBody m = MultipartFile("file_upload", "vyr_a.pem", "PEM\r\nDATA");
  auto answer = client.rawRequest(lifecycle::Context::Background(), "PUT", "/echo", nullptr, m.contentType, m.body);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  const auto echoed = nlohmann::json::parse(*answer);
  EXPECT_EQ(echoed["content_type"], m.contentType);
  EXPECT_NE(echoed["accept"], "application/json");
  ASSERT_EQ(echoed["files"].size(), 1u) << *answer;
  EXPECT_EQ(echoed["files"][0]["field"], "file_upload");
  EXPECT_EQ(echoed["files"][0]["file"], "vyr_a.pem");
  EXPECT_EQ(echoed["files"][0]["type"], "application/octet-stream");
  EXPECT_EQ(echoed["files"][0]["content"], "PEM\r\nDATA");
}

TEST(HTTPClient, ExtraHeadersAreSentAndNeverFollowARedirect) {
  EchoPeer peer;
  HTTPClient client(peer.server().url(), "", "", true);
  const Headers headers{{"Authorization", "Bearer t0ken"}, {"X-API-Key", "k"}};
  auto answer = client.rawRequest(lifecycle::Context::Background(), "GET", "/echo", nullptr, "", std::nullopt, headers);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(nlohmann::json::parse(*answer)["auth"], "Bearer t0ken");
  EXPECT_EQ(peer.server().requests().back().headers.at("x-api-key"), "k");

  // The credentials would travel along with the redirect: the 302 is the answer instead.
  auto moved = client.rawRequest(lifecycle::Context::Background(), "GET", "/moved", nullptr, "", std::nullopt, headers);
  ASSERT_FALSE(moved.ok());
  const auto* h = AsHTTPError(moved.error());
  ASSERT_NE(h, nullptr) << moved.error().text();
  EXPECT_EQ(h->Status, 302);
  EXPECT_EQ(peer.server().requests().back().path, "/moved");
}

// Requests in a row go over one kept-alive connection, and each still carries only its own
// method, headers, body and redirect rule.
TEST(HTTPClient, RequestsInARowShareOneConnectionWithTheirOwnSettings) {
  EchoPeer peer;
  HTTPClient client(peer.server().url(), "admin", "secret", true);
  const auto ctx = lifecycle::Context::Background();
  nlohmann::json echoed;
  ASSERT_TRUE(client.request(ctx, "PUT", "/echo", nullptr, std::string_view(R"({"a":1})"), &echoed).ok());
  EXPECT_EQ(echoed["body"], R"({"a":1})");
  const Headers extra{{"X-API-Key", "k"}};
  ASSERT_TRUE(client.rawRequest(ctx, "GET", "/echo", nullptr, "", std::nullopt, extra).ok());
  ASSERT_TRUE(client.request(ctx, "GET", "/moved", nullptr, std::nullopt, &echoed).ok());
  EXPECT_EQ(echoed["method"], "GET");
  EXPECT_EQ(echoed["body"], "");
  EXPECT_EQ(echoed["auth"], "Basic YWRtaW46c2VjcmV0");
  auto moved = client.request(ctx, "POST", "/moved", nullptr, std::string_view("{}"));
  const auto* h = AsHTTPError(moved);
  ASSERT_NE(h, nullptr) << moved.text();
  EXPECT_EQ(h->Status, 302);
  ASSERT_TRUE(client.request(ctx, "DELETE", "/echo", nullptr, std::nullopt, &echoed).ok());
  EXPECT_EQ(echoed["method"], "DELETE");

  const auto log = peer.server().requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1].headers.count("x-api-key"), 1u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].remotePort, log[0].remotePort) << i << " " << log[i].method << " " << log[i].path;
    if (i != 1) {
      EXPECT_EQ(log[i].headers.count("x-api-key"), 0u) << i;
    }
  }
  EXPECT_EQ(log[4].path, "/moved");
  EXPECT_EQ(log[5].method, "DELETE");
}

TEST(HTTPClient, ErrorTextsNeverCarryTheEndpointPassword) {
  const std::string endpoint = "http://admin:topsecret@127.0.0.1:" + std::to_string(closedPort());
  HTTPClient client(endpoint, "admin", "topsecret", true);
  const errs::Error err = client.request(lifecycle::Context::Background(), "GET", "/x");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().find("topsecret"), std::string::npos) << err.text();
  EXPECT_EQ(unreachableTarget(err).find("topsecret"), std::string::npos);
  EXPECT_EQ(unreachableTarget(err).rfind("http://admin:xxxxx@127.0.0.1:", 0), 0u) << unreachableTarget(err);
}

// A client without an endpoint is handed whole URLs; an unreachable one names their origin.
TEST(HTTPClient, AnUnreachableWholeURLNamesItsOrigin) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(closedPort());
  HTTPClient client("", "", "", true);
  const errs::Error err = client.request(lifecycle::Context::Background(), "GET", origin + "/directory?x=1");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(unreachableTarget(err), origin) << err.text();
  EXPECT_TRUE(err.text().starts_with(origin + " is unreachable")) << err.text();
}

// Wrong credentials: every way the client asks says so in the catalogue's words (what a node's
// status and a sync row store), and the answer stays an HTTPError for the callers that test it.
TEST(HTTPClient, ARefusedSignInIsSaidInWordsAndStaysAnHTTPError) {
  struct Case {
    int status;
    bool refused;
  };
  for (const Case c : {Case{401, true}, Case{403, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    EchoPeer peer;
    peer.server().addFault("GET", "/echo", answer(c.status, "Unauthorized"));
    peer.server().addFault("POST", "/echo", answer(c.status, "Unauthorized"));
    HTTPClient client(peer.server().url(), "vyr", "wrong-password", true);
    const auto ctx = lifecycle::Context::Background();
    const errs::Error asked[] = {
        client.request(ctx, "GET", "/echo"),
        client.requestText(ctx, "GET", "/echo", std::nullopt).error(),
        client.rawRequest(ctx, "POST", "/echo", nullptr, "text/plain", std::string_view("x")).error(),
    };
    for (const auto& err : asked) {
      const HTTPError* h = AsHTTPError(err);
      ASSERT_NE(h, nullptr) << err.text();
      EXPECT_EQ(h->Status, c.status);
      const i18n::Error* m = i18n::AsMessageError(err);
      if (c.refused) {
        ASSERT_NE(m, nullptr) << err.text();
        EXPECT_EQ(m->message().Key, "errors.driver.sign_in_refused");
        EXPECT_NE(i18n::Store(err).find("errors.driver.sign_in_refused"), std::string::npos) << i18n::Store(err);
      } else {
        EXPECT_EQ(m, nullptr) << err.text();
      }
      EXPECT_EQ(err.text().find("wrong-password"), std::string::npos);
    }
  }
}

TEST(HTTPClient, NodeErrorTestsLookThroughWraps) {
  const errs::Error notFound = errs::Wrap("rewrite list", NewHTTPError(404, "/x", ""));
  EXPECT_TRUE(IsNotFound(notFound));
  EXPECT_FALSE(IsConflict(notFound));
  EXPECT_TRUE(IsConflict(errs::Wrap("a", errs::Wrap("b", NewHTTPError(409, "/y", "exists")))));
  EXPECT_FALSE(IsNotFound(errs::New("HTTP 404")));
  EXPECT_FALSE(IsNotFound(Unreachable("http://n", "refused", errs::New("refused"))));
}

TEST(HTTPClient, PathSegmentsAreEscapedWhole) {
  EXPECT_EQ(EscapePathSegment("10.0.0.0/8"), "10.0.0.0%2F8");
  EXPECT_EQ(EscapePathSegment("*1A"), "%2A1A");
  EXPECT_EQ(EscapePathSegment("a b;c,d?e"), "a%20b%3Bc%2Cd%3Fe");
  EXPECT_EQ(EscapePathSegment("k=v:x@y&z+$~"), "k=v:x@y&z+$~");
  EXPECT_EQ(EscapePathSegment("\xC3\xA4"), "%C3%A4");
}

TEST(HTTPClient, MultipartBodyHasOneFilePart) {
  const MultipartBody m = MultipartFile("file_upload", "vyr_\"x\".pem", "abc");
  const std::string boundary = m.contentType.substr(m.contentType.find('=') + 1);
  EXPECT_EQ(m.contentType.rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(m.body, "--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"file_upload\"; filename=\"vyr_\\\"x\\\".pem\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\nabc\r\n--" +
                        boundary + "--\r\n");
  EXPECT_NE(MultipartFile("f", "n", "c").contentType, m.contentType);  // random boundary
}

}  // namespace
}  // namespace vyr::drivers::http

namespace vyr::drivers::http {
namespace {

TEST(HTTPClient, SendReturnsStatusAndHeadersOfEveryAnswer) {
  FakeServer server(fakes::ServerOptions{});
  server.route("POST", "/thing", [](const Request&) {
    auto r = Response::Json(409, {{"detail", "taken"}});
    r.headers.emplace_back("Replay-Nonce", "abc");
    r.headers.emplace_back("Location", "http://elsewhere/x");
    return r;
  });
  ASSERT_TRUE(server.start());
  const HTTPClient client("", "", "", true);
  auto answer = client.send(lifecycle::Context::Background(), "POST", server.url() + "/thing", "application/jose+json",
                            "{}");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 409);
  EXPECT_EQ(answer->header("replay-nonce"), "abc");
  EXPECT_EQ(answer->header("location"), "http://elsewhere/x");
  EXPECT_EQ(answer->header("absent"), "");
  EXPECT_EQ(nlohmann::json::parse(answer->body)["detail"], "taken");
  EXPECT_EQ(server.requests().back().headers.at("content-type"), "application/jose+json");
}

// A peer signed by a private CA is trusted only through the extra CA file.
TEST(HTTPClient, TheExtraCAFileIsTrustedBesideTheSystemCAs) {
  fakes::ServerOptions options;
  options.tls = fakes::SelfSignedIdentity();
  const std::string caFile = ::testing::TempDir() + "vyr-extra-ca.pem";
  {
    std::FILE* f = std::fopen(caFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(options.tls->certificatePEM.c_str(), f);
    std::fclose(f);
  }
  FakeServer server(options);
  server.route("GET", "/ok", [](const Request&) { return Response::Text(200, "fine"); });
  ASSERT_TRUE(server.start());
  const HTTPClient client(server.url(), "", "", true);

  ::unsetenv(kCAFileVariable);
  EXPECT_FALSE(client.rawRequest(lifecycle::Context::Background(), "GET", "/ok", nullptr, "", std::nullopt).ok());
  ::setenv(kCAFileVariable, caFile.c_str(), 1);
  auto trusted = client.rawRequest(lifecycle::Context::Background(), "GET", "/ok", nullptr, "", std::nullopt);
  ::unsetenv(kCAFileVariable);
  ASSERT_TRUE(trusted.ok()) << trusted.error().text();
  EXPECT_EQ(*trusted, "fine");
  std::remove(caFile.c_str());
}

TEST(DecodeAnswer, AnswersOfTooManyValuesAreRefusedWhileBeingBuilt) {
  std::string tiny = "[{}";
  for (std::size_t i = 1; i < kMaxAnswerValues; ++i) tiny += ",{}";
  auto beyond = DecodeAnswer(tiny + "]");  // the array and its members: one beyond the cap
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().text(), "json: document has more than " + std::to_string(kMaxAnswerValues) + " values");
  auto fits = DecodeAnswer(tiny.substr(0, tiny.size() - 3) + "]");
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ(fits->size(), kMaxAnswerValues - 1);
}

// A client given the decodes of others waits for a free place before it decodes an answer; a
// client without them does not. The wait is checked after a pause: a sound gate never lets it
// through, a broken one would within it.
TEST(AnswerDecodes, AClientWaitsWhileEveryPlaceIsTaken) {
  using namespace std::chrono_literals;
  EchoPeer peer;
  AnswerDecodes decodes(2);
  ASSERT_TRUE(decodes.TryTake());
  ASSERT_TRUE(decodes.TryTake());
  EXPECT_FALSE(decodes.TryTake());

  const HTTPClient alone(peer.server().url(), "", "", true);
  nlohmann::json echoed;
  ASSERT_OK(alone.request(lifecycle::Context::Background(), "GET", "/echo", nullptr, std::nullopt, &echoed));
  EXPECT_EQ(echoed["method"], "GET");

  const HTTPClient counted(peer.server().url(), "", "", true, &decodes);
  std::atomic<bool> done{false};
  errs::Error err = errs::New("not run");
  nlohmann::json answer;
  std::thread caller([&] {
    err = counted.request(lifecycle::Context::Background(), "GET", "/echo", nullptr, std::nullopt, &answer);
    done = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done) << "decoded while every place was taken";
  decodes.Release();
  caller.join();
  EXPECT_OK(err);
  EXPECT_EQ(answer["method"], "GET");
  // The decode gave its place back: one is free, the other still taken.
  EXPECT_TRUE(decodes.TryTake());
  EXPECT_FALSE(decodes.TryTake());
}

}  // namespace
}  // namespace vyr::drivers::http
