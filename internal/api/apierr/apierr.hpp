#pragma once
// The API's error model: an error with an HTTP status and a catalogue message, and the one
// central handler that turns any error a step or handler returns into the error body
//   {"error": <English text>, "message": {"key": ..., "params": {...}}}.

#include <string>
#include <string_view>
#include <utility>

#include "internal/api/router/routes.hpp"
#include "internal/errs/error.hpp"
#include "internal/i18n/error.hpp"
#include "internal/i18n/message.hpp"

namespace vyr::json {
class Writer;
}

namespace vyr::api::apierr {

// The API error: the catalogue error of kind kAnswer, a status and a message, no cause.
using Error = i18n::Error;

errs::Error New(int status, i18n::Message message);
// New(403, "errors.api.permission_missing", "permission", code).
template <typename... Args>
errs::Error New(int status, std::string key, Args&&... pairs) {
  return New(status, i18n::M(std::move(key), std::forward<Args>(pairs)...));
}

// `err` answered as 500 `errors.api.internal` whatever its causes say (a re-plan that fails
// after the change is stored is the server's fault, not the caller's); ok stays ok.
errs::Error Internal(const errs::Error& err);

// The API error an arbitrary error is answered as, the one place a kind becomes a status: an
// API error unchanged, a routing error as `errors.api.http` {status, detail}, else by the
// chain's errs::Code with its decisive catalogue message (i18n::Decisive):
//   kNotFound → 404 `errors.api.not_found`, kForbidden → 403, kConflict → 409,
//   kInvalid → 422, kDataLoss → 422 (without a message `errors.api.secret_unreadable`),
//   kUnknown → 422 when the chain holds a catalogue message, anything else 500 `errors.api.internal`.
Error Resolve(const errs::Error& err);

// The status `err` is answered with (Resolve's).
int ErrorStatus(const errs::Error& err);

// Writes the two members `error` and `message` into an open object (special replies add
// their own third member after them).
void WriteBodyMembers(json::Writer& w, const i18n::Message& message);

// Sets status, Content-Type and the error body on the response.
void WriteErrorBody(Response& resp, int status, const i18n::Message& message);

// The central error handler: answers `err` on the context's response. Logs nothing.
void Handler(Context& c, const errs::Error& err);

}  // namespace vyr::api::apierr
