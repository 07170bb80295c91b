#pragma once
// Decoding node answers under bounds that hold for every driver together.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "internal/errs/result.hpp"

namespace vyr::drivers::http {

// Values a decoded answer may hold (a large node's map or statistics list has well under a
// tenth of this), and how many answers are decoded at once over every client: a tree costs
// tens of times its text, so this bounds the memory of node answers in flight.
inline constexpr std::size_t kMaxAnswerValues = 262144;
inline constexpr std::ptrdiff_t kAnswerDecodesAtOnce = 4;

// The decoding of a node answer under the value bound alone.
errs::Result<nlohmann::json> DecodeAnswer(std::string_view body);

// The answers decoded at once by the drivers that share it. Start-up owns the process's one
// and hands it to the driver factories, so the bound holds over every driver together.
class AnswerDecodes {
 public:
  explicit AnswerDecodes(std::ptrdiff_t atOnce = kAnswerDecodesAtOnce);
  AnswerDecodes(const AnswerDecodes&) = delete;
  AnswerDecodes& operator=(const AnswerDecodes&) = delete;

  // DecodeAnswer, once fewer than `atOnce` others are decoding.
  errs::Result<nlohmann::json> Decode(std::string_view body);
  // Takes a decode's place without waiting; false while all are taken. Release gives it back.
  bool TryTake();
  void Release();

 private:
  void take();

  std::mutex mu_;  // guards free_
  std::condition_variable freed_;
  std::ptrdiff_t free_;
};

// Under `decodes` when one is given, else under the value bound alone.
errs::Result<nlohmann::json> DecodeAnswer(std::string_view body, AnswerDecodes* decodes);

}  // namespace vyr::drivers::http
