#pragma once
// The caller's view of a user (`userProfile`): names, display name, role names, the codes of
// all permissions of those roles (each once, in the order first met; null when none), the
// two-factor flag and the language.

#include <string>

#include "internal/core/domain/identity.hpp"

namespace vyr::json {
class Writer;
}

namespace vyr::api::controllers {

void WriteProfile(json::Writer& w, const core::domain::User& user);
std::string ProfileJSON(const core::domain::User& user);

}  // namespace vyr::api::controllers
