#pragma once
// The two ways a node request fails that the rest of the system tells apart: a node that
// cannot be reached (catalogue error "errors.driver.unreachable") and a node that answered
// with a status outside 200-299 (`HTTPError`).

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errs/error.hpp"

namespace vyr::drivers::http {

class HTTPError final : public errs::ErrorValue {
 public:
  HTTPError(std::int64_t status, std::string path, std::string text)
      : Status(status), Path(std::move(path)), Text(std::move(text)) {}

  // "<path>: HTTP <status> — <text>", or without " — <text>" when the text is empty.
  std::string text() const override;

  std::int64_t Status;
  std::string Path;  // as the driver gave it: no base URL, no separate query
  std::string Text;  // the answer body, shortened by `truncate`
};

errs::Error NewHTTPError(std::int64_t status, std::string path, std::string text);
// A node's answer outside 200-299: the HTTPError, for 401 inside the catalogue failure
// "errors.driver.sign_in_refused", so that operators read that the stored user name and
// password were refused instead of the node's raw answer.
errs::Error AnswerError(std::int64_t status, std::string path, std::string text);

// The error or one it wraps is an HTTPError with status 404 / 409.
bool IsNotFound(const errs::Error& err);
bool IsConflict(const errs::Error& err);
// The HTTPError in the chain, or nullptr.
const HTTPError* AsHTTPError(const errs::Error& err);

// An answer body as error text: trimmed, line feeds as blanks, at most 2000 bytes plus "…",
// always valid UTF-8 (a peer's broken bytes become U+FFFD).
std::string truncate(std::string_view body);

// The node at `target` (its base URL) could not be reached; `cause` stays attached.
errs::Error Unreachable(std::string_view target, std::string_view detail, errs::Error cause);

// A driver's catalogue error without parameters ("errors.driver.adguard_not_running",
// "errors.driver.dataplane_v3_missing").
errs::Error DriverMessage(std::string_view key);

// "<path>: response is not valid JSON: <cause>", for answers that do not decode, also when a
// driver finds the decoded JSON in the wrong shape.
errs::Error InvalidJSON(std::string_view path, const errs::Error& cause);

}  // namespace vyr::drivers::http
