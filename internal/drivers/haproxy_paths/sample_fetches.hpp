#pragma once
// The sample expressions a header value may hold ("%[fetch(args),converter(args)...]"): a
// fixed list of fetches and converters with the argument shapes HAProxy accepts, per rule
// direction. Anything else (env(), variables, unknown names, a request-only fetch in a
// response rule, malformed arguments) would either leak the node's state or make the whole
// configuration fail its check, so it is never written as an expression.

#include <string_view>

namespace vyr::drivers::haproxy_paths {

// True when `expression` (the text between "%[" and "]") may be written as a sample
// expression in a header rule of `direction` ("request"; any other text means response).
bool AllowedSampleExpression(std::string_view expression, std::string_view direction);

}  // namespace vyr::drivers::haproxy_paths
