#pragma once
// Decoding node answers under bounds that hold for every driver together.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "internal/errs/result.hpp"

namespace vyr::drivers::http {

// Values a decoded answer may hold (a large node's map or statistics list has well under a
// tenth of this), and how many answers are decoded at once over every client: a tree costs
// tens of times its text, so this bounds the memory of node answers in flight.
inline constexpr std::size_t kMaxAnswerValues = 262144;
inline constexpr std::ptrdiff_t kAnswerDecodesAtOnce = 4;
// The decoding of a node answer, under both bounds above.
errs::Result<nlohmann::json> DecodeAnswer(std::string_view body);

}  // namespace vyr::drivers::http
