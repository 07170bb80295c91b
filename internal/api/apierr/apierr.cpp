/*
 * Turns errors into HTTP answers: Resolve picks a status and a catalogue message, and Handler
 * writes both to the response through WriteErrorBody. Resolve tries the most specific source
 * first, an error that already is an API answer, then a routing error, then the code of the error
 * chain. ErrorStatus runs the same Resolve, so a status reported elsewhere agrees with the one
 * sent.
 */
#include "internal/api/apierr/apierr.hpp"

#include <memory>

#include "internal/json/writer.hpp"

namespace vyr::api::apierr {

errs::Error New(int status, i18n::Message message) {
  return errs::Error(std::make_shared<const Error>(Error::Answer(status, std::move(message))));
}

errs::Error Internal(const errs::Error& err) { return errs::WithCode(errs::Code::kInternal, err); }

Error Resolve(const errs::Error& err) {
  if (const auto* e = i18n::Find(err, i18n::ErrorKind::kAnswer)) return *e;
  if (const auto* h = errs::As<HTTPError>(err)) {
    return Error::Answer(h->status(), i18n::M("errors.api.http", "status", h->status(), "detail", h->text()));
  }
  const i18n::Error* decisive = i18n::Decisive(err);
  // A break leads to the closing 500: a kConflict without a decisive message has no text fit for
  // the client, so it ends as errors.api.internal instead of 409.
  switch (errs::CodeOf(err)) {
    case errs::Code::kNotFound: return Error::Answer(404, i18n::M("errors.api.not_found"));
    case errs::Code::kForbidden:
      if (decisive) return Error::Answer(403, decisive->message());
      break;
    case errs::Code::kConflict:
      if (decisive) return Error::Answer(409, decisive->message());
      break;
    case errs::Code::kDataLoss:
      // A stored secret the running master key does not open is the operator's to mend.
      return Error::Answer(422, decisive ? decisive->message() : i18n::M("errors.api.secret_unreadable"));
    case errs::Code::kInvalid:
    case errs::Code::kUnknown:
      if (decisive) return Error::Answer(422, decisive->message());
      break;
    case errs::Code::kInternal: break;
  }
  return Error::Answer(500, i18n::M("errors.api.internal"));
}

int ErrorStatus(const errs::Error& err) { return Resolve(err).status(); }

void WriteBodyMembers(json::Writer& w, const i18n::Message& message) {
  w.member("error", message.String());
  // Encode already yields JSON, so it goes in raw; as a normal member it would be quoted into a
  // string.
  w.key("message").raw(message.Encode());
}

void WriteErrorBody(Response& resp, int status, const i18n::Message& message) {
  json::Writer w;
  w.beginObject();
  WriteBodyMembers(w, message);
  w.endObject();
  resp.status = status;
  resp.set("Content-Type", "application/json");
  resp.body = w.take();
}

void Handler(Context& c, const errs::Error& err) {
  Error e = Resolve(err);
  WriteErrorBody(c.resp, e.status(), e.message());
}

}  // namespace vyr::api::apierr
