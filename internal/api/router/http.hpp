#pragma once
// The plain request and response every handler, middleware and controller works on. Nothing
// here knows the HTTP server library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr::api {

// Header names compare case-insensitively.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

struct Request {
  std::string method;  // upper-case; HEAD arrives as GET with `head` set
  bool head = false;
  std::string path;                               // percent-decoded path, without the query
  std::string rawPath;                            // as sent
  std::string rawQuery;                           // after "?", undecoded
  std::multimap<std::string, std::string> query;  // decoded parameters
  Headers headers;
  std::string body;
  // Set instead of `body` on routes that take large bodies: a temporary file holding the
  // body, removed once the answer is written.
  std::string bodyFile;
  std::string remoteIP;  // the peer address; proxy headers are never trusted
  std::uint16_t remotePort = 0;
  // When the request's head had arrived; deadlines of the work done for it count from here.
  std::chrono::steady_clock::time_point received{};

  // Path parameters filled by the route table (":id" → "id").
  std::map<std::string, std::string> params;

  // Fills path, rawPath, rawQuery and query from the target as sent ("/path?a=1&b=%2F"):
  // the path percent-decoded, the query parameters also with "+" as a blank.
  void setTarget(std::string_view target);

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> queryValue(std::string_view name) const;
  std::string param(std::string_view name) const;
  // The body as a stream, from the temporary file or from memory alike; null when the file
  // cannot be opened.
  std::unique_ptr<std::istream> openBody() const;
};

// A body made once and sent many times: its bytes and the same compressed (by Gzip).
struct SharedBody {
  std::string plain;
  std::string gzipped;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set instead of `body` for an answer made once and sent many times: the server sends its
  // plain or its compressed bytes as CompressAnswer chooses, without copying the long ones.
  std::shared_ptr<const SharedBody> shared;
  // Runs once the answer has been written to the client (or writing it failed): work that
  // must not start before the client has the answer, such as a restart.
  std::function<void()> afterWritten;
  // Set instead of `body` for answers too large to hold: the server calls it once, on a
  // thread of its own (never a request thread), and each `write` sends one piece before it
  // returns, false once the client is gone. Status and headers go out with the first piece
  // (chunked, or until close for HTTP/1.0). Returning false ends the answer as failed: with
  // nothing written yet the client gets a 500, else the connection closes mid-answer. Not
  // called for HEAD.
  using BodyWriter = std::function<bool(std::string_view piece)>;
  std::function<bool(const BodyWriter& write)> stream;

  Response& set(std::string name, std::string value);
  // The bytes that go out: the shared body's plain ones when it is set, else `body`.
  const std::string& sentBody() const { return shared ? shared->plain : body; }
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<Response(Request&)>;

// One query name or value decoded as Request::setTarget decodes it: percent escapes, "+" as
// a blank, malformed escapes kept as written.
std::string DecodeQueryPart(std::string_view text);

}  // namespace vyr::api
