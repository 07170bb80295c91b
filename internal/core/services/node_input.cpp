/*
 * Checks an operator's input for a node, writes it into the node with sealed credentials, and
 * records how a connection test went. Endpoints are split by a small URL parser that serves two
 * ends: refusing unusable endpoints, and telling whether an edit moves the node to another origin,
 * in which case the stored password may not be reused. ApplyNodeInput puts the steps that can fail
 * before its own assignments, so a refused name, type, endpoint or site leaves the node as it was.
 */
#include "internal/core/services/node_input.hpp"

#include <algorithm>
#include <cctype>

#include "internal/core/services/node_access.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/drivers/factory.hpp"
#include "internal/i18n/error.hpp"
#include "internal/storage/database.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {

namespace repos = storage::repositories;

namespace {

// The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
// bytes above 0x7f.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// True when every "%" starts a two-digit escape and no byte is a control character or blank.
bool CleanURLText(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    // The bound is tested before the digits are read. In "a%2" the sign is at index 1 and 1 + 2
    // reaches the size 3, so the text is refused; "a%2F" passes.
    if (c == '%' && (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2]))) return false;
  }
  return true;
}

// Pieces keep the letter case of the input, so callers lower scheme and host before comparing. An
// IPv6 host is held without its brackets.
struct EndpointParts {
  std::string scheme;
  std::string host;
  std::string port;  // digits as written; empty when the URL names none
};

// The scheme, host and port of an absolute URL; nullopt when the text is no URL at all.
std::optional<EndpointParts> ParseEndpoint(std::string_view url) {
  if (!CleanURLText(url)) return std::nullopt;
  EndpointParts parts;
  std::size_t i = 0;
  // A scheme has to begin with a letter; otherwise the index stays 0 and the text counts as having
  // none.
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    while (i < url.size() &&
           (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
      ++i;
  }
  std::string_view rest = url;
  // With "host:80" this takes "host" as the scheme and leaves "80". No "//" follows, so the result
  // has an empty host and ValidateEndpoint refuses it as incomplete.
  if (i > 0 && i < url.size() && url[i] == ':') {
    parts.scheme = std::string(url.substr(0, i));
    rest = url.substr(i + 1);
  } else if (url.substr(0, url.find_first_of("/?#")).find(':') != std::string_view::npos) {
    // Without a scheme a colon in the first path segment makes the text unreadable.
    return std::nullopt;
  }
  if (!rest.starts_with("//")) return parts;  // no authority, so no host
  const std::string_view afterSlashes = rest.substr(2);
  std::string_view authority = afterSlashes.substr(0, afterSlashes.find_first_of("/?#"));
  // User information ends at the last "@". The authority was cut at the first "/", "?" or "#"
  // before, so an "@" in the path is not mistaken for it.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  if (authority.starts_with("[")) {
    // Colons inside brackets belong to the address: "[::1]:8443" gives host "::1" and port "8443".
    // Anything but a port after the bracket is refused.
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // An empty port passes, so "host:" reads the same as "host".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  parts.port = std::string(port);
  return parts;
}

// The port a client connects to: the one written (leading zeros dropped), else the scheme's.
std::string EffectivePort(const EndpointParts& parts, std::string_view scheme) {
  // Ports are compared as text, hence the zeros go: "0443" becomes "443". The size test keeps the
  // last digit, so "00" ends as "0".
  std::string_view port = parts.port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (!port.empty()) return std::string(port);
  return scheme == "https" ? "443" : "80";
}

// True when both endpoints reach the same scheme, host and port (letter case ignored); the
// path may differ. An endpoint that does not parse matches nothing.
bool SameOrigin(std::string_view a, std::string_view b) {
  // An https endpoint without a port matches the same host with ":443". Two identical texts that
  // do not parse still give false, which makes the caller ask for the password again.
  auto pa = ParseEndpoint(a), pb = ParseEndpoint(b);
  if (!pa || !pb) return false;
  const std::string schemeA = text::ToLower(pa->scheme), schemeB = text::ToLower(pb->scheme);
  return schemeA == schemeB && text::ToLower(pa->host) == text::ToLower(pb->host) &&
         EffectivePort(*pa, schemeA) == EffectivePort(*pb, schemeB);
}

// `endpointMoved`: the stored credentials belong to another scheme, host or port and must not
// follow the node there unless given again.
errs::Error ApplyCredentials(const crypto::Box& box, domain::NodeBase& node, const std::string& user,
                             const std::string& password, bool endpointMoved) {
  // A password may be left out only if one is stored and the node stays at its origin.
  if (password.empty() && (node.Credentials.empty() || endpointMoved)) {
    return Invalid("errors.node.password_required");
  }
  if (!password.empty()) {
    if (user.empty()) return Invalid("errors.node.user_required");
    return SealCredentials(box, node, {user, password});
  }
  // From here a stored password is reused. A blank or unchanged user keeps the sealed text as it
  // is; another user name is sealed anew with the old password.
  VYR_ASSIGN_OR_RETURN(auto stored, OpenCredentials(box, node.Credentials));
  if (user.empty() || user == stored.Username) {
    node.Username = stored.Username;
    return {};
  }
  return SealCredentials(box, node, {user, stored.Password});
}

std::string Join(const std::vector<std::string_view>& items, std::string_view sep) {
  std::string out;
  for (std::string_view s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

errs::Result<std::string> ValidateEndpoint(std::string_view endpoint) {
  std::string trimmed = text::TrimSpace(endpoint);
  // Trimming comes first, since the parser refuses blanks anywhere in the text.
  auto parts = ParseEndpoint(trimmed);
  if (!parts || parts->host.empty()) return Invalid("errors.node.endpoint_incomplete");
  const std::string scheme = text::ToLower(parts->scheme);
  if (scheme != "http" && scheme != "https") return Invalid("errors.node.endpoint_scheme");
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

void ShowUsername(const crypto::Box& box, domain::NodeBase& node) {
  auto c = OpenCredentials(box, node.Credentials);
  node.Username = c ? c->Username : std::string();
}

errs::Error ApplyNodeInput(domain::NodeBase& node, drivers::NodeClass nodeClass, repos::SiteRepository& sites,
                           const crypto::Box& box, const NodeInput& input) {
  const std::string name = text::TrimSpace(input.Name);
  // Counted in runes after trimming, so blanks around the name do not help it reach the minimum of
  // 2.
  const std::size_t length = text::RuneCount(name);
  if (length < 2 || length > 64) return Invalid("errors.common.name_length");
  const std::vector<std::string_view> types = drivers::TypeCodesOf(nodeClass);
  if (std::find(types.begin(), types.end(), input.Type) == types.end()) {
    return Invalid("errors.node.type_unknown", "type", input.Type, "allowed", Join(types, ", "));
  }
  VYR_ASSIGN_OR_RETURN(auto endpoint, ValidateEndpoint(input.EndpointURL));
  // Only a missing site is the operator's mistake; other repository errors are passed on
  // unchanged.
  if (auto site = sites.FindByID(input.SiteID); !site) {
    if (errs::Is(site.error(), storage::ErrNotFound())) return Invalid("errors.common.site_unknown");
    return site.error();
  }
  // Has to run while the node still holds its old endpoint. A node without credentials counts as
  // not moved, yet ApplyCredentials still demands a password for it.
  const bool endpointMoved = !node.Credentials.empty() && !SameOrigin(node.EndpointURL, endpoint);
  // The user name is trimmed, the password is not, as blanks can be part of it.
  VYR_TRY(ApplyCredentials(box, node, text::TrimSpace(input.Username), input.Password, endpointMoved));
  node.SiteID = input.SiteID;
  node.Name = name;
  node.Type = input.Type;
  node.EndpointURL = std::move(endpoint);
  node.TLSVerify = input.TLSVerify.value_or(true);
  return {};
}

void StateAfterProbe(domain::NodeBase& node, std::string_view version, const errs::Error& err, domain::Time now) {
  if (!err.ok()) {
    // A failed probe leaves LastSeen and ServiceVersion alone, so they still tell about the last
    // success.
    node.Status = domain::kStatusUnreachable;
    node.LastError = i18n::Store(err);
    return;
  }
  node.Status = domain::kStatusHealthy;
  node.LastSeen = now;
  node.LastError.clear();
  node.ServiceVersion = version;
}

}  // namespace vyr::core::services
