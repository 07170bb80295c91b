#pragma once
// Result<T>: either a value or an error. Operations that produce nothing return a plain
// `errs::Error` (empty on success) instead.

#include <cassert>
#include <utility>
#include <variant>

#include "internal/errs/error.hpp"

namespace vyr::errs {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT
    assert(!std::get<1>(v_).ok() && "Result built from an empty error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value: `for (auto& x : *repo->FindAll())` must not iterate a destroyed temporary.
  T value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }

  // The error; the empty error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vyr::errs

// Early return of the error of a Result or Error expression inside a function returning
// Error or Result<U>.
#define VYR_TRY(expr)                                                                            \
  do {                                                                                           \
    if (auto vyr_try_err_ = ::vyr::errs::ErrorOf(expr); !vyr_try_err_.ok()) return vyr_try_err_; \
  } while (0)

// `lhs = *expr` for a Result expression, else an early return of its error:
//   VYR_ASSIGN_OR_RETURN(auto host, repo.FindByID(id));
#define VYR_ASSIGN_OR_RETURN(lhs, expr) VYR_ASSIGN_OR_RETURN_IMPL_(VYR_ERRS_CONCAT_(vyr_result_, __LINE__), lhs, expr)
// `tmp` is a name and `lhs` may be a declaration (`auto host`): neither can take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VYR_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return tmp.error();               \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
#define VYR_ERRS_CONCAT_(a, b) VYR_ERRS_CONCAT_INNER_(a, b)
#define VYR_ERRS_CONCAT_INNER_(a, b) a##b

namespace vyr::errs {
inline Error ErrorOf(const Error& e) { return e; }
template <typename T>
Error ErrorOf(const Result<T>& r) {
  return r.error();
}
}  // namespace vyr::errs
