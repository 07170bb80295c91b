/*
 * Pins the exact words the quoting functions write and, where a reader exists, that reading such a
 * word gives the operator's text back. Most tests are tables of inputs and expected outputs, and a
 * failing row is named by the streamed input. Writers and readers are checked as pairs, because a
 * change to one side's escapes breaks the other. Raw string literals show the words as they would
 * stand in the configuration, so a backslash in them is a real backslash.
 */
#include "internal/drivers/haproxy_paths/quoting.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vyr::drivers::haproxy_paths {
namespace {

// None of these holds a byte the line parser treats specially; "%" matters only to log-format
// text, so Word leaves "50%" bare.
TEST(Word, LeavesPlainTextAlone) {
  for (const char* s : {"X-Frame-Options", "/admin", "shop.example:8443", "^/api/v[0-9]+", "ä€", "50%"}) {
    EXPECT_EQ(Word(s), s);
  }
}

// In the expected column "\t" is a backslash and a letter, while the input holds a real tab. The
// row ending in a backslash matters most: written as "\x5c", it cannot be taken for an escape of
// the closing quote.
TEST(Word, QuotesEveryCharacterTheLineParserReads) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Bearer abc", R"("Bearer abc")"},
      {"a#b", R"("a#b")"},
      {"a\"b", R"("a\"b")"},
      {"it's", R"("it's")"},
      {R"(a\b)", R"("a\x5cb")"},
      {R"(ends\)", R"("ends\x5c")"},
      {"if", R"("if")"},
      {"unless", R"("unless")"},
      {"$HOME", R"("\$HOME")"},
      {"a\tb", R"("a\tb")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Word(c.in), c.out) << c.in;
    EXPECT_EQ(UnquoteWord(Word(c.in)), c.in) << c.in;
  }
}

TEST(Word, DropsLineBreaksAndOtherControls) {
  // Only the carriage return and line feed disappear; the quotes come from the space after the
  // colon.
  EXPECT_EQ(Word("a\r\nInjected: 1"), R"("aInjected: 1")");
  // The explicit length keeps the zero byte in the input; built from a plain C string it would
  // stop at "x" and test nothing.
  EXPECT_EQ(Word(std::string("x\0y", 3)), "xy");
}

TEST(LogFormat, DoublesPercentAndKeepsEmptyAWord) {
  EXPECT_EQ(LogFormat("50%"), "50%%");
  EXPECT_EQ(LogFormat("%[src]"), "%%[src]");
  EXPECT_EQ(LogFormat("a %[hdr(x)] b"), R"("a %%[hdr(x)] b")");
  EXPECT_EQ(LogFormat(""), "%[str()]");
  // The last text exercises the order of steps: "%" is doubled first, then Word escapes "\" and
  // "$". The reader must undo them in reverse, unquoting before it halves "%%".
  for (const char* s : {"50%", "%[src] #x", "", "\"quoted\"", R"(a\%$b)"}) {
    EXPECT_EQ(UnquoteLogFormat(LogFormat(s)), s) << s;
  }
}

// A rejected "%" is doubled alone and scanning resumes at the next byte. So in "%[%[src]]" the
// outer "%[" fails, since "%" cannot start a name, while the inner "%[src]" is still found and
// kept. "%[src,]" fails because a comma must be followed by another name.
TEST(HeaderFormat, KeepsSampleExpressionsAndDoublesEveryOtherPercent) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%[src]", "%[src]"},
      {"%[req.hdr(host)]", "%[req.hdr(host)]"},
      {"%[req.hdr(host),lower]", "%[req.hdr(host),lower]"},
      {"%[uuid()]", "%[uuid()]"},
      {"%[src] via %[dst]:%[dst_port]", R"("%[src] via %[dst]:%[dst_port]")"},
      {"50%", "50%%"},
      {"50% of %[src]", R"("50%% of %[src]")"},
      {"%ci", "%%ci"},
      {"%{+Q}o", "%%{+Q}o"},
      {"%[src", "%%[src"},
      {"%[src,]", "%%[src,]"},
      {"%[]", "%%[]"},
      {"%[str([x])]", "%%[str([x])]"},
      {"%[str(a]b)]", "%%[str(a]b)]"},
      {"%[%[src]]", "%%[%[src]]"},
      {"%[str(\"a b\")]", R"("%%[str(\"a b\")]")"},
      {"%[src)]", "%%[src)]"},
      {"%[src] \"x\" $HOME \\", R"("%[src] \"x\" \$HOME \x5c")"},
      {"", "%[str()]"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderFormat(c.in, "request"), c.out) << c.in;
  EXPECT_EQ(HeaderFormat("a\r\nX: %[src]", "request"), R"("aX: %[src]")");
}

// "%%[src]" is the subtle case: the first "%" is doubled and the second starts an allowed
// expression, giving "%%%[src]". The reader takes "%%" as one "%" and then the expression, which
// restores the input.
TEST(HeaderFormat, ReadsBackWhatItWrote) {
  for (const char* s : {"%[src]", "50% of %[src]", "%[src", "%[str([x])]", "%%[src]", "%ci %", "", "\"q\" %[src] #",
                        "%[%[src]]", "100%%"}) {
    EXPECT_EQ(UnquoteHeaderFormat(HeaderFormat(s, "request"), "request"), s) << s;
  }
}

TEST(HeaderFormat, ReadsWordsItNeverWritesAsTheNodeHoldsThem) {
  // The literal form an older writer left: the node sends "%[src]", not the client address.
  EXPECT_EQ(UnquoteHeaderFormat("%%[src]", "request"), "%%[src]");
  // Decoding gives "%[src]", but writing that value again would yield an active expression, not
  // this word. The mismatch makes the reader return the unquoted word itself.
  EXPECT_NE(UnquoteHeaderFormat("%%[src]", "request"), "%[src]");
  EXPECT_EQ(UnquoteHeaderFormat("50%", "request"), "50%");
  EXPECT_EQ(UnquoteHeaderFormat("50%%", "request"), "50%");
  EXPECT_EQ(UnquoteHeaderFormat(R"("a %[src] b")", "request"), "a %[src] b");
  // An expression an older writer left active although it is not allowed: never equal to
  // the value, so the rule is written again in its literal form.
  EXPECT_NE(UnquoteHeaderFormat("%[env(HOME)]", "request"), "%[env(HOME)]");
  // The expression is well formed but refused for requests, so the reader appends a control byte
  // that no cleaned header value can contain, and the comparison fails.
  EXPECT_NE(UnquoteHeaderFormat("%[res.hdr(x)]", "request"), "%[res.hdr(x)]");
  EXPECT_EQ(UnquoteHeaderFormat("%%[env(HOME)]", "request"), "%[env(HOME)]");
}

// The same expression can be kept in one direction and doubled in the other, as the req.hdr and
// res.hdr rows show. Arguments count as well: ipmask(24) passes where ipmask(x) does not, and one
// refused converter turns the whole expression literal.
TEST(HeaderFormat, KeepsOnlyAllowedExpressionsPerDirection) {
  struct Case {
    const char* in;
    const char* direction;
    const char* out;
  } cases[] = {
      {"%[env(HOME)]", "request", "%%[env(HOME)]"},
      {"%[env(HOME)]", "response", "%%[env(HOME)]"},
      {"%[nonexistent_fetch]", "request", "%%[nonexistent_fetch]"},
      {"%[txn.vyr_token]", "request", "%%[txn.vyr_token]"},
      {"%[var(txn.vyr_token)]", "request", "%%[var(txn.vyr_token)]"},
      {"%[req.hdr(host)]", "request", "%[req.hdr(host)]"},
      {"%[req.hdr(host)]", "response", "%%[req.hdr(host)]"},
      {"%[res.hdr(server)]", "request", "%%[res.hdr(server)]"},
      {"%[res.hdr(server)]", "response", "%[res.hdr(server)]"},
      {"%[hdr(host)]", "response", "%[hdr(host)]"},
      {"%[status]", "request", "%%[status]"},
      {"%[src,ipmask(24)]", "request", "%[src,ipmask(24)]"},
      {"%[src,ipmask(x)]", "request", "%%[src,ipmask(x)]"},
      {"%[hdr(host),field(1,:)]", "request", "%[hdr(host),field(1,:)]"},
      {"%[hdr(host),field(a,:)]", "request", "%%[hdr(host),field(a,:)]"},
      {"%[src,lua.x]", "request", "%%[src,lua.x]"},
      {"%[src] %[env(HOME)]", "request", R"("%[src] %%[env(HOME)]")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeaderFormat(c.in, c.direction), c.out) << c.in << " " << c.direction;
    EXPECT_EQ(UnquoteHeaderFormat(HeaderFormat(c.in, c.direction), c.direction), c.in) << c.in;
  }
}

TEST(RefusedSampleExpression, NamesTheFirstExpressionNotAllowed) {
  // The allowed "%[src]" is skipped as a whole and the scan stops at the first refusal, so "%[x]"
  // is never reported.
  EXPECT_EQ(RefusedSampleExpression("%[src] and %[env(HOME)] %[x]", "request"), "%[env(HOME)]");
  EXPECT_EQ(RefusedSampleExpression("%[res.hdr(a)]", "request"), "%[res.hdr(a)]");
  EXPECT_EQ(RefusedSampleExpression("%[req.hdr(a)]", "response"), "%[req.hdr(a)]");
  // Text that does not parse as an expression is not reported, even where HeaderFormat would
  // double its "%": the quotes in the str example end the argument scan, so its length is 0.
  for (const char* ok : {"%[src]", "%[req.hdr(host)]", "https", "443", "50%", "%[src", "%[str(\"a b\")]",
                         "default-src 'self'", "camera=(), microphone=(), geolocation=()", "*"}) {
    EXPECT_EQ(RefusedSampleExpression(ok, "request"), "") << ok;
  }
}

TEST(MapText, RefusesWhatTheRuntimeInterfaceCannotCarry) {
  // Colons, slashes, "=", "@" and "+" pass, as do bytes above 0x7F, so addresses, Base64 text and
  // UTF-8 names are accepted.
  for (const char* ok : {"office", "10.0.0.0/8", "2001:db8::/32", "office:YWxpY2U6cHc=", "50/office/fhs/and/3",
                         "ä-grüppe", "a.b_c-d@e+f"}) {
    EXPECT_TRUE(MapText(ok)) << ok;
  }
  for (const char* bad : {"a b", "a;b", "a\\b", "a*", "a$b", "a#b", "a&b", "a{b", "a}b", "a\"b", "a'b", "a\tb"}) {
    EXPECT_FALSE(MapText(bad)) << bad;
  }
}

TEST(UnquoteWord, ReadsWordsTheWayHAProxyDoes) {
  EXPECT_EQ(UnquoteWord(R"("h3=\":443\"; ma=86400")"), R"(h3=":443"; ma=86400)");
  EXPECT_EQ(UnquoteWord(R"(a\ b)"), "a b");
  // Three adjoining parts make one word: 'it', an escaped quote outside any quotes, then 's $x',
  // where the dollar stays literal.
  EXPECT_EQ(UnquoteWord(R"('it'\''s $x')"), "it's $x");
  // "\x41" is 4 * 16 + 1 = 65, the letter A. "\d" is no known escape, so its backslash stays.
  EXPECT_EQ(UnquoteWord(R"(\x41\d)"), R"(A\d)");
  // "\$" is resolved only inside double quotes; here, outside them, both bytes remain.
  EXPECT_EQ(UnquoteWord(R"($x\$)"), R"($x\$)");
  EXPECT_EQ(UnquoteWord("plain"), "plain");
}

TEST(Pattern, GuardsALeadingDash) {
  EXPECT_EQ(Pattern("-i"), "-- -i");
  EXPECT_EQ(Pattern("/a b"), R"("/a b")");
}

TEST(StrExpression, QuotesForBothParsers) {
  EXPECT_EQ(StrExpression("office", ",x"), "str(office),x");
  // The inner double quotes are for the argument parser, the outer single quotes for the line
  // parser. The rest, ",x", must lie inside the single quotes to stay in the same word.
  EXPECT_EQ(StrExpression("off ice", ",x"), R"('str("off ice"),x')");
  EXPECT_EQ(StrExpression(R"(a"b\c)", ""), R"('str("a\"b\\c")')");
  EXPECT_EQ(StrExpression("it's", ""), R"('str("it'\''s")')");
  // A comma or ")" would end a bare argument, so this text is quoted although it has no blanks.
  // The j delimiter is needed because the expected text itself contains )" and would end a plain
  // raw string.
  EXPECT_EQ(StrExpression("a,b)", ""), R"j('str("a,b)")')j");
}

TEST(ServerName, MapsOperatorNamesReversibly) {
  EXPECT_EQ(ServerName("web-1.a_b"), "web-1.a_b");
  // The space is byte 0x20, so the name is "web", ":20" and "1"; exactly two digits are read back,
  // which keeps the following "1" separate.
  EXPECT_EQ(ServerName("web 1"), "web:201");
  // The colon is legal in a server name but is encoded too, since otherwise an operator name
  // containing ":20" would read back as a space.
  EXPECT_EQ(ServerName("a:b"), "a:3Ab");
  EXPECT_EQ(ServerName("Ä"), ":C3:84");
  for (const char* s : {"web 1", "a:b", "Ä/x#", "x:zz", "target"}) {
    EXPECT_EQ(NameOfServer(ServerName(s)), s) << s;
  }
  // "zz" is not hexadecimal, so a colon that starts no valid code is passed through unchanged.
  EXPECT_EQ(NameOfServer("a:zz"), "a:zz");
}

TEST(MemberPattern, MatchesOneWholeMemberOnly) {
  // The end anchor contains "$", which makes Word quote the whole pattern and write it as "\$".
  EXPECT_EQ(MemberPattern("office", '/'), R"x("(^|/)office(/|\$)")x");
  // No "-- " guard appears, because the word begins with a quote and the member's dash comes after
  // the group.
  EXPECT_EQ(MemberPattern("-x", '/'), R"x("(^|/)-x(/|\$)")x");
  struct Case {
    std::string member, list;
    bool matches;
  };
  for (const Case& c :
       {Case{"office", "office", true}, Case{"office", "Internal/office", true}, Case{"office", "office/lab", true},
        Case{"office", "a/office/b", true}, Case{"office", "officer", false}, Case{"office", "back-office", false},
        Case{"office", "Internal/officer/lab", false}, Case{"offic", "office", false}, Case{"a.b", "axb", false},
        Case{"a.b", "x/a.b", true}, Case{"a+", "aa", false}, Case{"(x)|y", "y", false}, Case{"(x)|y", "(x)|y", true},
        Case{"$1^", "z/$1^", true}, Case{"o'ff ice\"#$", "o'ff ice\"#$/z", true}, Case{"[ab]", "a", false}}) {
    // Unquoting first gives the regular expression as the line parser would hand it on.
    // regex_search may match anywhere in the list, so only the separator groups reject "officer"
    // and "back-office", and the escaping makes "a.b" miss "axb".
    const std::regex re(UnquoteWord(MemberPattern(c.member, '/')));
    EXPECT_EQ(std::regex_search(c.list, re), c.matches) << c.member << " in " << c.list;
  }
}

}  // namespace
}  // namespace vyr::drivers::haproxy_paths
