#pragma once
// Reading a JSON text whose top-level value is an array while it arrives, one element at a
// time: what is held is one element's text and tree, however long the array is. The result
// is the one Parse gives for the whole text (the same elements, the same first error), with
// the value cap applied to each element on its own.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errs/error.hpp"
#include "internal/errs/result.hpp"
#include "internal/json/limited.hpp"
#include "internal/json/reader.hpp"

namespace vyr::json {

struct ArrayStreamLimits {
  // Each element on its own (its values, and the kind is not checked).
  std::size_t maxElementValues = 0;
  std::size_t maxElementBytes = 0;
  // The whole text, and the elements in it.
  std::size_t maxBytes = 0;
  std::size_t maxElements = 0;
  // A top-level value that is no array is read whole, up to this many bytes.
  std::size_t maxOtherBytes = 0;
};

class ArrayStream {
 public:
  // Receives each element in order; an error it returns ends the stream with that error.
  using Element = std::function<errs::Error(Value&& element)>;

  ArrayStream(const ArrayStreamLimits& limits, Element each);

  // The next bytes of the text. After the first error every later call returns it again.
  errs::Error feed(std::string_view bytes);
  // The end of the text: an array must be complete. Gives an empty array for an array (its
  // elements went to the receiver), or the top-level value when it was something else.
  errs::Result<Value> finish();

  // No byte has arrived.
  bool empty() const { return total_ == 0; }
  // The error the stream ended with (syntax, a bound, or the receiver's), or none.
  const errs::Error& failure() const { return failure_; }

 private:
  enum class State { Start, Other, BeforeElement, AfterComma, InElement, AfterArray };

  errs::Error fail(errs::Error err);
  errs::Error fail(std::string text);
  // An element ended by `boundary` (',' or ']'); `text` is its text.
  errs::Error element(std::string_view text, char boundary);
  errs::Error elementSyntax(std::string_view text, char boundary);

  ArrayStreamLimits limits_;
  Element each_;
  State state_ = State::Start;
  std::size_t total_ = 0;
  std::size_t elements_ = 0;
  std::string buffer_;  // the element so far, or the whole text of another value
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  errs::Error failure_;
};

}  // namespace vyr::json
