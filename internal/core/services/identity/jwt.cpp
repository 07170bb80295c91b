/*
 * Signs and verifies compact HS256 tokens. Signing writes the claims as JSON, encodes header and
 * payload, and appends the MAC of that encoded text. Verifying goes the other way in a strict
 * order: split, check the algorithm, check the signature, and only then decode the payload and
 * compare its times with the caller's clock. The helpers tell an absent claim from one of the
 * wrong type, and the latter makes the token malformed.
 */
#include "internal/core/services/identity/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cmath>
#include <optional>
#include <vector>

#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/base64.hpp"

namespace vyr::core::services::identity {
namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string B64(std::string_view bytes) { return text::EncodeBase64(bytes, text::Base64::RawURL); }

// Returns the raw 32 bytes of the MAC, not hexadecimal; callers encode or compare them as they
// are.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

errs::Error Malformed(std::string_view why) { return errs::New("token is malformed: " + std::string(why)); }

// A NumericDate member: absent, or a JSON number of seconds (fractions allowed).
errs::Result<std::optional<double>> NumericDate(const json::Value& claims, std::string_view name) {
  // Absence is reported as an empty optional rather than an error, because the caller decides
  // which dates are required.
  const json::Value* v = json::Find(claims, name);
  if (v == nullptr) return std::optional<double>();
  if (!v->is_number()) return Malformed("claim " + std::string(name) + " is not a number");
  const double d = v->get<double>();
  if (!std::isfinite(d)) return Malformed("claim " + std::string(name) + " is not a number");
  return std::optional<double>(d);
}

// An absent claim leaves `out` as it was, so the field of a fresh Claims stays empty.
errs::Error TextClaim(const json::Value& claims, std::string_view name, std::string& out) {
  const json::Value* v = json::Find(claims, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return Malformed("claim " + std::string(name) + " is not a string");
  out = v->get<std::string>();
  return {};
}

// Whole seconds, clamped so that absurd claims cannot overflow.
std::int64_t WholeSeconds(double d) {
  // Converting a double outside the int64 range is undefined behaviour, so the limits sit just
  // inside it (the maximum is about 9.223e18). Other values round down: 2000.9 gives 2000 and -1.5
  // gives -2.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(std::floor(d));
}

}  // namespace

errs::Result<std::string> SignHS256(const Claims& claims, std::string_view key) {
  if (key.empty()) return errs::New("sign token: the token key is empty");
  json::Writer w;
  w.beginObject()
      .member("username", claims.Username)
      .member("iss", claims.Issuer)
      .member("sub", claims.Subject)
      .member("exp", claims.ExpiresAt)
      .member("iat", claims.IssuedAt)
      .endObject();
  std::string token = B64(kHeader) + "." + B64(w.str());
  // The MAC covers the encoded header, the dot and the encoded payload, so it must be taken before
  // the second dot is appended.
  const std::string mac = Hmac(key, token);
  token += ".";
  token += B64(mac);
  return token;
}

errs::Result<Claims> VerifyHS256(std::string_view token, std::string_view key, Time now) {
  if (key.empty()) return errs::New("verify token: the token key is empty");
  const std::size_t dot1 = token.find('.');
  // When there is no first dot, npos is passed on; npos + 1 would wrap to 0 and restart the search
  // at the beginning.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  // Exactly two dots are required. "a.b." gets past this test with an empty signature part, which
  // can never match the length of the MAC below.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Malformed("token contains an invalid number of segments");
  }
  const std::string_view headerPart = token.substr(0, dot1);
  const std::string_view payloadPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signaturePart = token.substr(dot2 + 1);

  const auto headerText = text::DecodeBase64(headerPart, text::Base64::RawURL);
  if (!headerText) return Malformed("could not base64 decode header");
  auto header = json::Parse(*headerText);
  if (!header.ok() || !header->is_object()) return Malformed("could not JSON decode header");
  // The header is matched exactly, and the algorithm is fixed before any key is used.
  const auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string()) return errs::New("unexpected signing method: <nil>");
  if (alg->get<std::string>() != "HS256") return errs::New("unexpected signing method: " + alg->get<std::string>());

  const auto signature = text::DecodeBase64(signaturePart, text::Base64::RawURL);
  if (!signature) return Malformed("could not base64 decode signature");
  // Computed over the received text itself, not over a re-encoding, so differences in spacing or
  // member order made by another signer do not matter.
  const std::string expected = Hmac(key, token.substr(0, dot2));
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its running time does not depend on where they differ.
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return errs::New("token signature is invalid: signature is invalid");
  }

  // The claims are parsed only now, after the signature has shown that a holder of the key wrote
  // them.
  const auto payloadText = text::DecodeBase64(payloadPart, text::Base64::RawURL);
  if (!payloadText) return Malformed("could not base64 decode claim");
  auto payload = json::Parse(*payloadText);
  if (!payload.ok() || !payload->is_object()) return Malformed("could not JSON decode claim");

  Claims claims;
  VYR_TRY(TextClaim(*payload, "username", claims.Username));
  VYR_TRY(TextClaim(*payload, "iss", claims.Issuer));
  VYR_TRY(TextClaim(*payload, "sub", claims.Subject));
  auto exp = NumericDate(*payload, "exp");
  VYR_TRY(exp);
  auto nbf = NumericDate(*payload, "nbf");
  VYR_TRY(nbf);
  auto iat = NumericDate(*payload, "iat");
  VYR_TRY(iat);

  const double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (!exp->has_value()) return errs::New("token has invalid claims: token has no expiry");
  // Expiry is exclusive: with exp 2000 the token holds at 1999 and is refused at 2000. The
  // comparison uses the unrounded claim, so exp 2000.5 still holds at 2000.2, although ExpiresAt
  // then says 2000.
  if (nowSeconds >= **exp) return errs::New("token has invalid claims: token is expired");
  if (nbf->has_value() && nowSeconds < **nbf) return errs::New("token has invalid claims: token is not valid yet");
  claims.ExpiresAt = WholeSeconds(**exp);
  // Without iat the field keeps its default of 0.
  if (iat->has_value()) claims.IssuedAt = WholeSeconds(**iat);
  return claims;
}

}  // namespace vyr::core::services::identity
