#pragma once
// The release identity, fixed when the program is built.

#include <string>
#include <string_view>

namespace vyr::version {

inline constexpr std::string_view kProduct = "VYR";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kBuild = "38";

// "0.2.0 (Build 38)"
inline std::string VersionWithBuild() { return std::string(kVersion) + " (Build " + std::string(kBuild) + ")"; }

}  // namespace vyr::version
