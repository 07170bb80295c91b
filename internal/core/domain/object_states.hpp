#pragma once
// The closed vocabulary of managed-object states: the stored texts and the enum code decides on.
// A stored text turns into an ObjectState once, where a row is judged; an unknown text is
// refused there.

#include <string_view>

#include "internal/core/domain/topology.hpp"
#include "internal/errs/result.hpp"

namespace vyr::core::domain {

enum class ObjectState { Pending, Synced, Failed, Conflict, Drift };

struct ObjectStateRow {
  ObjectState state;
  std::string_view text;
};

inline constexpr ObjectStateRow kObjectStates[] = {
    {ObjectState::Pending, kStatePending},   {ObjectState::Synced, kStateSynced}, {ObjectState::Failed, kStateFailed},
    {ObjectState::Conflict, kStateConflict}, {ObjectState::Drift, kStateDrift},
};

constexpr std::string_view TextOf(ObjectState state) {
  for (const auto& row : kObjectStates)
    if (row.state == state) return row.text;
  return {};
}

// The state of a stored text; any other text fails with: unknown object state "<text>".
errs::Result<ObjectState> DecodeObjectState(std::string_view text);

}  // namespace vyr::core::domain
