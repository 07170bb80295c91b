#pragma once
// The catalogue error: the one error value that carries a Message. Its kind tells the three
// uses apart: a failure (optionally with a cause), refused input, and an API answer with its
// HTTP status. Its text is the English translation; the API, the services and the stored
// columns use the message itself.

#include <string>
#include <string_view>
#include <utility>

#include "internal/errs/error.hpp"
#include "internal/i18n/message.hpp"

namespace vyr::i18n {

enum class ErrorKind {
  kFailure,  // a failure described by a catalogue message; the only kind with a cause
  kRefusal,  // refused input (the services' `ValidationError`)
  kAnswer,   // an answer of the API, with its HTTP status
};

class Error final : public errs::ErrorValue {
 public:
  explicit Error(Message message, errs::Error cause = {})
      : kind_(ErrorKind::kFailure), message_(std::move(message)), cause_(std::move(cause)) {}
  // A failure of a known kind (errors.user.protected is kForbidden).
  static Error Failure(errs::Code code, Message message) {
    Error e(std::move(message));
    e.code_ = code;
    return e;
  }
  static Error Refusal(Message message) { return Error(ErrorKind::kRefusal, 0, std::move(message)); }
  static Error Answer(int status, Message message) { return Error(ErrorKind::kAnswer, status, std::move(message)); }

  ErrorKind kind() const { return kind_; }
  // A refusal is refused input; a failure is what it was made as (kUnknown unless told).
  errs::Code errorCode() const override { return kind_ == ErrorKind::kRefusal ? errs::Code::kInvalid : code_; }
  // The HTTP status of an answer; 0 for the other kinds.
  int status() const { return status_; }
  const Message& message() const { return message_; }
  // The English translation of the message (the cause is not part of it).
  std::string text() const override { return message_.String(); }
  std::string String() const { return message_.String(); }
  const errs::Error* cause() const override { return cause_.ok() ? nullptr : &cause_; }

  std::string Encode() const { return message_.Encode(); }
  std::string In(std::string_view lang) const { return message_.In(lang); }

 private:
  Error(ErrorKind kind, int status, Message message) : kind_(kind), status_(status), message_(std::move(message)) {}

  ErrorKind kind_;
  errs::Code code_ = errs::Code::kUnknown;
  int status_ = 0;
  Message message_;
  errs::Error cause_;
};

// An error carrying the message and no cause.
errs::Error Err(Message message);
// The same of a known kind: Err(errs::Code::kConflict, M("errors.account.totp_active")).
errs::Error Err(errs::Code code, Message message);
// Err("errors.site.has_nodes", "count", 2): the message that M makes of the same arguments.
template <typename... Args>
errs::Error Err(std::string key, Args&&... pairs) {
  return Err(M(std::move(key), std::forward<Args>(pairs)...));
}
// An error carrying the message with `cause` as the next link of its chain.
errs::Error Wrap(Message message, errs::Error cause);

// The first catalogue error of `kind` in the chain of `err`, or nullptr.
const Error* Find(const errs::Error& err, ErrorKind kind);

// The catalogue error that decides how the chain of `err` is answered: its refusal, else its
// first failure, else its answer; nullptr when it holds none.
const Error* Decisive(const errs::Error& err);

// The first catalogue failure in the chain of `err`, or nullptr.
const Error* AsMessageError(const errs::Error& err);

// A parameter value for another message: the message of the catalogue failure in the chain,
// else the error's text (renewal events, clean-up results).
Value Detail(const errs::Error& err);

// The text to persist: the stored form of the catalogue failure in the chain, else the text.
std::string Store(const errs::Error& err);

}  // namespace vyr::i18n
