#pragma once
// The one secure random source. Components take a `RandomSource` so that tests can hand in
// a failing or fixed one; production code uses SecureRandom().

#include <cstddef>
#include <string>

#include "internal/errs/result.hpp"

namespace vyr::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Exactly n random bytes, or the source's failure.
  virtual errs::Result<std::string> Bytes(std::size_t n) const = 0;
};

// The operating system's cryptographically secure source (through OpenSSL); stateless and
// safe to use from every thread.
const RandomSource& SecureRandom();

// n bytes from SecureRandom().
errs::Result<std::string> RandomBytes(std::size_t n);

// n random bytes as unpadded base64url text (48 bytes → 64 characters). A failing source
// stops the process: nothing may go on with a predictable secret.
std::string RandomSecret(std::size_t n, const RandomSource& random = SecureRandom());

}  // namespace vyr::crypto
