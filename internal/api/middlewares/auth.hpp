#pragma once
// Who is calling: `Authenticate` puts the user of a valid API key (X-API-Key) or bearer token
// into the request locals, and the guards refuse requests without a user or permission.
// A missing or refused credential never answers an error by itself: the request goes on
// anonymously and the route's guard decides.

#include <functional>
#include <optional>
#include <string_view>

#include "internal/api/router/routes.hpp"
#include "internal/core/domain/identity.hpp"
#include "internal/errs/result.hpp"

namespace vyr::api::middlewares {

// The request-local key under which the authenticated user is kept.
inline constexpr std::string_view kUserKey = "auth.user";

// The key's owner and the key itself, as API-key validation gives them.
struct KeyOwner {
  core::domain::User user;
  core::domain::APIKey key;
};
using TokenCheck = std::function<errs::Result<core::domain::User>(std::string_view token)>;
using KeyCheck = std::function<errs::Result<KeyOwner>(std::string_view key)>;

// False for exactly "GET", "HEAD" and "OPTIONS".
bool IsMutating(std::string_view method);

// Who sent the request: the owner of a valid API key, else (without a key) the user of a
// valid bearer token. A valid read-only key on a mutating method gives no user and says so.
struct Caller {
  std::optional<core::domain::User> user;
  bool readOnlyKeyRefused = false;
};
Caller Identify(const Request& req, const KeyCheck& checkKey, const TokenCheck& checkToken);

// A valid read-only key on a mutating method answers 403 `errors.api.key_read_only`.
Step Authenticate(KeyCheck checkKey, TokenCheck checkToken);
// 401 `errors.api.login_required` without a user.
Step RequireAuth();
// 401 without a user, 403 `errors.api.permission_missing` {permission} without the code.
Step RequirePermission(std::string code);

// The user in the request locals, or nullptr when there is none.
const core::domain::User* CurrentUser(const Context& c);

}  // namespace vyr::api::middlewares
