#pragma once
// The host-name rule shared by hosts, aliases, targets and pool members, the address rule
// built on it, and the checks of the published IPv4 and IPv6 addresses of proxy nodes.

#include <string>
#include <string_view>

#include "internal/errs/error.hpp"

namespace vyr::core::services {

// Lower-cased, one trailing dot dropped, 1..253 bytes of dot-separated labels of 1..63
// characters a-z, 0-9 and "-" (not first or last). Answers only; changes nothing.
bool IsHostname(std::string_view name);

// True for an IPv4 or IPv6 address text.
bool IsIPAddress(std::string_view text);

// An IP address or a host name; callers refuse anything else with errors.common.address_invalid.
bool IsAddress(std::string_view text);

// Empty text passes; otherwise an address with an IPv4 form (dotted, or IPv4-mapped IPv6),
// else errors.proxy_node.ipv4_invalid. Not trimmed.
errs::Error ValidateIPv4(std::string_view text);
// The dotted form of an address that has an IPv4 form ("10.0.0.1" for "::ffff:10.0.0.1"):
// what is stored and published, since DNS servers take only dotted text for A records. Any
// other text is returned unchanged.
std::string DottedIPv4(std::string_view text);
// Empty text passes; otherwise an address without an IPv4 form, else
// errors.proxy_node.ipv6_invalid. Not trimmed.
errs::Error ValidateIPv6(std::string_view text);

}  // namespace vyr::core::services
