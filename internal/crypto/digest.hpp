#pragma once
// SHA-256 digests: the one-way form of secrets that only need verifying (recovery codes,
// API keys) and certificate fingerprints.

#include <string>
#include <string_view>

namespace vyr::crypto {

// The 64 lower-case hexadecimal digits of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace vyr::crypto
