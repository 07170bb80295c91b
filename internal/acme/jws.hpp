#pragma once
// JSON Web Signatures in the flattened JSON form ACME requests carry (RFC 8555 section 6.2),
// and the external account binding: an HS256 JWS over the account key (section 7.3.4).

#include <optional>
#include <string>
#include <string_view>

#include "internal/acme/keys.hpp"
#include "internal/errs/result.hpp"

namespace vyr::acme {

// Signs `payload` for `url` with the account key. With an empty `kid` the protected header
// carries the public key ("jwk", for newAccount), otherwise the account URL ("kid").
// A missing payload is the empty payload of a POST-as-GET request.
errs::Result<std::string> SignJWS(const PrivateKey& key, std::string_view url, std::string_view nonce,
                                  std::string_view kid, std::optional<std::string_view> payload);

// The `externalAccountBinding` member of a newAccount request: a JWS with the CA-issued key
// id over the account's JWK, keyed with the HMAC key as the CA gave it (base64url text).
errs::Result<std::string> ExternalAccountBinding(std::string_view eabKid, std::string_view eabHMACKey,
                                                 std::string_view accountJWK, std::string_view url);

}  // namespace vyr::acme
