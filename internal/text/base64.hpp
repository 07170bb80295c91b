#pragma once
// Base64 in the four variants: standard or URL alphabet, padded or raw (unpadded).

#include <optional>
#include <string>
#include <string_view>

namespace vyr::text {

enum class Base64 { Std, URL, RawStd, RawURL };

std::string EncodeBase64(std::string_view bytes, Base64 variant = Base64::Std);
// Strict: a character outside the alphabet, blanks, missing or misplaced padding ("=" in the
// raw variants at all) and an incomplete last group fail (nullopt). '\r' and '\n' are skipped
// wherever they stand, and unused low bits of the last group are not checked, as the
// standard decoders of the peers that produce these texts do.
std::optional<std::string> DecodeBase64(std::string_view text, Base64 variant = Base64::Std);

std::string EncodeHex(std::string_view bytes);

}  // namespace vyr::text
