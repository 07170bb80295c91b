#pragma once
// Base64 in the four variants: standard or URL alphabet, padded or raw (unpadded).

#include <optional>
#include <string>
#include <string_view>

namespace vyr::text {

enum class Base64 { Std, URL, RawStd, RawURL };

std::string EncodeBase64(std::string_view bytes, Base64 variant = Base64::Std);
// Strict: wrong alphabet, bad padding, stray characters or line breaks fail (nullopt).
std::optional<std::string> DecodeBase64(std::string_view text, Base64 variant = Base64::Std);

std::string EncodeHex(std::string_view bytes);

}  // namespace vyr::text
