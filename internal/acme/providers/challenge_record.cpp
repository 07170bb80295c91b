#include "internal/acme/providers/challenge_record.hpp"

#include "internal/acme/providers/zones.hpp"
#include "internal/crypto/digest.hpp"
#include "internal/text/base64.hpp"

namespace vyr::acme::providers {

ChallengeRecord ChallengeRecordFor(std::string_view domain, std::string_view keyAuthorization) {
  std::string name = NormalizeName(domain);
  // A wildcard is validated at the name of its base domain.
  if (name.starts_with("*.")) name.erase(0, 2);
  return {"_acme-challenge." + name, text::EncodeBase64(crypto::Sha256(keyAuthorization), text::Base64::RawURL)};
}

}  // namespace vyr::acme::providers
