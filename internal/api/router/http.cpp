#include "internal/api/router/http.hpp"

#include <strings.h>

#include <fstream>
#include <sstream>

namespace vyr::api {

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::optional<std::string> Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  auto it = query.find(std::string(name));
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::string Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::unique_ptr<std::istream> Request::openBody() const {
  if (bodyFile.empty()) return std::make_unique<std::istringstream>(body);
  auto in = std::make_unique<std::ifstream>(bodyFile, std::ios::binary);
  if (!*in) return nullptr;
  return in;
}

Response& Response::set(std::string name, std::string value) {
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
