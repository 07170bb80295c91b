#include "internal/drivers/haproxy_paths/quoting.hpp"

#include "internal/drivers/haproxy_paths/sample_fetches.hpp"

namespace vyr::drivers::haproxy_paths {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Marks a header rule read back that this writer would not have written (a control
// character, which no stored header value holds).
constexpr char kNotWritten = '\x7f';

// Bytes HAProxy's line parser gives a meaning: word separators, quotes, escapes, comments
// and environment variables.
bool special(char c) { return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '#' || c == '$'; }

bool control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

std::string withoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!control(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

// A backslash is written as "\x5c": the Data Plane API's own reader takes any quote after a
// backslash for an escaped one, so "\\\"" at the end of a word would swallow the rest of the line.
std::string doubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\x5c"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Single quotes keep everything literal; a single quote itself closes the quoted part,
// is escaped, and reopens it.
std::string singleQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool plainSampleArgument(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == ':' || c == '@' || c == '/' || c == '+' || c == '=';
    if (!ok) return false;
  }
  return true;
}

bool sampleNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

bool sampleArgumentByte(char c) {
  return sampleNameByte(c) || c == ':' || c == '/' || c == '+' || c == '=' || c == '*' || c == '@' || c == ',';
}

// Length of the sample expression "%[name(args),name(args)...]" that begins at `at` (the
// "%"), or 0 when none does.
std::size_t sampleExpressionLength(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size() || text[i] != '[') return 0;
  ++i;
  for (;;) {
    const std::size_t nameStart = i;
    while (i < text.size() && sampleNameByte(text[i])) ++i;
    if (i == nameStart) return 0;
    if (i < text.size() && text[i] == '(') {
      ++i;
      while (i < text.size() && sampleArgumentByte(text[i])) ++i;
      if (i >= text.size() || text[i] != ')') return 0;
      ++i;
    }
    if (i >= text.size()) return 0;
    if (text[i] == ']') return i + 1 - at;
    if (text[i] != ',') return 0;
    ++i;
  }
}

// The log-format text of a header value before word quoting: only sample expressions allowed
// in `direction` stay expressions.
std::string headerLogFormat(std::string_view text, std::string_view direction) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (const std::size_t n = sampleExpressionLength(text, i);
        n > 0 && AllowedSampleExpression(text.substr(i + 2, n - 3), direction)) {
      out.append(text.substr(i, n));
      i += n - 1;
    } else {
      out += "%%";
    }
  }
  return out;
}

bool serverNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

}  // namespace

std::string Word(std::string_view text) {
  std::string clean = withoutControls(text);
  // The Data Plane API's reader starts a rule's condition at a bare "if" or "unless" word.
  bool needsQuotes = clean.empty() || clean == "if" || clean == "unless";
  for (char c : clean) {
    if (special(c)) {
      needsQuotes = true;
      break;
    }
  }
  return needsQuotes ? doubleQuoted(clean) : clean;
}

std::string LogFormat(std::string_view text) {
  std::string clean = withoutControls(text);
  if (clean.empty()) return "%[str()]";
  std::string doubled;
  doubled.reserve(clean.size());
  for (char c : clean) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  return Word(doubled);
}

std::string Pattern(std::string_view text) {
  std::string word = Word(text);
  if (!word.empty() && word.front() == '-') return "-- " + word;
  return word;
}

std::string MemberPattern(std::string_view text, char separator) {
  // Outside a character class these are the only bytes a regular expression gives a meaning.
  auto literal = [](std::string_view s) {
    constexpr std::string_view kMeta = "\\^$.|?*+()[]{}";
    std::string out;
    for (char c : s) {
      if (kMeta.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  };
  const std::string sep = literal(std::string_view(&separator, 1));
  return Pattern("(^|" + sep + ")" + literal(withoutControls(text)) + "(" + sep + "|$)");
}

std::string StrExpression(std::string_view text, std::string_view rest) {
  std::string clean = withoutControls(text);
  if (plainSampleArgument(clean)) return "str(" + clean + ")" + std::string(rest);
  // The argument parser reads double quotes and backslash escapes itself; the single
  // quotes around the whole expression hand those through the line parser untouched.
  std::string argument = "\"";
  for (char c : clean) {
    if (c == '\\' || c == '"') argument += '\\';
    argument += c;
  }
  argument += '"';
  return singleQuoted("str(" + argument + ")" + std::string(rest));
}

std::string UnquoteWord(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  bool dquote = false;
  bool squote = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\\' && !squote && i + 1 < word.size()) {
      const char d = word[i + 1];
      switch (d) {
        case ' ':
        case '\\':
        case '#':
        case '\'':
        case '"':
          out += d;
          ++i;
          continue;
        case 't':
          out += '\t';
          ++i;
          continue;
        case 'n':
          out += '\n';
          ++i;
          continue;
        case 'r':
          out += '\r';
          ++i;
          continue;
        case '$':
          if (dquote) {
            out += '$';
            ++i;
            continue;
          }
          break;
        case 'x':
          if (i + 3 < word.size() && hexValue(word[i + 2]) >= 0 && hexValue(word[i + 3]) >= 0) {
            out += static_cast<char>(hexValue(word[i + 2]) * 16 + hexValue(word[i + 3]));
            i += 3;
            continue;
          }
          break;
        default: break;
      }
      out += c;
      continue;
    }
    if (c == '"' && !squote) {
      dquote = !dquote;
      continue;
    }
    if (c == '\'' && !dquote) {
      squote = !squote;
      continue;
    }
    out += c;
  }
  return out;
}

std::string UnquoteLogFormat(std::string_view word) {
  if (word == "%[str()]") return {};
  const std::string text = UnquoteWord(word);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

std::string HeaderFormat(std::string_view text, std::string_view direction) {
  std::string clean = withoutControls(text);
  if (clean.empty()) return "%[str()]";
  return Word(headerLogFormat(clean, direction));
}

std::string UnquoteHeaderFormat(std::string_view word, std::string_view direction) {
  if (word == "%[str()]") return {};
  std::string text = UnquoteWord(word);
  std::string value;
  value.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      value += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      value += '%';
      ++i;
    } else if (const std::size_t n = sampleExpressionLength(text, i); n > 0) {
      // An expression no longer allowed still runs on the node: read it as a text no
      // operator value equals, so the rule is written again in its literal form.
      if (!AllowedSampleExpression(std::string_view(text).substr(i + 2, n - 3), direction)) return text + kNotWritten;
      value.append(text, i, n);
      i += n - 1;
    } else {
      return text;
    }
  }
  return headerLogFormat(value, direction) == text ? value : text;
}

std::string RefusedSampleExpression(std::string_view value, std::string_view direction) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') continue;
    const std::size_t n = sampleExpressionLength(value, i);
    if (n == 0) continue;
    if (!AllowedSampleExpression(value.substr(i + 2, n - 3), direction)) return std::string(value.substr(i, n));
    i += n - 1;
  }
  return {};
}

bool MapText(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || kMapRefusedChars.find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::string ServerName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (serverNameByte(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += ':';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string NameOfServer(std::string_view serverName) {
  std::string out;
  out.reserve(serverName.size());
  for (std::size_t i = 0; i < serverName.size(); ++i) {
    if (serverName[i] == ':' && i + 2 < serverName.size() && hexValue(serverName[i + 1]) >= 0 &&
        hexValue(serverName[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(serverName[i + 1]) * 16 + hexValue(serverName[i + 2]));
      i += 2;
    } else {
      out += serverName[i];
    }
  }
  return out;
}

}  // namespace vyr::drivers::haproxy_paths
