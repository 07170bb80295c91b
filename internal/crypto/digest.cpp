#include "internal/crypto/digest.hpp"

#include <openssl/sha.h>

#include "internal/text/base64.hpp"

namespace vyr::crypto {

std::string Sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  return text::EncodeHex(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
}

}  // namespace vyr::crypto
