#pragma once
// Release version texts and their order: "[v]MAJOR[.MINOR[.PATCH]][-PRE]".

#include <cstdint>
#include <string>
#include <string_view>

namespace vyr::version {

struct Parsed {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::string pre;  // empty: no pre-release
};

// Surrounding blanks and one leading "v" are ignored; missing parts count 0, parts after the
// third are ignored; a core part that is not a decimal number makes the whole text 0.0.0.
Parsed Parse(std::string_view v);

// -1, 0 or 1. Cores compare numerically; with equal cores a pre-release is lower than none,
// and two pre-releases compare as byte strings.
int Compare(std::string_view a, std::string_view b);

// No pre-release and not 0.0.0 ("dev" and "1.0.0-rc1" are no releases).
bool IsRelease(std::string_view v);

}  // namespace vyr::version
