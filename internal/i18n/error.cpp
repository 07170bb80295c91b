#include "internal/i18n/error.hpp"

#include <memory>

namespace vyr::i18n {

errs::Error Err(Message message) {
  return errs::Error(std::make_shared<const Error>(std::move(message)));
}

errs::Error Wrap(Message message, errs::Error cause) {
  return errs::Error(std::make_shared<const Error>(std::move(message), std::move(cause)));
}

const Error* AsMessageError(const errs::Error& err) { return errs::As<Error>(err); }

Value Detail(const errs::Error& err) {
  if (const Error* e = AsMessageError(err)) return Value(e->message());
  return Value(err.text());
}

std::string Store(const errs::Error& err) {
  if (const Error* e = AsMessageError(err)) return e->Encode();
  return err.text();
}

}  // namespace vyr::i18n
