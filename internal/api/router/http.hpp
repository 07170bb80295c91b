#pragma once
// The plain request and response every handler, middleware and controller works on. Nothing
// here knows the HTTP server library.

#include <cstdint>
#include <functional>
#include <map>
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
  std::string method;       // upper-case; HEAD arrives as GET with `head` set
  bool head = false;
  std::string path;         // percent-decoded path, without the query
  std::string rawPath;      // as sent
  std::string rawQuery;     // after "?", undecoded
  std::multimap<std::string, std::string> query;  // decoded parameters
  Headers headers;
  std::string body;
  std::string remoteIP;     // the peer address; proxy headers are never trusted
  std::uint16_t remotePort = 0;

  // Path parameters filled by the route table (":id" → "id").
  std::map<std::string, std::string> params;

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> queryValue(std::string_view name) const;
  std::string param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  Response& set(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

using Handler = std::function<Response(Request&)>;

}  // namespace vyr::api
