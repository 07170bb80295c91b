/*
 * Splits the text of a top-level array into elements by following just strings and bracket depth,
 * and leaves the grammar of each element to Parse. feed runs a state machine whose state, depth
 * and string flags outlive the call, so a piece may end anywhere, even between a backslash and the
 * character it escapes. A finished element goes through element() to the receiver, and finish()
 * decides what the end of the text means in the state reached. Errors pass through fail(), which
 * keeps the first one for later calls.
 */
#include "internal/json/array_stream.hpp"

#include <utility>

#include "internal/json/scan.hpp"

namespace vyr::json {
namespace {

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An element read on its own names the text after it as after the top level; inside the
// array it comes after an element.
std::string InArray(std::string text) {
  constexpr std::string_view topLevel = "after top-level value";
  // Just the tail is swapped, so the character named in the message stays. For "[1 2]" the element
  // text is "1 2", and its error then ends in "after array element".
  if (text.starts_with("invalid character ") && text.ends_with(topLevel)) {
    text.replace(text.size() - topLevel.size(), topLevel.size(), "after array element");
  }
  return text;
}

}  // namespace

ArrayStream::ArrayStream(const ArrayStreamLimits& limits, Element each) : limits_(limits), each_(std::move(each)) {}

errs::Error ArrayStream::fail(errs::Error err) {
  failure_ = std::move(err);
  return failure_;
}

errs::Error ArrayStream::fail(std::string text) { return fail(errs::New(std::move(text))); }

errs::Error ArrayStream::elementSyntax(std::string_view text, char boundary) {
  auto parsed = Parse(text);
  // Text that parses alone can still be an error here: for "[1" the buffer holds "1", which is
  // complete, but the array is not, so the message is the end of input.
  std::string message = parsed ? std::string(kEndOfInput) : parsed.error().text();
  // An element cut short by its boundary: the error is about that character, as in the whole text.
  if (message == kEndOfInput && boundary != '\0') {
    // For "[tru]" the text "tru" alone just ends too early. Parsing "tru]" gives the error about
    // the bracket, which is what the whole text gives.
    std::string more(text);
    more.push_back(boundary);
    if (auto again = Parse(more); !again) message = again.error().text();
  }
  return fail(InArray(std::move(message)));
}

errs::Error ArrayStream::element(std::string_view text, char boundary) {
  auto parsed = Parse(text, ParseLimits{limits_.maxElementValues, ParseLimits::Top::Any});
  if (!parsed) {
    // The value cap speaks for itself; a syntax error is named as in the whole text.
    if (parsed.error().text().starts_with("json: document has more than")) return fail(parsed.error());
    return elementSyntax(text, boundary);
  }
  // Zero means no bound, and then nothing is counted. With a bound of 2, the third element is
  // parsed but fails here before the receiver sees it.
  if (limits_.maxElements > 0 && ++elements_ > limits_.maxElements) {
    return fail("json: list has more than " + std::to_string(limits_.maxElements) + " elements");
  }
  if (auto err = each_(std::move(parsed).value()); !err.ok()) return fail(std::move(err));
  return {};
}

errs::Error ArrayStream::feed(std::string_view bytes) {
  if (!failure_.ok()) return failure_;
  // The piece that crosses the bound is refused whole, so elements inside it are not delivered
  // even if they end before the bound.
  total_ += bytes.size();
  if (limits_.maxBytes > 0 && total_ > limits_.maxBytes) {
    return fail("json: text longer than " + std::to_string(limits_.maxBytes) + " bytes");
  }
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Where the current element begins in `bytes`; what came before is in buffer_.
  std::size_t from = 0;
  while (i < n) {
    switch (state_) {
      case State::Start:
        while (i < n && IsSpace(bytes[i])) ++i;
        if (i == n) break;
        if (bytes[i] == '[') {
          ++i;
          state_ = State::BeforeElement;
        } else {
          // The character is not consumed; the next turn of the loop stores it as the first byte
          // of the other value.
          state_ = State::Other;
        }
        break;
      case State::Other:
        if (limits_.maxOtherBytes > 0 && buffer_.size() + (n - i) > limits_.maxOtherBytes) {
          return fail("json: text longer than " + std::to_string(limits_.maxOtherBytes) + " bytes");
        }
        buffer_.append(bytes.substr(i));
        return {};
      case State::BeforeElement:
      case State::AfterComma: {
        while (i < n && IsSpace(bytes[i])) ++i;
        if (i == n) break;
        const char c = bytes[i];
        // A closing bracket is accepted just before the first element: "[]" is complete, while
        // "[1,]" fails below.
        if (c == ']' && state_ == State::BeforeElement) {
          ++i;
          state_ = State::AfterArray;
          break;
        }
        if (c == ']' || c == ',') return fail(detail::InvalidCharacter(c, "looking for beginning of value"));
        state_ = State::InElement;
        // The first character is left for InElement to scan, so that an opening quote or bracket
        // is counted.
        depth_ = 0;
        inString_ = escaped_ = false;
        from = i;
        break;
      }
      case State::InElement: {
        char boundary = '\0';
        for (; i < n; ++i) {
          const char c = bytes[i];
          if (inString_) {
            // Inside a string, brackets and commas are plain text. The flag lasts for one
            // character, so an escaped quote does not end the string.
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') inString_ = false;
            continue;
          }
          if (c == '"') {
            inString_ = true;
          } else if (c == '{' || c == '[') {
            // The array itself is one level of the whole text's nesting.
            if (++depth_ >= detail::kMaxDepth) return fail("exceeded max depth");
          } else if (c == '}' || c == ']') {
            // Both kinds of bracket share one counter, so a wrong pair such as "[1}" still ends at
            // the next comma and Parse names the fault. A stray '}' at depth 0 stays in the
            // element's text for the same reason.
            if (depth_ > 0) --depth_;
            else if (c == ']') boundary = c;
          } else if (c == ',' && depth_ == 0) {
            boundary = c;
          }
          if (boundary != '\0') break;
        }
        const std::string_view piece = bytes.substr(from, i - from);
        // Checked before anything is appended, so buffer_ never grows past the bound.
        if (limits_.maxElementBytes > 0 && buffer_.size() + piece.size() > limits_.maxElementBytes) {
          return fail("json: array element longer than " + std::to_string(limits_.maxElementBytes) + " bytes");
        }
        if (boundary == '\0') {
          buffer_.append(piece);
          break;
        }
        errs::Error err;
        if (buffer_.empty()) {
          // The whole element arrived in this piece: read it where it is.
          err = element(piece, boundary);
        } else {
          buffer_.append(piece);
          err = element(buffer_, boundary);
          // Cleared only after element() returns, because its text is a view of buffer_. An empty
          // buffer_ also tells the next element that nothing of it came earlier.
          buffer_.clear();
        }
        if (!err.ok()) return err;
        ++i;
        state_ = boundary == ',' ? State::AfterComma : State::AfterArray;
        break;
      }
      case State::AfterArray:
        while (i < n && IsSpace(bytes[i])) ++i;
        if (i < n) return fail(detail::InvalidCharacter(bytes[i], "after top-level value"));
        break;
    }
  }
  return {};
}

errs::Result<Value> ArrayStream::finish() {
  if (!failure_.ok()) return failure_;
  switch (state_) {
    case State::Start:
    case State::BeforeElement:
    case State::AfterComma: return fail(std::string(kEndOfInput));
    case State::InElement: return elementSyntax(buffer_, '\0');
    case State::Other: {
      // maxElementValues caps this value too. The buffer is emptied afterwards, so finish() is
      // meant to be called once.
      auto parsed = Parse(buffer_, ParseLimits{limits_.maxElementValues, ParseLimits::Top::Any});
      buffer_.clear();
      if (!parsed) return fail(parsed.error());
      return parsed;
    }
    case State::AfterArray: break;
  }
  return Value::array();
}

}  // namespace vyr::json
