#pragma once
// The double-quoted, escaped form used in messages and log values: `"` + escapes + `"`.
// \a \b \f \n \r \t \v \\ \" as such, \xNN for other control bytes, DEL and invalid UTF-8,
// \uNNNN / \UNNNNNNNN for runes that are not printable; printable non-ASCII stays raw.

#include <string>
#include <string_view>

namespace vyr::text {

std::string Quote(std::string_view s);

}  // namespace vyr::text
