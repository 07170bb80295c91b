/*
 * Pins the exact text of conditions, rule lists and JSON that the rule builders give for small
 * hand-made inputs. Most path tests take a shared "/admin" rule, change a few fields, run it
 * through PathRequestRules and compare types, order and condition strings. Header values are also
 * sent through a small model of the Data Plane API's line reader and unquoted again, so the
 * writing and reading sides must agree. Rule order matters as much as content, because a proxy
 * acts on the first rule that ends the request.
 */
#include "internal/drivers/haproxy_paths/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/drivers/haproxy_paths/quoting.hpp"

namespace vyr::drivers::haproxy_paths {
namespace {

// The slashes or line ends around the name make it match as a whole member: "lab/office" passes,
// "office2" does not. The dollar sign carries a backslash because HAProxy expands variables inside
// double quotes.
constexpr const char* kGroupOffice =
    R"x({ src,map_ip(/etc/haproxy/maps/vyr_ipgroups.map) -m reg "(^|/)office(/|\$)" })x";
// Names no group: the group is already part of the variable's value, which a set-var rule must
// have stored earlier in the same request.
constexpr const char* kAuth = "{ var(txn.vyr_path_auth),map(/etc/haproxy/maps/vyr_auth.map) -m found }";
// Must stay identical, character for character, to the list in rules.cpp, since conditions are
// compared as strings.
constexpr const char* kPrivate = "{ src 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 127.0.0.0/8 fc00::/7 ::1 }";

// "prefix" has no branch of its own in PathCondition and ends in the path_beg fallback. Status may
// stay 0 for restrict rules, which never read it.
PathRule rule(std::string action, std::int64_t status = 0) {
  PathRule r;
  r.Hosts = {"shop.example"};
  r.Match = "prefix";
  r.Path = "/admin";
  r.Action = std::move(action);
  r.Status = status;
  return r;
}

std::vector<std::string> types(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.Type);
  return out;
}

TEST(Conditions, HostsAndPathJoinAsThePartsSay) {
  EXPECT_EQ(HostCondition({"shop.example", "api.shop.example"}),
            "{ var(txn.vyr_host) -m str shop.example api.shop.example }");
  EXPECT_EQ(PathCondition("prefix", "/admin"), "{ path_beg /admin }");
  EXPECT_EQ(PathCondition("exact", "/a"), "{ path /a }");
  // HAProxy turns \x5c back into a backslash and \$ into a dollar sign, so the regex engine sees
  // the original ^/r\d+$.
  EXPECT_EQ(PathCondition("regex", R"(^/r\d+$)"), R"({ path_reg "^/r\x5cd+\$" })");
  EXPECT_EQ(PathCondition("regex", "}"), "{ path_reg [}] }");
  // The "--" ends the flags, so a pattern that starts with a dash is not taken for one.
  EXPECT_EQ(PathCondition("regex", "-x"), "{ path_reg -- -x }");
  EXPECT_EQ(PathCondition("anything", "/p"), "{ path_beg /p }");
}

// The first matching deny ends the request, so the narrower rule has to lead; behind the plain
// deny, the internal page would never be sent.
TEST(PathRules, DenyWithInternalPageGivesPrivateSourcesFirst) {
  PathRule r = rule("deny", 403);
  r.InternalFile = "/etc/haproxy/general/vyr_err_1_forbidden_internal.http";
  const auto rules = PathRequestRules({r});
  ASSERT_EQ(rules.size(), 2u);
  const std::string c = "{ var(txn.vyr_host) -m str shop.example } { path_beg /admin }";
  EXPECT_EQ(rules[0].ReturnContentFormat, "errorfile");
  EXPECT_EQ(rules[0].ReturnContent, r.InternalFile);
  EXPECT_EQ(rules[0].CondTest, c + " " + kPrivate);
  EXPECT_EQ(rules[0].DenyStatus, 403);
  EXPECT_EQ(rules[1].CondTest, c);
  EXPECT_TRUE(rules[1].ReturnContent.empty());

  // The internal file is still set here, but it only counts together with status 403.
  r.Status = 404;
  const auto plain = PathRequestRules({r});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].DenyStatus, 404);
}

// "and" denies outsiders and then asks the rest for a login, "or" asks only when both tests fail,
// "basic_only" ignores the source, and other modes, the empty one included, check the source
// alone. Where a login is involved, set-var stands before auth because the auth condition looks
// the variable up.
TEST(PathRules, RestrictModes) {
  const std::string c = "{ var(txn.vyr_host) -m str shop.example } { path_beg /admin }";
  struct Case {
    std::string mode;
    bool internalPage;
    std::vector<std::string> types;
    std::string authCond;
  } cases[] = {
      {"and", true, {"deny", "deny", "set-var", "auth"}, c + " !" + kAuth},
      {"and", false, {"deny", "set-var", "auth"}, c + " !" + kAuth},
      {"or", true, {"set-var", "auth"}, c + " !" + kGroupOffice + " !" + kAuth},
      {"basic_only", false, {"set-var", "auth"}, c + " !" + kAuth},
      {"ip_only", true, {"deny", "deny"}, ""},
      {"", false, {"deny"}, ""},
  };
  for (const auto& tc : cases) {
    PathRule r = rule("restrict");
    r.Group = "office";
    r.Mode = tc.mode;
    if (tc.internalPage) r.InternalFile = "/etc/haproxy/general/p.http";
    const auto rules = PathRequestRules({r});
    EXPECT_EQ(types(rules), tc.types) << tc.mode;
    for (const auto& x : rules) {
      if (x.Type == "deny") {
        EXPECT_EQ(x.DenyStatus, 403);
        // Only the beginning is compared, because the internal page's deny has the private
        // networks appended.
        EXPECT_TRUE(x.CondTest.starts_with(c + " !" + kGroupOffice)) << x.CondTest;
      }
      if (x.Type == "set-var") {
        EXPECT_EQ(x.VarScope, "txn");
        EXPECT_EQ(x.VarName, "vyr_path_auth");
        // For group office and a credential abc the variable holds "office:abc", the key looked up
        // in the auth map.
        EXPECT_EQ(x.VarExpr, R"(str(office),concat(":",txn.vyr_token))");
        EXPECT_EQ(x.CondTest, c);
      }
      if (x.Type == "auth") {
        EXPECT_EQ(x.AuthRealm, "VYR");
        EXPECT_EQ(x.CondTest, tc.authCond) << tc.mode;
      }
    }
  }
}

TEST(PathRules, RedirectAndUnknownAction) {
  PathRule r = rule("redirect", 301);
  r.Location = "https://shop.example/new?x=50%";
  const auto rules = PathRequestRules({r, rule("teleport")});
  // Only the redirect remains: an unknown action adds no rule at all.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].RedirType, "location");
  // The target is a log format, where a single percent sign would start a variable, so it is
  // doubled.
  EXPECT_EQ(rules[0].RedirValue, "https://shop.example/new?x=50%%");
  EXPECT_EQ(rules[0].RedirCode, 301);
}

TEST(PathRules, OperatorTextCannotLeaveItsWord) {
  PathRule r = rule("restrict");
  r.Hosts = {"a.example"};
  r.Path = "/x }{ always_true";
  r.Group = "a(b)|c";
  r.Mode = "and";
  const auto rules = PathRequestRules({r});
  ASSERT_EQ(rules.size(), 3u);
  // The quotes keep the blank and braces of the path inside one word. In the group name the regex
  // characters are escaped; otherwise the "|" would split the pattern into two alternatives.
  EXPECT_EQ(rules[0].CondTest,
            R"({ var(txn.vyr_host) -m str a.example } { path_beg "/x }{ always_true" } )"
            R"x(!{ src,map_ip(/etc/haproxy/maps/vyr_ipgroups.map) -m reg "(^|/)a\x5c(b\x5c)\x5c|c(/|\$)" })x");
  // Two layers of quotes: the outer ones are for the configuration line, the inner ones keep the
  // name's ")" from closing str( early.
  EXPECT_EQ(rules[1].VarExpr, R"('str("a(b)|c"),concat(":",txn.vyr_token)')");
}

// A group stored before its name was refused never reaches the maps; its rule lets nobody in.
TEST(PathRules, GroupTheMapsCannotCarryDeniesEveryone) {
  for (const char* group : {"o'ff", "a;b", "a\\b", "x#y", "a{b}"}) {
    for (const char* mode : {"ip_only", "and", "or", "basic_only"}) {
      PathRule r = rule("restrict");
      r.Hosts = {"a.example"};
      r.Path = "/admin";
      r.Group = group;
      r.Mode = mode;
      const auto rules = PathRequestRules({r});
      // One deny for each mode, even "or" and "basic_only", which otherwise contain none:
      // RestrictRules returns before it looks at the mode.
      ASSERT_EQ(rules.size(), 1u) << group << " " << mode;
      EXPECT_EQ(rules[0].Type, "deny");
      EXPECT_EQ(rules[0].DenyStatus, 403);
      EXPECT_EQ(rules[0].CondTest, "{ var(txn.vyr_host) -m str a.example } { path_beg /admin }");
    }
  }
}

// The Data Plane API reads rule lines back with its own reader: words split at blanks and
// tabs outside quotes, a quote after a backslash does not close, "#" outside quotes starts a
// comment, and the first bare "if" or "unless" word starts the condition.
std::vector<std::string> dataplaneWords(const std::string& line) {
  std::vector<std::string> words;
  std::string cur;
  bool dq = false, sq = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Looks back one character only, so a quote after two backslashes still counts as escaped. A
    // quoted format must therefore not end in a backslash right before its closing quote.
    const bool escaped = i > 0 && line[i - 1] == '\\';
    if (!dq && !sq) {
      if (c == '#' && !escaped) break;
      if ((c == ' ' && !escaped) || c == '\t') {
        if (!cur.empty()) words.push_back(cur), cur.clear();
        continue;
      }
    }
    // Quotes and backslashes stay in the word, so it can be compared with the raw HdrFormat.
    cur += c;
    if (c == '"' && !sq && !escaped) dq = !dq;
    // Inside single quotes a backslash has no effect: the next single quote closes them.
    if (c == '\'' && !dq && (sq || !escaped)) sq = !sq;
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

TEST(HeaderRules, SurviveTheDataPlaneReader) {
  for (const char* value :
       {"if", "unless", "a b if c", "ends\\", "x\\\" if", "#x", "it's", "\"q\"", "%[src] if", "a\\\\b", "$x"}) {
    const Rule r = HeaderSetRule({"response", "X-H", value});
    const std::string line = "http-response set-header " + r.HdrName + " " + r.HdrFormat;
    const auto words = dataplaneWords(line);
    // The two keywords, the name and the format. An unquoted "#x" would be cut off as a comment
    // and leave three words; an unquoted blank would give more than four.
    ASSERT_EQ(words.size(), 4u) << line;
    EXPECT_EQ(words[3], r.HdrFormat) << line;
    EXPECT_NE(words[3], "if");
    EXPECT_NE(words[3], "unless");
    EXPECT_EQ(UnquoteHeaderFormat(words[3], "response"), value) << line;
  }
}

TEST(Lists, HeadersAndHostFeatures) {
  Backend b;
  b.TracingEnabled = true;
  b.HTTP3 = true;
  b.SSE = true;
  b.CacheEnabled = true;
  b.Header = {{"request", "Authorization", "Bearer abc"},
              {"response", "X-Plain", "v1"},
              {"response", "X-Quoted", "\"already\""}};
  const auto req = RequestRules(b);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].HdrName, "traceparent");
  EXPECT_EQ(req[0].HdrFormat, "00-%[uuid(),regsub(-,,g)]-%[uuid(),field(4,-)]%[uuid(),field(5,-)]-01");
  EXPECT_EQ(req[0].Cond, "unless");
  EXPECT_EQ(req[0].CondTest, "{ req.hdr(traceparent) -m found }");
  EXPECT_EQ(req[1].HdrFormat, "\"Bearer abc\"");

  const auto resp = ResponseRules(b);
  ASSERT_EQ(resp.size(), 5u);
  EXPECT_EQ(resp[0].HdrFormat, "v1");
  EXPECT_EQ(resp[1].HdrFormat, R"("\"already\"")");
  EXPECT_EQ(resp[2].HdrName, "Alt-Svc");
  // Counts the outer quotes and the backslashes before the inner ones, as the value is already in
  // its quoted form.
  EXPECT_EQ(resp[2].HdrFormat.size(), 23u);
  EXPECT_EQ(resp[3].HdrName, "X-Accel-Buffering");
  EXPECT_EQ(resp[3].HdrFormat, "no");
  // No TTL was set, so the default of 5 seconds applies; only a value above 0 replaces it.
  EXPECT_EQ(resp[4].HdrFormat, "\"public, max-age=5\"");
  b.CacheTTLSeconds = 60;
  EXPECT_EQ(ResponseRules(b).back().HdrFormat, "\"public, max-age=60\"");
}

TEST(SystemHeaders, AreRecognisedByNameAndValue) {
  Backend b;
  b.TracingEnabled = b.HTTP3 = b.SSE = b.CacheEnabled = true;
  // No header is configured on this backend, so each rule listed was added by a feature. One that
  // IsSystemHeader missed would read back as an operator's header.
  for (const auto& r : RequestRules(b)) EXPECT_TRUE(IsSystemHeader(r.HdrName, r.HdrFormat)) << r.HdrName;
  for (const auto& r : ResponseRules(b)) EXPECT_TRUE(IsSystemHeader(r.HdrName, r.HdrFormat)) << r.HdrName;
  EXPECT_FALSE(IsSystemHeader("traceparent", "\"00-%[uuid()]-01\""));  // the old, invalid form
  EXPECT_FALSE(IsSystemHeader("traceparent", "00-abc"));
  EXPECT_FALSE(IsSystemHeader("X-Accel-Buffering", "yes"));
  // The value would pass; the lower-case name fails, because names are compared with their exact
  // case.
  EXPECT_FALSE(IsSystemHeader("cache-control", "max-age=1"));
  EXPECT_FALSE(IsSystemHeader("Alt-Svc", "h2"));
}

TEST(Encoding, MembersInOrderWithIndexes) {
  PathRule r = rule("restrict");
  r.Group = "office";
  r.Mode = "or";
  PathRule redirect = rule("redirect", 302);
  redirect.Location = "/new";
  std::vector<Rule> rules = PathRequestRules({r, redirect});
  Backend b;
  b.ErrorReturn = ErrorReturn{404, "/f.http"};
  // Put in front, where RequestRules itself places the error answer ahead of the path rules.
  rules.insert(rules.begin(), RequestRules(b).front());
  // Compared as one string, so member order, omitted empty members and JSON escaping are all
  // fixed: the condition's \$ appears as \\$.
  EXPECT_EQ(
      EncodeRuleList(rules),
      R"j([{"type":"return","return_status_code":404,"return_content_format":"errorfile","return_content":"/f.http"},)j"
      R"j({"type":"set-var","cond":"if","cond_test":"{ var(txn.vyr_host) -m str shop.example } { path_beg /admin }",)j"
      R"j("var_scope":"txn","var_name":"vyr_path_auth","var_expr":"str(office),concat(\":\",txn.vyr_token)"},)j"
      R"j({"type":"auth","cond":"if","cond_test":"{ var(txn.vyr_host) -m str shop.example } { path_beg /admin } )j"
      R"j(!{ src,map_ip(/etc/haproxy/maps/vyr_ipgroups.map) -m reg \"(^|/)office(/|\\$)\" } )j"
      R"j(!{ var(txn.vyr_path_auth),map(/etc/haproxy/maps/vyr_auth.map) -m found }","auth_realm":"VYR"},)j"
      R"j({"type":"redirect","cond":"if","cond_test":"{ var(txn.vyr_host) -m str shop.example } { path_beg /admin }",)j"
      R"j("redir_type":"location","redir_value":"/new","redir_code":302}])j");
  EXPECT_EQ(EncodeRuleList({}), "[]");
}

}  // namespace
}  // namespace vyr::drivers::haproxy_paths
