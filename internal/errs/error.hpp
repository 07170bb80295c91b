#pragma once
// Errors are values. An `Error` is a cheap shared handle to an immutable error value; the
// empty handle means "no error" and answers `ok()`, as a Result holding a value does. Values
// form a chain through their cause, and the chain is searched by identity (`Is`) and by type
// (`As`), the way callers tell failures apart.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vyr::errs {

class Error;

// What kind of fault an error is, the one thing the API needs to answer it; like
// absl::StatusCode a small closed set, set where the error is made and read with CodeOf.
enum class Code {
  kUnknown,    // nothing said: a catalogue message is refused input, anything else a fault
  kNotFound,   // no such record
  kInvalid,    // refused input
  kConflict,   // the record's state does not allow the request (two-factor already on)
  kForbidden,  // nobody may do this to the record (the built-in users)
  kDataLoss,   // stored data the running process cannot read (a secret under another key)
  kInternal,   // the server's own fault, whatever the causes in the chain say
};

// One link of an error chain. Subclasses carry structured data (a catalogue message, an HTTP
// status); `text()` is the whole text including the causes, as it is logged or stored.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string text() const = 0;
  // The next link of the chain, or nullptr.
  virtual const Error* cause() const { return nullptr; }
  // The kind of this link alone; kUnknown leaves it to the causes.
  virtual Code errorCode() const { return Code::kUnknown; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  // True on success. There is no conversion to bool: `if (err)` would read as the opposite
  // of `if (result)`, so both are spelled with ok().
  bool ok() const { return value_ == nullptr; }
  // The full text; empty for "no error".
  std::string text() const { return value_ ? value_->text() : std::string(); }
  const ErrorValue* value() const { return value_.get(); }
  // The cause of this link, or the empty error.
  Error unwrap() const;
  // Identity: the same error value (sentinels are compared this way).
  bool same(const Error& other) const { return value_ == other.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A plain error with a fixed text and no cause.
Error New(std::string text);
// The same of a known kind: New(Code::kNotFound, "not found").
Error New(Code code, std::string text);
// An error with the given full text whose cause is `cause` (the text usually embeds the
// cause's text, as "%w" does); `Is` and `As` look through it.
Error WithCause(std::string text, Error cause);
// "context: cause".
Error Wrap(std::string_view context, const Error& cause);

// fmt-formatted text with a cause: Errorf(cause, "open {}: {}", path, cause.text()).
template <typename... Args>
Error Errorf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return WithCause(fmt::format(f, std::forward<Args>(args)...), cause);
}
// fmt-formatted plain error.
template <typename... Args>
Error Newf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// `err` with its kind set to `code` and its text and chain unchanged; ok stays ok.
Error WithCode(Code code, const Error& err);

// The kind of `err`: the first link in its chain that names one, else kUnknown.
Code CodeOf(const Error& err);

// True when `target` is `err` or one of its causes (identity of the value).
bool Is(const Error& err, const Error& target);

// The first link of the chain whose value is a T, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; !e.ok(); e = e.unwrap()) {
    if (auto* v = dynamic_cast<const T*>(e.value())) return v;
  }
  return nullptr;
}

// Ends the process the way an unrecoverable programming fault must: "panic: <text>" on
// standard error and exit status 2, without running static destructors.
[[noreturn]] void Panic(std::string_view text);

}  // namespace vyr::errs
