/*
 * Builds catalogue errors as shared constant objects and searches error chains for them. Detail
 * and Store consider only failures, so a refusal or an answer reaches them as its plain text.
 */
#include "internal/i18n/error.hpp"

#include <memory>

namespace vyr::i18n {

errs::Error Err(Message message) { return errs::Error(std::make_shared<const Error>(std::move(message))); }

errs::Error Err(errs::Code code, Message message) {
  return errs::Error(std::make_shared<const Error>(Error::Failure(code, std::move(message))));
}

errs::Error Wrap(Message message, errs::Error cause) {
  return errs::Error(std::make_shared<const Error>(std::move(message), std::move(cause)));
}

const Error* Find(const errs::Error& err, ErrorKind kind) {
  // Goes from the outermost link inwards. The returned pointer is borrowed from the chain, so err
  // must outlive its use.
  for (errs::Error e = err; !e.ok(); e = e.unwrap()) {
    const auto* m = dynamic_cast<const Error*>(e.value());
    if (m && m->kind() == kind) return m;
  }
  return nullptr;
}

const Error* Decisive(const errs::Error& err) {
  // Kind outranks position: a failure wrapped around a refusal still yields the refusal.
  for (ErrorKind kind : {ErrorKind::kRefusal, ErrorKind::kFailure, ErrorKind::kAnswer}) {
    if (const Error* m = Find(err, kind)) return m;
  }
  return nullptr;
}

const Error* AsMessageError(const errs::Error& err) { return Find(err, ErrorKind::kFailure); }

Value Detail(const errs::Error& err) {
  if (const Error* e = AsMessageError(err)) return Value(e->message());
  return Value(err.text());
}

std::string Store(const errs::Error& err) {
  if (const Error* e = AsMessageError(err)) return e->Encode();
  return err.text();
}

}  // namespace vyr::i18n
