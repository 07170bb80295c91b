#include "internal/core/services/path_rules.hpp"

#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/core/services/service_errors.hpp"
#include "internal/drivers/haproxy_paths/quoting.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {
namespace {

namespace quoting = drivers::haproxy_paths;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool HasAnyOf(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != text.npos; }

bool IsASCII(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// "%XX" escapes must be complete; in a host only escapes of non-ASCII bytes and "%25" are
// allowed, and only the characters a URL may carry in its host part.
bool ValidEscapes(std::string_view s, bool host) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      if (host && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    if (!host || static_cast<unsigned char>(c) >= 0x80 || IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "" or ":" followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1))
    if (!IsDigit(c)) return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
  }
  return ValidEscapes(s, false);
}

// The host part (with port) of an absolute URL under RFC 3986's authority rules with a strict
// host character set; nothing when the text does not parse or has no authority.
std::optional<std::string> URLHost(std::string_view raw, std::string& scheme) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != rest.npos) {
    if (!ValidEscapes(rest.substr(hash + 1), false)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  std::size_t i = 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if ((IsDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    break;
  }
  if (i == 0 || i >= rest.size() || rest[i] != ':') return std::nullopt;
  scheme = text::ToLower(rest.substr(0, i));
  rest = rest.substr(i + 1);
  if (auto q = rest.find('?'); q != rest.npos) rest = rest.substr(0, q);
  if (!rest.starts_with("//")) return std::nullopt;
  rest = rest.substr(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == rest.npos ? std::string_view() : rest.substr(slash);
  if (!ValidEscapes(path, false)) return std::nullopt;
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != authority.npos) {
    if (!ValidUserinfo(authority.substr(0, at))) return std::nullopt;
    host = authority.substr(at + 1);
  }
  if (host.starts_with("[")) {
    const auto close = host.rfind(']');
    if (close == host.npos || !ValidOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (auto colon = host.rfind(':'); colon != host.npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  if (!ValidEscapes(host, true)) return std::nullopt;
  return std::string(host);
}

// The node compiles path regexes with PCRE2 in byte mode, which refuses code points above
// 0xFF ("\x{100}") that RE2 reads as UTF-8; the rest of the RE2 syntax PCRE2 reads alike.
bool NodeCompiles(std::string_view pattern) {
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    if (pattern[i + 1] == 'x' && i + 2 < pattern.size() && pattern[i + 2] == '{') {
      const auto close = pattern.find('}', i + 3);
      const std::string_view digits = pattern.substr(i + 3, close == pattern.npos ? pattern.npos : close - i - 3);
      const auto first = digits.find_first_not_of('0');
      if (first != digits.npos && (digits.size() - first > 2)) return false;
    }
    ++i;  // the escaped character is never the start of another escape
  }
  return true;
}

// Whether a pattern repeats, without bound, something that itself holds a repetition
// without bound ("(a+)+", "(?:x|y*)*", "(a*){2,}"): the node's backtracking matcher can take
// exponential time over such a pattern on every request. The pattern has compiled already.
bool NestsUnboundedRepeats(std::string_view p) {
  // Per open group: whether anything inside it repeats without bound.
  std::vector<bool> open{false};
  bool lastGroupUnbounded = false;  // the atom just read is a group holding such a repeat
  bool lastIsAtom = false;
  std::size_t i = 0;
  // An unbounded repetition at i ("*", "+", "{n,}"); `end` is where it ends. A bounded one
  // ("?", "{n}", "{n,m}") gives false with `end` past it too.
  auto repeat = [&](std::size_t at, std::size_t& end, bool& unbounded) {
    if (at >= p.size()) return false;
    if (p[at] == '*' || p[at] == '+' || p[at] == '?') {
      unbounded = p[at] != '?';
      end = at + 1;
    } else if (p[at] == '{') {
      std::size_t j = at + 1, digits = 0;
      while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j, ++digits;
      if (digits == 0 || j >= p.size()) return false;
      unbounded = false;
      if (p[j] == ',') {
        ++j;
        std::size_t max = 0;
        while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j, ++max;
        unbounded = max == 0;
      }
      if (j >= p.size() || p[j] != '}') return false;  // a literal "{"
      end = j + 1;
    } else {
      return false;
    }
    if (end < p.size() && p[end] == '?') ++end;  // non-greedy
    return true;
  };
  while (i < p.size()) {
    const char c = p[i];
    std::size_t end = 0;
    bool unbounded = false;
    if (lastIsAtom && repeat(i, end, unbounded)) {
      if (unbounded && lastGroupUnbounded) return true;
      if (unbounded) open.back() = true;
      lastIsAtom = lastGroupUnbounded = false;
      i = end;
      continue;
    }
    lastGroupUnbounded = false;
    lastIsAtom = true;
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {  // literal text up to \E
        const auto stop = p.find("\\E", i + 2);
        i = stop == p.npos ? p.size() : stop + 2;
        continue;
      }
      i += 2;
      if (i < p.size() && p[i] == '{' && (p[i - 1] == 'x' || p[i - 1] == 'p' || p[i - 1] == 'P')) {
        const auto close = p.find('}', i);
        i = close == p.npos ? p.size() : close + 1;
      }
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is literal
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') j += 2;
        else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          const auto close = p.find(":]", j + 2);
          j = close == p.npos ? j + 1 : close + 2;
        } else {
          ++j;
        }
      }
      i = j + 1;
      continue;
    }
    if (c == '(') {
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '?' && j + 1 < p.size() && p[j + 1] != 'P') {
        // Flags alone, "(?i)", set them and open nothing; "(?i:" opens a group.
        std::size_t k = j + 1;
        while (k < p.size() && p[k] != ')' && p[k] != ':') ++k;
        if (k < p.size() && p[k] == ')') {
          lastIsAtom = false;
          i = k + 1;
          continue;
        }
      }
      open.push_back(false);
      lastIsAtom = false;
      ++i;
      continue;
    }
    if (c == ')' && open.size() > 1) {
      const bool inner = open.back();
      open.pop_back();
      if (inner) open.back() = true;
      lastGroupUnbounded = inner;
      ++i;
      continue;
    }
    if (c == '|' || c == '^' || c == '$') lastIsAtom = false;
    ++i;
  }
  return false;
}

}  // namespace

bool KeptLiteral(std::string_view text) { return quoting::UnquoteWord(quoting::Word(text)) == text; }

errs::Result<std::vector<domain::PathRule>> ValidatedPathRules(const std::vector<domain::PathRule>& rules,
                                                               storage::repositories::IPGroupRepository& groups) {
  if (rules.size() > kMaxPathRules) return Invalid("errors.path.too_many", "max", kMaxPathRules);
  std::vector<domain::PathRule> kept;
  for (const auto& given : rules) {
    domain::PathRule rule = given;
    rule.Path = text::TrimSpace(given.Path);
    if (rule.Path.empty()) continue;
    VYR_TRY(ValidPathPattern(rule.Match, rule.Path));
    VYR_TRY(ValidPathAction(rule, groups));
    kept.push_back(std::move(rule));
  }
  return kept;
}

errs::Error ValidPathPattern(std::string_view match, std::string_view path) {
  // The node matches the raw request path, where clients send non-ASCII percent-encoded: a
  // rule holding such text would never match, and a deny would let everything through.
  if (HasAnyOf(path, " \t\r\n\"'#") || !KeptLiteral(path) || !IsASCII(path)) {
    return Invalid("errors.path.chars", "path", path);
  }
  if (match == "exact" || match == "prefix") {
    if (!path.starts_with("/")) return Invalid("errors.path.slash", "path", path);
    return {};
  }
  if (match == "regex") {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(re2::StringPiece(path.data(), path.size()), options);
    if (!re.ok() || !NodeCompiles(path)) return Invalid("errors.path.regex", "path", path);
    if (NestsUnboundedRepeats(path)) return Invalid("errors.path.regex_nested", "path", path);
    return {};
  }
  return Invalid("errors.path.match_invalid", "match", match);
}

errs::Error ValidPathAction(domain::PathRule& rule, storage::repositories::IPGroupRepository& groups) {
  if (rule.Action == "deny") {
    if (rule.Status == 0) rule.Status = 403;
    if (!kDenyStatuses.contains(rule.Status)) return Invalid("errors.path.deny_status", "path", rule.Path);
    rule.IPGroupID.reset();
    rule.Location.clear();
    return {};
  }
  if (rule.Action == "redirect") {
    if (rule.Status == 0) rule.Status = 302;
    if (!kRedirectStatuses.contains(rule.Status)) return Invalid("errors.path.redirect_status", "path", rule.Path);
    rule.Location = text::TrimSpace(rule.Location);
    if (!ValidLocation(rule.Location)) return Invalid("errors.path.location", "path", rule.Path);
    rule.IPGroupID.reset();
    return {};
  }
  if (rule.Action == "restrict") {
    rule.Status = 0;
    if (!rule.IPGroupID || *rule.IPGroupID == 0) return Invalid("errors.path.group_required", "path", rule.Path);
    if (!groups.FindByID(*rule.IPGroupID)) return Invalid("errors.host.ip_group_unknown");
    rule.Location.clear();
    return {};
  }
  return Invalid("errors.path.action_invalid", "action", rule.Action);
}

bool ValidLocation(std::string_view location) {
  if (location.empty() || HasAnyOf(location, " \t\r\n\"'") || !KeptLiteral(location)) return false;
  if (location.starts_with("/")) return true;
  std::string scheme;
  auto host = URLHost(location, scheme);
  return host && !host->empty() && (scheme == "http" || scheme == "https");
}

}  // namespace vyr::core::services
