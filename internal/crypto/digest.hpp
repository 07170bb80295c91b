#pragma once
// SHA-256 digests: the one-way form of secrets that only need verifying (recovery codes,
// API keys), certificate fingerprints, and the keyed digest that signs requests.

#include <memory>
#include <string>
#include <string_view>

namespace vyr::crypto {

// The 64 lower-case hexadecimal digits of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// The SHA-256 of bytes given in pieces, for data too large to hold at once.
class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;

  void add(std::string_view piece);
  // The 64 lower-case hexadecimal digits of all pieces so far; ends the digest.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The 32 raw bytes of the SHA-256 of `data`.
std::string Sha256(std::string_view data);

// The 32 raw bytes of HMAC-SHA256 of `data` under `key` (request signing).
std::string HmacSha256(std::string_view key, std::string_view data);

// Whether two secrets are equal, in a time that depends neither on where they differ nor on
// how long the matching part is (both are digested, the digests compared in constant time).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vyr::crypto
