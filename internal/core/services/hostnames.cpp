/*
 * Decides whether a text is a host name or an IP address, and turns IPv4 texts into dotted form.
 * The address functions share one parser that yields 16 bytes, with IPv4 in mapped form, so the
 * two validators differ in whether those bytes must or must not carry the mapped prefix. Host
 * names take another path: a lower-cased copy is cut at its dots and tested label by label.
 */
#include "internal/core/services/hostnames.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "internal/core/services/service_errors.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {

namespace {

constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool LabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$
bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!LabelChar(c)) return false;
  return true;
}

// The 16-byte form of an address text (IPv4 as IPv4-mapped), or nothing. Zones and
// prefixes are not addresses.
std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool HasIPv4Form(const std::array<unsigned char, 16>& ip) {
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

}  // namespace

bool IsHostname(std::string_view name) {
  std::string lower = text::ToLower(name);
  std::string_view s = lower;
  // Dropped before the length test, so 253 bytes plus a dot still pass; "a.." leaves "a.", whose
  // empty last label fails.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > kMaxNameBytes) return false;
  for (;;) {
    const std::size_t dot = s.find('.');
    if (!IsLabel(s.substr(0, dot))) return false;
    // Without a further dot, substr(0, npos) was the whole rest, so the last label has been tested
    // by now.
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

bool IsIPAddress(std::string_view text) { return ParseIP(text).has_value(); }

bool IsAddress(std::string_view text) { return IsIPAddress(text) || IsHostname(text); }

errs::Error ValidateIPv4(std::string_view text) {
  if (text.empty()) return {};
  auto ip = ParseIP(text);
  if (!ip || !HasIPv4Form(*ip)) return Invalid("errors.proxy_node.ipv4_invalid");
  return {};
}

std::string DottedIPv4(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip || !HasIPv4Form(*ip)) return std::string(text);
  char dotted[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, ip->data() + 12, dotted, sizeof dotted) == nullptr) return std::string(text);
  return dotted;
}

errs::Error ValidateIPv6(std::string_view text) {
  if (text.empty()) return {};
  auto ip = ParseIP(text);
  if (!ip || HasIPv4Form(*ip)) return Invalid("errors.proxy_node.ipv6_invalid");
  return {};
}

}  // namespace vyr::core::services
