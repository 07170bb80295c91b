/*
 * Produces signed request bodies. Both functions follow one path: write the protected header as
 * JSON, encode header and payload as base64url, sign the two joined by a dot, and let flattened()
 * assemble the result. They differ in the signer: SignJWS uses the account's private key,
 * ExternalAccountBinding an HMAC with the secret from the CA.
 */
#include "internal/acme/jws.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/json/writer.hpp"
#include "internal/text/base64.hpp"

namespace vyr::acme {
namespace {

std::string b64(std::string_view bytes) { return text::EncodeBase64(bytes, text::Base64::RawURL); }

// Header and payload arrive encoded, since that exact text was signed; only the signature is still
// raw bytes.
std::string flattened(std::string_view protectedB64, std::string_view payloadB64, std::string_view signature) {
  json::Writer w;
  w.beginObject()
      .member("protected", protectedB64)
      .member("payload", payloadB64)
      .member("signature", b64(signature))
      .endObject();
  return w.take();
}

}  // namespace

errs::Result<std::string> SignJWS(const PrivateKey& key, std::string_view url, std::string_view nonce,
                                  std::string_view kid, std::optional<std::string_view> payload) {
  json::Writer header;
  header.beginObject().member("alg", key.algorithm());
  if (kid.empty()) {
    header.key("jwk").raw(key.jwk());
  } else {
    header.member("kid", kid);
  }
  header.member("nonce", nonce).member("url", url).endObject();
  const std::string protectedB64 = b64(header.str());
  // A payload of "{}" becomes "e30", while a missing one stays empty, so the two remain distinct
  // to the CA.
  const std::string payloadB64 = payload ? b64(*payload) : std::string();
  auto signature = key.sign(protectedB64 + "." + payloadB64);
  VYR_TRY(signature);
  return flattened(protectedB64, payloadB64, *signature);
}

errs::Result<std::string> ExternalAccountBinding(std::string_view eabKid, std::string_view eabHMACKey,
                                                 std::string_view accountJWK, std::string_view url) {
  // CAs hand the key out as base64url; some pad it or use the standard alphabet.
  std::optional<std::string> hmacKey = text::DecodeBase64(eabHMACKey, text::Base64::RawURL);
  // Each decoding is tried only when the one before failed, so the first that accepts the text
  // decides the key.
  if (!hmacKey) hmacKey = text::DecodeBase64(eabHMACKey, text::Base64::URL);
  if (!hmacKey) hmacKey = text::DecodeBase64(eabHMACKey, text::Base64::Std);
  if (!hmacKey || hmacKey->empty()) return errs::New("external account binding: the HMAC key is not base64url");

  json::Writer header;
  header.beginObject().member("alg", "HS256").member("kid", eabKid).member("url", url).endObject();
  const std::string protectedB64 = b64(header.str());
  const std::string payloadB64 = b64(accountJWK);
  const std::string input = protectedB64 + "." + payloadB64;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), hmacKey->data(), static_cast<int>(hmacKey->size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLen) == nullptr) {
    return errs::New("external account binding: HMAC failed");
  }
  // `macLen` is 32 for SHA-256; the rest of the larger buffer must stay out of the signature.
  return flattened(protectedB64, payloadB64, std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

}  // namespace vyr::acme
