/*
 * Checks that a peer's answer can be quoted in an error without giving away credentials or control
 * characters. The first test feeds fixed strings straight to the text functions. The second sends
 * a request through HTTPClient to a fake server that echoes what it received, so it also covers
 * the client passing its own secrets on for removal.
 */
#include "internal/drivers/http/answer_text.hpp"

#include <gtest/gtest.h>

#include "internal/drivers/http/client.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/text/base64.hpp"
#include "tests/fakes/fake_server.hpp"

namespace vyr::drivers::http {
namespace {

TEST(AnswerText, SecretsAndControlCharactersDoNotSurvive) {
  // Each control character leaves one blank: "\r\x1b" gives two, while the bytes c2 85 are a
  // single C1 character in UTF-8 and give one.
  struct {
    std::string body;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"denied for pw-0123 (pw-0123)", {"pw-0123"}, "denied for xxxxx (xxxxx)"},
      {"short pw ok", {"pw"}, "short pw ok"},  // too short to tell from words
      {"line\nfeed\r\x1b[2Jreset\x7f"
       "\xc2\x85"
       "end",
       {},
       "line feed  [2Jreset  end"},
      {"  \t padded \n", {}, "padded"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncatedAnswer(c.body, c.secrets), c.want) << c.body;
  // Ten bytes are kept, `a`, a blank and eight `b`; the ellipsis comes on top of the limit.
  EXPECT_EQ(Sanitised("a\x01" + std::string(50, 'b'), 10), "a bbbbbbbb…");
  EXPECT_EQ(truncate(std::string(3000, 'x')).size(), 2000u + std::string("…").size());
}

// A node that repeats the request's credentials in its refusal: the error the node's operator
// sees keeps the rest of the answer but neither the password nor the basic header.
TEST(AnswerText, ANodesRefusalLosesTheNodesOwnCredentials) {
  fakes::FakeServer node(fakes::ServerOptions{});
  node.route("GET", "/v3/info", [](const fakes::Request& r) {
    return fakes::Response::Text(403, "refused " + r.header("authorization") + " with s3cret-node-pw\x1b[0m");
  });
  ASSERT_TRUE(node.start());
  const HTTPClient client(node.url(), "admin", "s3cret-node-pw", true);
  const errs::Error err = client.request(lifecycle::Context::Background(), "GET", "/v3/info");
  ASSERT_FALSE(err.ok());
  const std::string text = err.text();
  EXPECT_NE(text.find("HTTP 403"), std::string::npos) << text;
  EXPECT_NE(text.find("refused Basic xxxxx with xxxxx"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret-node-pw"), std::string::npos) << text;
  // Base64 can be reversed, so the encoded pair would reveal the password too.
  EXPECT_EQ(text.find(text::EncodeBase64("admin:s3cret-node-pw")), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

}  // namespace
}  // namespace vyr::drivers::http
