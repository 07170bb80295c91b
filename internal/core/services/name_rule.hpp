#pragma once
// The rules of records with a unique name (trimmed, 2 to 64 code points, unique in their
// table) and the refusal to delete a record that others still reference.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errs/result.hpp"

namespace vyr::core::services {

// Answers whether a row other than `id` already has `name`.
using NameExists = std::function<errs::Result<bool>(std::string_view name, std::uint64_t id)>;

// The trimmed name, or errors.common.name_length.
errs::Result<std::string> TrimmedName(std::string_view given);
// A repository error unchanged, or `takenKey` {name} when a row other than `id` has `name`.
errs::Error CheckUnique(std::string_view name, std::uint64_t id, const NameExists& exists, std::string takenKey);
// Both in turn: the trimmed, unique name ("errors.pool.name_taken" as `takenKey`).
errs::Result<std::string> CheckName(std::string_view given, std::uint64_t id, const NameExists& exists,
                                    std::string takenKey);

// Empty when `count` is 0, else `inUseKey` {count} ("errors.pool.in_use").
errs::Error RefuseInUse(std::int64_t count, std::string inUseKey);

}  // namespace vyr::core::services
