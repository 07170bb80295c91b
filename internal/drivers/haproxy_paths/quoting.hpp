#pragma once
// The one place that writes operator text into HAProxy configuration words. The Data Plane
// API copies rule members, server names and check URIs into haproxy.cfg as they are, so
// every text is made into a word that HAProxy reads back as exactly that text: blanks, "#",
// quotes, "\" and "$" can never split a word, start a comment or expand a variable, and "%"
// starts a log-format expression only where a header value asks for one. The Unquote
// functions read such words back.

#include <string>
#include <string_view>

namespace vyr::drivers::haproxy_paths {

// One configuration word: unchanged when HAProxy's line parser sees nothing special in it
// and the Data Plane API's reader would not take it for the start of a condition ("if",
// "unless"), else double-quoted with '"' and "$" escaped and "\" as "\x5c". Control characters other than tab are
// dropped, so no text can end a line or inject a header; non-ASCII bytes stay as they are.
std::string Word(std::string_view text);

// A literal text as a log-format word (header values, redirect targets): "%" doubled, then
// as Word. The empty text becomes "%[str()]", because HAProxy refuses an empty word.
std::string LogFormat(std::string_view text);

// A literal ACL pattern inside a condition: as Word, preceded by "-- " when it begins with
// "-", so that it cannot be read as a match flag.
std::string Pattern(std::string_view text);

// An ACL regular expression (as Pattern) that matches a list of texts joined by `separator`
// when `text` is one whole member of it; every other byte of the text stands for itself.
std::string MemberPattern(std::string_view text, char separator);

// The sample expression str(<text>): the text is quoted for the argument parser as well,
// and the whole expression is one configuration word; `rest` (e.g. ",concat(...)") follows
// the closing parenthesis unchanged and must not need quoting of its own beyond this.
std::string StrExpression(std::string_view text, std::string_view rest);

// What HAProxy makes of one configuration word (quotes removed, escapes resolved, the way
// its line parser does); the inverse of Word.
std::string UnquoteWord(std::string_view word);
// The inverse of LogFormat: UnquoteWord, then "%%" as "%"; "%[str()]" is the empty text.
std::string UnquoteLogFormat(std::string_view word);

// A header value of a rule in `direction` as a log-format word: header values are HAProxy
// log-format text, so every sample expression "%[fetch(args),converter(args)...]" that
// sample_fetches.hpp allows in that direction stays an expression, while every other "%" is
// doubled, then as Word. A "%[" that does not close, nests brackets or quotes, or names
// anything not allowed becomes literal text, so no value can leave its word, read the
// node's state or break the configuration. The empty text becomes "%[str()]".
std::string HeaderFormat(std::string_view text, std::string_view direction);
// The inverse of HeaderFormat. A word HeaderFormat never writes (a stray "%", "%%[src]" for
// the literal "%[src]", an expression no longer allowed) reads as a text that differs from
// the value that would have been written instead.
std::string UnquoteHeaderFormat(std::string_view word, std::string_view direction);

// True when a map key or value reaches the node's runtime maps as written: map entries
// travel as words of HAProxy's command line, where blanks split, ";" ends the command and "\"
// escapes, and the Data Plane API refuses entry ids holding * ; $ # & { } or '"'; a "'"
// would end a quoted rule word in the API's own reader. None of these, no control byte.
bool MapText(std::string_view text);
// The characters MapText refuses besides blanks and control bytes, for messages.
inline constexpr std::string_view kMapRefusedChars = "*;$#&{}\"\\'";

// The first sample expression of a header value that HeaderFormat would write as literal
// text because it is not allowed in `direction` ("%[env(HOME)]", "%[res.hdr(x)]" in a
// request rule), with its "%[" and "]"; empty when there is none.
std::string RefusedSampleExpression(std::string_view value, std::string_view direction);

// HAProxy accepts only letters, digits, "_", "-", "." and ":" in server names. Operator
// names keep letters, digits, "_", "-" and "."; every other byte becomes ":" and two
// upper-case hex digits, so the mapping is reversible and "web-1" stays "web-1".
std::string ServerName(std::string_view name);
// The operator's name of a server name written by ServerName.
std::string NameOfServer(std::string_view serverName);

}  // namespace vyr::drivers::haproxy_paths
