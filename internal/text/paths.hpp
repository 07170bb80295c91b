#pragma once
// Slash-separated path helpers with the usual lexical rules.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vyr::text {

// Lexically shortest equivalent path: "." and ".." resolved, repeated "/" folded; "" → ".".
std::string CleanPath(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; all empty → "".
std::string JoinPath(std::initializer_list<std::string_view> parts);
// Everything before the last element, cleaned ("a/b" → "a", "b" → ".", "/b" → "/").
std::string DirPath(std::string_view p);
// The last element ("a/b/" → "b", "" → ".", "/" → "/").
std::string BasePath(std::string_view p);

}  // namespace vyr::text
