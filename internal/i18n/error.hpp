#pragma once
// The catalogue error: a failure that carries a Message and an optional cause. Its text is the
// English translation; the API, the services and the stored columns use the message itself.

#include <string>
#include <string_view>
#include <utility>

#include "internal/errs/error.hpp"
#include "internal/i18n/message.hpp"

namespace vyr::i18n {

class Error final : public errs::ErrorValue {
 public:
  explicit Error(Message message, errs::Error cause = {})
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const Message& message() const { return message_; }
  // The English translation of the message (the cause is not part of it).
  std::string text() const override { return message_.String(); }
  const errs::Error* cause() const override { return cause_.ok() ? nullptr : &cause_; }

  std::string Encode() const { return message_.Encode(); }
  std::string In(std::string_view lang) const { return message_.In(lang); }

 private:
  Message message_;
  errs::Error cause_;
};

// An error carrying the message and no cause.
errs::Error Err(Message message);
// Err("errors.site.has_nodes", "count", 2): the message that M makes of the same arguments.
template <typename... Args>
errs::Error Err(std::string key, Args&&... pairs) {
  return Err(M(std::move(key), std::forward<Args>(pairs)...));
}
// An error carrying the message with `cause` as the next link of its chain.
errs::Error Wrap(Message message, errs::Error cause);

// The first catalogue error in the chain of `err`, or nullptr.
const Error* AsMessageError(const errs::Error& err);

// A parameter value for another message: the message of the catalogue error in the chain,
// else the error's text (renewal events, clean-up results).
Value Detail(const errs::Error& err);

// The text to persist: the stored form of the catalogue error in the chain, else the text.
std::string Store(const errs::Error& err);

}  // namespace vyr::i18n
