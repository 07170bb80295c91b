/*
 * Takes request targets apart and gives access to headers, query values, path parameters and
 * bodies. setTarget splits the target first and decodes the pieces afterwards, so an escaped
 * separator stays part of its name or value. The lookups return copies, which stay valid when the
 * request or response changes.
 */
#include "internal/api/router/http.hpp"

#include <strings.h>

#include <fstream>
#include <sstream>

namespace vyr::api {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that keeps malformed escapes as written instead of failing the request.
std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must be there: a trailing "%4" is kept as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Steps over the two digits so that each escape is decoded once: "%252F" becomes "%2F",
        // not "/".
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

// Turns "a=1&&b=%2F&c" into a="1", b="/" and c="": empty parts are dropped, and a name without "="
// gets an empty value. Repeated names are all kept.
std::multimap<std::string, std::string> parseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = DecodeQueryPart(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : DecodeQueryPart(part.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

std::string DecodeQueryPart(std::string_view text) { return unescape(text, true); }

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

void Request::setTarget(std::string_view target) {
  // The first "?" ends the path; later ones belong to the query.
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  rawPath = std::string(path);
  this->path = unescape(path, false);
  rawQuery = std::string(query);
  this->query = parseQuery(query);
}

std::optional<std::string> Request::header(std::string_view name) const {
  // When a name occurs several times, find gives one of its entries and does not promise which.
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// An unknown parameter and one with an empty value look the same to the caller.
std::string Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

// A body in memory is copied into the stream, while one in a file is opened by name, so the file
// must still exist at this point. Callers have to check for null.
std::unique_ptr<std::istream> Request::openBody() const {
  if (bodyFile.empty()) return std::make_unique<std::istringstream>(body);
  auto in = std::make_unique<std::ifstream>(bodyFile, std::ios::binary);
  if (!*in) return nullptr;
  return in;
}

Response& Response::set(std::string name, std::string value) {
  // Headers may hold one name several times, so all its entries go, whatever their case, and
  // exactly one remains. The name is moved only after this lookup has used it.
  auto range = headers.equal_range(name);
  headers.erase(range.first, range.second);
  headers.emplace(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace vyr::api
