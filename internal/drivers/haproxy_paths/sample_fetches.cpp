/*
 * Decides whether a HAProxy sample expression consists only of listed functions with arguments of
 * the expected shape. The text is first split into calls; the first call must be in the fetch
 * table and each later one in the converter table, with a direction and arguments that fit its
 * entry. Whatever is not listed or does not parse is refused, so a new function is admitted by
 * adding a table row.
 */
#include "internal/drivers/haproxy_paths/sample_fetches.hpp"

#include <string>
#include <vector>

namespace vyr::drivers::haproxy_paths {
namespace {

// How a function's arguments must look.
enum class Args {
  None,           // no parentheses, or empty ones
  OptionalInt,    // none, or one integer
  OptionalCount,  // none, or one integer above 0
  Header,         // a header name, optionally followed by an integer occurrence
  Int,            // exactly one integer
  IntDelimiter,   // an integer and a one-character delimiter (field, word)
  Ints,           // one or two integers (bytes)
  JSON,           // none, or one of HAProxy's json input modes
};

// A table entry may hold any of the three; the direction being checked is kRequest or kResponse.
enum Where { kBoth, kRequest, kResponse };

struct Function {
  std::string_view name;
  Args args;
  Where where;
};

// Fetches checked on HAProxy 2.6 in both rule directions; "hdr" reads the request headers
// in request rules and the response headers in response rules.
constexpr Function kFetches[] = {
    {"src", Args::None, kBoth},
    {"src_port", Args::None, kBoth},
    {"dst", Args::None, kBoth},
    {"dst_port", Args::None, kBoth},
    {"ssl_fc", Args::None, kBoth},
    {"ssl_fc_sni", Args::None, kBoth},
    {"ssl_fc_protocol", Args::None, kBoth},
    {"ssl_fc_cipher", Args::None, kBoth},
    {"ssl_fc_alpn", Args::None, kBoth},
    {"ssl_fc_has_sni", Args::None, kBoth},
    {"ssl_c_used", Args::None, kBoth},
    {"ssl_c_verify", Args::None, kBoth},
    {"ssl_c_s_dn", Args::None, kBoth},
    {"ssl_c_i_dn", Args::None, kBoth},
    {"ssl_c_serial", Args::None, kBoth},
    {"method", Args::None, kBoth},
    {"uuid", Args::None, kBoth},
    {"rand", Args::OptionalCount, kBoth},
    {"date", Args::OptionalInt, kBoth},
    {"hdr", Args::Header, kBoth},
    {"req.hdr", Args::Header, kRequest},
    {"req.fhdr", Args::Header, kRequest},
    {"req.cook", Args::Header, kRequest},
    {"path", Args::None, kRequest},
    {"url", Args::None, kRequest},
    {"query", Args::None, kRequest},
    {"base", Args::None, kRequest},
    {"req.ver", Args::None, kRequest},
    {"res.hdr", Args::Header, kResponse},
    {"res.fhdr", Args::Header, kResponse},
    {"res.cook", Args::Header, kResponse},
    {"res.ver", Args::None, kResponse},
    {"status", Args::None, kResponse},
};

// Looked up only from the second call on, so "lower" alone is refused while "src,lower" passes.
constexpr Function kConverters[] = {
    {"lower", Args::None, kBoth},         {"upper", Args::None, kBoth},        {"base64", Args::None, kBoth},
    {"hex", Args::None, kBoth},           {"sha1", Args::None, kBoth},         {"crc32", Args::None, kBoth},
    {"http_date", Args::None, kBoth},     {"url_enc", Args::None, kBoth},      {"ipmask", Args::Int, kBoth},
    {"field", Args::IntDelimiter, kBoth}, {"word", Args::IntDelimiter, kBoth}, {"bytes", Args::Ints, kBoth},
    {"json", Args::JSON, kBoth},
};

// The views point into the parsed text, which must outlive the call.
struct Call {
  std::string_view name;
  bool parentheses = false;
  std::vector<std::string_view> args;
};

// "name(args),name,name(args)" into calls; false when the text has another shape.
bool parseCalls(std::string_view text, std::vector<Call>& out) {
  // "hdr(host,1),lower" becomes hdr with the arguments "host" and "1", followed by lower without
  // arguments.
  std::size_t i = 0;
  while (i < text.size()) {
    Call call;
    const std::size_t start = i;
    while (i < text.size() && text[i] != '(' && text[i] != ',') ++i;
    call.name = text.substr(start, i - start);
    if (call.name.empty()) return false;
    if (i < text.size() && text[i] == '(') {
      // The first ")" closes the list; nesting and quoting are not understood. "field(1,))" fails
      // because a second ")" follows where a comma is due.
      const std::size_t close = text.find(')', i);
      if (close == std::string_view::npos) return false;
      call.parentheses = true;
      std::string_view inner = text.substr(i + 1, close - i - 1);
      if (!inner.empty()) {
        for (std::size_t from = 0;;) {
          const std::size_t comma = inner.find(',', from);
          // Each comma separates, and empty pieces are kept: "1,," gives three arguments, so a
          // comma cannot serve as the delimiter of field or word.
          call.args.push_back(inner.substr(from, comma == std::string_view::npos ? inner.npos : comma - from));
          if (comma == std::string_view::npos) break;
          from = comma + 1;
        }
      }
      i = close + 1;
    }
    out.push_back(call);
    if (i == text.size()) return true;
    if (text[i] != ',') return false;
    ++i;
    // A trailing comma promises another call, so "src," is refused.
    if (i == text.size()) return false;
  }
  // Reached only for empty text, which fails; success thus means at least one call.
  return !out.empty();
}

bool isInt(std::string_view s, bool allowMinus) {
  if (allowMinus && !s.empty() && s.front() == '-') s.remove_prefix(1);
  // At most nine digits, not counting the minus sign, so the number fits a signed 32-bit integer.
  // A lone "-" is empty by now and fails.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Accepts ASCII letters, digits, "-", "_" and "." only, which keeps blanks, quotes and brackets
// out of the name.
bool isHeaderName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool argsFit(const Call& call, Args shape) {
  const auto& a = call.args;
  switch (shape) {
    case Args::None: return a.empty();
    case Args::OptionalInt: return a.empty() || (a.size() == 1 && isInt(a[0], true));
    case Args::OptionalCount:
      // Refuses zero in any spelling, such as "0" or "000", while "010" passes.
      return a.empty() || (a.size() == 1 && isInt(a[0], false) && a[0].find_first_not_of('0') != a[0].npos);
    case Args::Header:
      // The occurrence may be negative; HAProxy counts those from the last value, -1 being the
      // last.
      return (a.size() == 1 && isHeaderName(a[0])) || (a.size() == 2 && isHeaderName(a[0]) && isInt(a[1], true));
    case Args::Int: return a.size() == 1 && isInt(a[0], false);
    case Args::IntDelimiter: return a.size() == 2 && isInt(a[0], true) && a[1].size() == 1;
    case Args::Ints:
      // The size test comes first, so a[0] and a[1] are read only when they exist.
      return (a.size() == 1 || a.size() == 2) && isInt(a[0], false) && (a.size() == 1 || isInt(a[1], false));
    case Args::JSON:
      return a.empty() || (a.size() == 1 && (a[0] == "ascii" || a[0] == "utf8" || a[0] == "utf8s" || a[0] == "utf8p" ||
                                             a[0] == "utf8ps"));
  }
  return false;
}

template <std::size_t N>
bool allowed(const Function (&list)[N], const Call& call, Where direction) {
  for (const auto& f : list) {
    if (f.name != call.name) continue;
    // The first entry with the name decides, so each name should appear once per table; a second
    // row with other arguments would never be consulted.
    return (f.where == kBoth || f.where == direction) && argsFit(call, f.args);
  }
  return false;
}

}  // namespace

bool AllowedSampleExpression(std::string_view expression, std::string_view direction) {
  std::vector<Call> calls;
  if (!parseCalls(expression, calls)) return false;
  // Any direction other than "request" counts as response, as in HeaderSetRule. "req.hdr(host)"
  // therefore passes only for "request".
  const Where where = direction == "request" ? kRequest : kResponse;
  // Taking the front relies on parseCalls having returned true, which it does not do with an empty
  // list.
  if (!allowed(kFetches, calls.front(), where)) return false;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    if (!allowed(kConverters, calls[i], where)) return false;
  }
  return true;
}

}  // namespace vyr::drivers::haproxy_paths
