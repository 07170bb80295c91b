#pragma once
// One-way digests of secrets that only need verifying (recovery codes, API keys).

#include <string>
#include <string_view>

namespace vyr::core::services::identity {

// The 64 lower-case hexadecimal digits of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace vyr::core::services::identity
