#pragma once
// A peer's answer as text for errors that logs, API answers and database columns carry:
// without the credentials the peer was sent (it may echo them) and without control
// characters (they would forge log lines or terminal output).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::drivers::http {

// `truncate` of node_errors.hpp with every secret (of at least four characters) as "xxxxx"
// first; control characters (C0, DEL, C1) become blanks.
std::string TruncatedAnswer(std::string_view body, const std::vector<std::string>& secrets);

// A peer's short text (an error message) for users: control characters as blanks, trimmed,
// at most `max` bytes plus "…", valid UTF-8.
std::string Sanitised(std::string_view text, std::size_t max);

}  // namespace vyr::drivers::http
