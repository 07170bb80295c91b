#pragma once
// The one JSON syntax reader behind Parse, Writer::raw and Indent. It walks a text once,
// hands its events to a sink in document order and reports the first syntax error in the
// words of the usual decoder messages ("invalid character 'x' after object key").
// Internal to this folder.

#include <string>
#include <string_view>
#include <vector>

#include "internal/text/quote.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::json::detail {

// Nesting deeper than this is refused, as other strict readers refuse it.
inline constexpr int kMaxDepth = 10000;

// "invalid character 'c' <context>", the byte shown as the rune of the same number.
inline std::string InvalidCharacter(char byte, std::string_view context) {
  auto c = static_cast<unsigned char>(byte);
  std::string shown;
  if (c == '\'') {
    shown = "'\\''";
  } else if (c == '"') {
    shown = "'\"'";
  } else {
    std::string rune;
    text::AppendRune(rune, c);
    std::string q = text::Quote(rune);
    shown = "'" + q.substr(1, q.size() - 2) + "'";
  }
  return "invalid character " + shown + " " + std::string(context);
}

// Sink: beginObject() key(std::string&&) endObject() beginArray() endArray()
// string(std::string&&) number(std::string_view literal) boolean(bool) null().
// Strings reach the sink decoded; a lone surrogate escape becomes U+FFFD.
template <typename Sink>
class Scanner {
 public:
  Scanner(std::string_view text, Sink& sink) : s_(text), sink_(sink) {}

  // Empty on success, else the error text. Iterative, so nesting costs no call stack.
  std::string run() {
    skipSpace();
    for (;;) {
      bool opened = false;
      if (!value(opened)) return error_;
      if (opened) continue;  // at the first element of a new container
      // A value is complete: close containers until one continues after a comma.
      for (;;) {
        skipSpace();
        if (open_.empty()) {
          if (i_ < s_.size()) return invalid("after top-level value");
          return {};
        }
        if (atEnd()) return error_;
        bool inObject = open_.back() == '{';
        if (s_[i_] == (inObject ? '}' : ']')) {
          ++i_;
          open_.pop_back();
          if (inObject) sink_.endObject();
          else sink_.endArray();
          continue;
        }
        if (s_[i_] != ',') return invalid(inObject ? "after object key:value pair" : "after array element");
        ++i_;
        skipSpace();
        if (inObject && !memberName()) return error_;
        break;
      }
    }
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void skipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  bool atEnd() {
    if (i_ < s_.size()) return false;
    error_ = "unexpected end of JSON input";
    return true;
  }

  std::string invalid(std::string_view context) {
    error_ = InvalidCharacter(s_[i_], context);
    return error_;
  }
  bool fail(std::string_view context) {
    invalid(context);
    return false;
  }

  // One value; a container is opened (`opened`) unless it is empty and closed at once.
  bool value(bool& opened) {
    if (atEnd()) return false;
    char c = s_[i_];
    switch (c) {
      case '{':
      case '[': {
        if (open_.size() + 1 > static_cast<std::size_t>(kMaxDepth)) {
          error_ = "exceeded max depth";
          return false;
        }
        bool object = c == '{';
        ++i_;
        if (object) sink_.beginObject();
        else sink_.beginArray();
        skipSpace();
        if (atEnd()) return false;
        if (s_[i_] == (object ? '}' : ']')) {
          ++i_;
          if (object) sink_.endObject();
          else sink_.endArray();
          return true;
        }
        open_.push_back(c);
        opened = true;
        return !object || memberName();
      }
      case '"': {
        std::string str;
        if (!string(str)) return false;
        sink_.string(std::move(str));
        return true;
      }
      case 't': return literal("true", [&] { sink_.boolean(true); });
      case 'f': return literal("false", [&] { sink_.boolean(false); });
      case 'n': return literal("null", [&] { sink_.null(); });
      default:
        if (c == '-' || IsDigit(c)) return number();
        return fail("looking for beginning of value");
    }
  }

  // A member's name and colon, up to its value.
  bool memberName() {
    if (atEnd()) return false;
    if (s_[i_] != '"') return fail("looking for beginning of object key string");
    std::string name;
    if (!string(name)) return false;
    skipSpace();
    if (atEnd()) return false;
    if (s_[i_] != ':') return fail("after object key");
    ++i_;
    sink_.key(std::move(name));
    skipSpace();
    return true;
  }

  template <typename Emit>
  bool literal(std::string_view word, Emit emit) {
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (atEnd()) return false;
      if (s_[i_] != word[k]) {
        return fail("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
    }
    emit();
    return true;
  }

  bool number() {
    std::size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (atEnd()) return false;
      if (!IsDigit(s_[i_])) return fail("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (atEnd()) return false;
      if (!IsDigit(s_[i_])) return fail("after decimal point in numeric literal");
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (atEnd()) return false;
      if (s_[i_] == '+' || s_[i_] == '-') {
        ++i_;
        if (atEnd()) return false;
      }
      if (!IsDigit(s_[i_])) return fail("in exponent of numeric literal");
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    }
    sink_.number(s_.substr(start, i_ - start));
    return true;
  }

  // Four hex digits after "\u"; -1 after an error.
  int hex4() {
    int v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (atEnd()) return -1;
      int h = HexValue(s_[i_]);
      if (h < 0) {
        invalid("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  bool string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      if (atEnd()) return false;
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("in string literal");
      if (c != '\\') {
        out.push_back(c);
        ++i_;
        continue;
      }
      ++i_;
      if (atEnd()) return false;
      switch (s_[i_]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          ++i_;
          int r = hex4();
          if (r < 0) return false;
          char32_t rune = static_cast<char32_t>(r);
          if (rune >= 0xD800 && rune < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            // A high surrogate joins a following low one; a lone half becomes U+FFFD.
            std::size_t save = i_;
            i_ += 2;
            int low = hex4();
            if (low < 0) return false;
            if (low >= 0xDC00 && low < 0xE000) {
              rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            } else {
              i_ = save;
            }
          }
          text::AppendRune(out, rune);  // surrogates left over become U+FFFD
          continue;
        }
        default: return fail("in string escape code");
      }
      ++i_;
    }
  }

  std::string_view s_;
  Sink& sink_;
  std::size_t i_ = 0;
  std::string error_;
  std::vector<char> open_;  // '{' or '[' per open container
};

// A sink that only checks the syntax.
struct NullSink {
  void beginObject() {}
  void key(std::string&&) {}
  void endObject() {}
  void beginArray() {}
  void endArray() {}
  void string(std::string&&) {}
  void number(std::string_view) {}
  void boolean(bool) {}
  void null() {}
};

template <typename Sink>
std::string Scan(std::string_view text, Sink& sink) {
  return Scanner<Sink>(text, sink).run();
}

}  // namespace vyr::json::detail
