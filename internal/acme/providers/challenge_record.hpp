#pragma once
// The TXT record a DNS-01 challenge asks for: its name and value for a domain and the key
// authorisation of the challenge.

#include <string>
#include <string_view>

namespace vyr::acme::providers {

struct ChallengeRecord {
  std::string fqdn;   // "_acme-challenge.<domain>", without "*." and without a trailing dot
  std::string value;  // unpadded base64url of the SHA-256 of the key authorisation
};

ChallengeRecord ChallengeRecordFor(std::string_view domain, std::string_view keyAuthorization);

}  // namespace vyr::acme::providers
