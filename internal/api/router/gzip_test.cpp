/*
 * Tests the encoder by decoding its output as a client would, and the choice of what to compress
 * by a table of answers. Each table row runs twice, once with the body in the response and once
 * with a shared body compressed beforehand, and both must end with the same headers.
 */
#include "internal/api/router/gzip.hpp"

#include <gtest/gtest.h>

#include "internal/api/router/gzip_test_support.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vyr::api {
namespace {

TEST(Gzip, StreamedChunksDecodeAsTheyArrive) {
  GzipEncoder gz;
  std::string sent = gz.Add("[{\"id\":1}");
  // Decoded before Finish is called, so this holds only if Add leaves nothing of the chunk waiting
  // inside deflate.
  EXPECT_EQ(Gunzip(sent), "[{\"id\":1}") << "each chunk is flushed";
  sent += gz.Add(",{\"id\":2}]");
  sent += gz.Finish();
  EXPECT_EQ(Gunzip(sent), "[{\"id\":1},{\"id\":2}]");
}

TEST(Gzip, WhichAnswersAreCompressed) {
  const std::string big = "{\"a\":\"" + std::string(4000, 'x') + "\"}";
  struct Case {
    const char* what;
    std::string acceptEncoding;  // empty: no header
    std::string type;
    std::string body;
    bool compressed;
    // Separate from `compressed`, since JSON sent plain must still carry Vary.
    bool vary;
  } cases[] = {
      {"JSON, gzip accepted", "gzip, deflate, br", "application/json", big, true, true},
      {"JSON with charset, x-gzip", "x-gzip", "application/json; charset=utf-8", big, true, true},
      {"any coding", "*", "application/json", big, true, true},
      {"gzip refused by weight", "gzip;q=0, identity", "application/json", big, false, true},
      {"gzip with a weight", "br, gzip; q=0.5", "application/json", big, true, true},
      {"no Accept-Encoding", "", "application/json", big, false, true},
      {"only deflate", "deflate", "application/json", big, false, true},
      {"small JSON", "gzip", "application/json", "{\"ok\":true}", false, true},
      {"console page", "gzip", "text/html; charset=utf-8", std::string(4000, 'h'), false, false},
      {"console script", "gzip", "text/javascript; charset=utf-8", std::string(4000, 'j'), false, false},
  };
  for (const auto& c : cases) {
    Request req;
    // The empty case leaves the header out altogether instead of sending it with an empty value.
    if (!c.acceptEncoding.empty()) req.headers.emplace("Accept-Encoding", c.acceptEncoding);
    Response resp;
    resp.set("Content-Type", c.type);
    resp.body = c.body;
    // The limit of 1024 lies between the 11 bytes of the small JSON and the 4008 bytes of `big`.
    CompressAnswer(req, resp, 1024);
    EXPECT_EQ(resp.header("Content-Encoding").has_value(), c.compressed) << c.what;
    EXPECT_EQ(resp.header("Vary").value_or(""), c.vary ? "Accept-Encoding" : "") << c.what;
    EXPECT_EQ(c.compressed ? Gunzip(resp.body) : resp.body, c.body) << c.what;
    if (c.compressed) {
      // Long runs of one letter shrink far more than tenfold, so 4008 bytes must come out below
      // 400.
      EXPECT_LT(resp.body.size(), c.body.size() / 10) << c.what;
    }

    // A shared body goes out as it was compressed ahead, under the same choice.
    Response kept;
    kept.set("Content-Type", c.type);
    GzipEncoder ahead;  // in two pieces: other bytes than one Gzip call gives
    // Cutting at 10 needs bodies of at least 10 bytes, as substr throws when it starts past the
    // end; the small JSON leaves one byte for the second piece.
    std::string aheadBytes = ahead.Add(std::string_view(c.body).substr(0, 10));
    aheadBytes += ahead.Add(std::string_view(c.body).substr(10));
    aheadBytes += ahead.Finish();
    kept.shared = std::make_shared<const SharedBody>(SharedBody{c.body, aheadBytes});
    CompressAnswer(req, kept, 1024);
    EXPECT_EQ(kept.headers, resp.headers) << c.what;
    // As the bytes made ahead differ from those of a fresh Gzip call, equality shows that they
    // were sent as they were and not compressed anew. The shared body has been dropped by then, so
    // sentBody reads `body`.
    EXPECT_EQ(kept.sentBody(), c.compressed ? aheadBytes : c.body) << c.what;
  }
}

TEST(Gzip, WholeBodyIsWhatTheAnswerCarries) {
  const std::string body = "[" + std::string(5000, ' ') + "]";
  Request req;
  req.headers.emplace("Accept-Encoding", "gzip");
  Response resp;
  resp.set("Content-Type", "application/json");
  resp.body = body;
  CompressAnswer(req, resp, 1024);
  // Compares the compressed bytes themselves, so a body compressed ahead with Gzip matches one
  // compressed on request.
  EXPECT_EQ(resp.body, Gzip(body));
  EXPECT_EQ(Gunzip(Gzip(body)), body);
}

}  // namespace
}  // namespace vyr::api
