#pragma once
// Reading JSON that others send (node answers, request bodies) under bounds.

#include <cstddef>
#include <string_view>

#include "internal/json/reader.hpp"

namespace vyr::json {

// Bounds for text that others send (node answers, request bodies): a parsed tree costs tens
// of times its text, so the number of values is capped while it is built, and a document of
// the wrong kind is refused before anything is built.
struct ParseLimits {
  enum class Top { Any, Object, ObjectOrNull, ObjectOrArray };
  std::size_t maxValues = 0;  // every scalar, array and object counts one; 0: no cap
  Top top = Top::Any;
};
// As Parse; beyond the cap "json: document has more than N values", a document of another
// kind "json: cannot unmarshal <kind> into <what the caller expects>".
errs::Result<Value> Parse(std::string_view text, const ParseLimits& limits);

}  // namespace vyr::json
