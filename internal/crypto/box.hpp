#pragma once
// The secret box: seals and opens every secret kept in the database with AES-256-GCM under
// the 32-byte master key. A sealed text is standard base64 of nonce(12) ‖ ciphertext ‖ tag(16).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/crypto/random.hpp"
#include "internal/errs/result.hpp"

namespace vyr::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Immutable after construction; Seal and Open may run concurrently from any thread.
class Box {
 public:
  Box(const Box&) = default;
  Box& operator=(const Box&) = default;
  // A move copies the key, as a copy does; it is declared so that handing a box on says so.
  Box(Box&&) = default;
  Box& operator=(Box&&) = default;
  ~Box();

  // Fails only when the random source fails (its error unchanged).
  errs::Result<std::string> Seal(std::string_view plain) const;
  errs::Result<std::string> Open(std::string_view sealed) const;

 private:
  friend errs::Result<Box> NewBox(std::string_view key, const RandomSource& random);
  Box(std::string_view key, const RandomSource& random);

  std::array<unsigned char, kKeySize> key_{};
  const RandomSource* random_;
};

// `random` must outlive the box; a key that is not 32 bytes is refused.
errs::Result<Box> NewBox(std::string_view key, const RandomSource& random = SecureRandom());

// The sentinel found with errs::Is in every failed Open of a well-formed sealed text (wrong
// master key or altered text); errs::Code::kDataLoss.
const errs::Error& ErrCannotDecrypt();

// "master key must be 32 bytes, has %d"
errs::Error KeySizeError(std::size_t size);

}  // namespace vyr::crypto
