#include "internal/drivers/http/node_errors.hpp"

#include <fmt/format.h>

#include "internal/i18n/error.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::drivers::http {

std::string HTTPError::text() const {
  if (Text.empty()) return fmt::format("{}: HTTP {}", Path, Status);
  return fmt::format("{}: HTTP {} — {}", Path, Status, Text);
}

errs::Error NewHTTPError(std::int64_t status, std::string path, std::string text) {
  return errs::Error(std::make_shared<HTTPError>(status, std::move(path), std::move(text)));
}

const HTTPError* AsHTTPError(const errs::Error& err) { return errs::As<HTTPError>(err); }

bool IsNotFound(const errs::Error& err) {
  const auto* h = AsHTTPError(err);
  return h != nullptr && h->Status == 404;
}

bool IsConflict(const errs::Error& err) {
  const auto* h = AsHTTPError(err);
  return h != nullptr && h->Status == 409;
}

std::string truncate(std::string_view body) {
  constexpr std::size_t kMax = 2000;
  std::string s = text::TrimSpace(body);
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  if (s.size() > kMax) {
    s.resize(kMax);
    s += "…";
  }
  // The text ends up in logs, JSON answers and database columns; broken bytes from the peer
  // (or from the byte cut) must not break any of them.
  return text::ToValidUTF8(s);
}

errs::Error Unreachable(std::string_view target, std::string_view detail, errs::Error cause) {
  return i18n::Wrap(i18n::M("errors.driver.unreachable", "target", target, "detail", detail), std::move(cause));
}

errs::Error DriverMessage(std::string_view key) { return i18n::Err(i18n::M(std::string(key))); }

errs::Error InvalidJSON(std::string_view path, const errs::Error& cause) {
  return errs::Errorf(cause, "{}: response is not valid JSON: {}", path, cause.text());
}

}  // namespace vyr::drivers::http
