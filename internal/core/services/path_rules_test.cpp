/*
 * Runs rule lists through ValidatedPathRules against a stored IP group, and tests
 * ValidPathPattern, ValidLocation and KeptLiteral directly. Outcomes are compared as text: Refusal
 * turns an error into its key and parameters, and gives "ok" when there is none. The tables
 * therefore pin the order of the checks as well as their verdicts, because an input with two
 * faults must report one particular key.
 */
#include "internal/core/services/path_rules.hpp"

#include <gtest/gtest.h>

#include "internal/core/domain/json.hpp"
#include "internal/core/services/publishing_test_support.hpp"

namespace vyr::core::services {
namespace {

using domain::PathRule;
using testing::Refusal;

struct PathRulesTest : testing::PublishingFixture {
  // Stored before each test body runs, so restrict rules have a group that FindByID can find.
  std::uint64_t office = AddGroup("office").ID;

  errs::Result<std::vector<PathRule>> Check(const std::vector<PathRule>& rules) {
    return ValidatedPathRules(rules, *groups);
  }
  std::string RefusalOf(const PathRule& rule) { return Refusal(Check({rule}).error()); }
};

// The defaults match the normalised form of a rule without status, group or location, so expected
// results can be written with the same helper.
PathRule Rule(std::string match, std::string path, std::string action, std::int64_t status = 0,
              std::optional<std::uint64_t> group = std::nullopt, std::string location = "") {
  return PathRule{std::move(match), std::move(path), std::move(action), status, group, std::move(location)};
}

// The size is compared before blank rules are dropped. The 51st rule here has a blank path and
// would be skipped later, yet it takes the list over the limit.
TEST_F(PathRulesTest, LimitCountsBlankRulesToo) {
  std::vector<PathRule> rules(50, Rule("prefix", "/a", "deny"));
  EXPECT_TRUE(Check(rules).ok());
  rules.push_back(Rule("bogus", "  ", "bogus"));
  EXPECT_EQ(Refusal(Check(rules).error()), "errors.path.too_many max=50");
}

// A blank path skips the rule before its match and action are read, so "Exact" and "nonsense"
// raise no error.
TEST_F(PathRulesTest, BlankPathDropsTheRuleUnlooked) {
  auto kept = Check({Rule("Exact", " \t ", "nonsense"), Rule("prefix", "  /keep  ", "deny")});
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Path, "/keep");
}

TEST_F(PathRulesTest, FirstFaultDecides) {
  // Two faults in each input; the one found first in the check order is reported.
  struct Case {
    std::vector<PathRule> rules;
    std::string want;
  } cases[] = {
      {{Rule("prefix", "/a#b", "deny", 302)}, "errors.path.chars path=/a#b"},
      {{Rule("Exact", "no-slash", "deny")}, "errors.path.match_invalid match=Exact"},
      {{Rule("exact", "no-slash", "bogus")}, "errors.path.slash path=no-slash"},
      {{Rule("regex", "(", "deny", 999)}, "errors.path.regex path=("},
      {{Rule("prefix", "/x", "Deny", 999)}, "errors.path.action_invalid action=Deny"},
      {{Rule("prefix", "/r", "redirect", 200, std::nullopt, "ftp://x")}, "errors.path.redirect_status path=/r"},
      {{Rule("prefix", "/g", "restrict", 0, 0)}, "errors.path.group_required path=/g"},
      {{Rule("prefix", "/g", "restrict", 0, 9999)}, "errors.host.ip_group_unknown"},
      {{Rule("prefix", "/ok", "deny"), Rule("prefix", "/bad", "deny", 302), Rule("x", "y", "z")},
       "errors.path.deny_status path=/bad"},
  };
  // Within a rule the order is characters, match kind with its slash or regex check, action,
  // status, then location or group. "Exact" with "no-slash" reports the match, since kinds are
  // compared case-sensitively and the slash is only looked at for "exact" and "prefix". Across
  // rules the earliest faulty one wins, so "/bad" hides the third rule.
  for (const auto& c : cases) EXPECT_EQ(Refusal(Check(c.rules).error()), c.want) << c.want;
}

TEST_F(PathRulesTest, PatternCharactersAndMatches) {
  struct Case {
    std::string match, path, want;
  } cases[] = {
      {"exact", "/a b", "errors.path.chars path=/a b"},
      {"prefix", "/a\"", "errors.path.chars path=/a\""},
      {"prefix", "/a'", "errors.path.chars path=/a'"},
      {"regex", "^/a\tb", "errors.path.chars path=^/a\tb"},
      // Control bytes would be dropped by the rule quoting: refused rather than changed.
      {"prefix", std::string("/a\x01", 3), "errors.path.chars path=/a\x01"},
      {"prefix", "/a\x7F", "errors.path.chars path=/a\x7F"},
      {"regex", "api/v[0-9]+", "ok"},  // a regex needs no leading slash
      {"regex", "a{2,1}", "errors.path.regex path=a{2,1}"},
      {"regex", "(?<name>x)", "errors.path.regex path=(?<name>x)"},
      {"regex", "(?P<name>x)$", "ok"},
      // Valid in RE2, refused by the node's PCRE2 (byte mode: no code point above 0xFF).
      {"regex", "^/\\x{100}", "errors.path.regex path=^/\\x{100}"},
      {"regex", "[^\\x{17F}]", "errors.path.regex path=[^\\x{17F}]"},
      {"regex", "^/\\x{0041}\\x{ff}", "ok"},
      {"regex", "^/\\\\x{100}", "ok"},  // an escaped backslash, then literal text
      {"prefix", "/$x\\y", "ok"},       // quoted, not refused
      // Clients send non-ASCII percent-encoded: such a rule would never match.
      {"prefix", "/caf\xc3\xa9/$x\\y", "errors.path.chars path=/caf\xc3\xa9/$x\\y"},
      {"exact", "/caf\xc3\xa9", "errors.path.chars path=/caf\xc3\xa9"},
      {"regex", "^/\xe2\x82\xac", "errors.path.chars path=^/\xe2\x82\xac"},
      {"prefix", "/caf%C3%A9", "ok"},
      {"prefix", "-dash", "errors.path.slash path=-dash"},
      {"regex", "}", "ok"},
      // A repetition without bound of something that repeats without bound costs the node
      // exponential time on a path that almost matches.
      {"regex", "^/(a+)+$", "errors.path.regex_nested path=^/(a+)+$"},
      {"regex", "^/(?:a|b*)*x", "errors.path.regex_nested path=^/(?:a|b*)*x"},
      {"regex", "^/((ab)+c)*$", "errors.path.regex_nested path=^/((ab)+c)*$"},
      {"regex", "(a{1,}){2,}?", "errors.path.regex_nested path=(a{1,}){2,}?"},
      {"regex", "(?i:x*y)+", "errors.path.regex_nested path=(?i:x*y)+"},
      {"regex", "(?P<n>[a-z]+)+", "errors.path.regex_nested path=(?P<n>[a-z]+)+"},
      {"regex", "^/(a+)?$", "ok"},         // the outer one is bounded
      {"regex", "^/(ab+){2,5}$", "ok"},    // likewise
      {"regex", "^/(ab)+/[a-z]+$", "ok"},  // only one level repeats without bound
      {"regex", "^/[(a+)]+$", "ok"},       // a class, not a group
      {"regex", "^/\\(a+\\)+$", "ok"},     // escaped parentheses
      {"regex", "^/\\Q(a+)\\E+$", "ok"},   // quoted text
      {"regex", "(?i)(a){3}x+", "ok"},
      {"regex", "^/(a{2,3})*$", "ok"},
  };
  // Calls the pattern check directly, so paths are not trimmed first and no action can affect the
  // outcome.
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal(ValidPathPattern(c.match, c.path)), c.want) << c.match << " " << c.path;
  }
}

// Each action clears the fields it does not use: deny drops group and location, redirect drops the
// group, and restrict drops the location and sets the status to 0. A status of 0 becomes 403 for
// deny and 302 for redirect.
TEST_F(PathRulesTest, ActionsNormaliseStatusGroupAndLocation) {
  auto kept = Check({
      Rule("prefix", "/d", "deny", 0, office, "/somewhere"),
      Rule("prefix", "/d404", "deny", 404),
      Rule("prefix", "/r", "redirect", 0, office, "  https://shop.example/x  "),
      Rule("prefix", "/r301", "redirect", 301, std::nullopt, "/new"),
      Rule("exact", "/g", "restrict", 404, office, "/ignored"),
  });
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  ASSERT_EQ(kept->size(), 5u);
  // Comparing the whole JSON also catches a group or location that should have been cleared but
  // was left behind.
  EXPECT_EQ(domain::ToJSON((*kept)[0]), domain::ToJSON(Rule("prefix", "/d", "deny", 403)));
  EXPECT_EQ(domain::ToJSON((*kept)[1]), domain::ToJSON(Rule("prefix", "/d404", "deny", 404)));
  EXPECT_EQ(domain::ToJSON((*kept)[2]),
            domain::ToJSON(Rule("prefix", "/r", "redirect", 302, std::nullopt, "https://shop.example/x")));
  EXPECT_EQ(domain::ToJSON((*kept)[3]), domain::ToJSON(Rule("prefix", "/r301", "redirect", 301, std::nullopt, "/new")));
  EXPECT_EQ(domain::ToJSON((*kept)[4]), domain::ToJSON(Rule("exact", "/g", "restrict", 0, office)));

  // The stored form leaves out a zero status, an absent group and an empty location.
  domain::ProxyHost h;
  h.SetPathList(*kept);
  // "ip_group_id" must directly follow "action", which fails if the zero status were written
  // between them.
  EXPECT_NE(h.PathEntries.find(R"({"match":"exact","path":"/g","action":"restrict","ip_group_id":)"), std::string::npos)
      << h.PathEntries;
}

// Zero is absent from the refused values because it selects the default. Other values outside the
// set are refused, -1 included, and 301 and 302 are valid for redirect but not for deny.
TEST_F(PathRulesTest, Statuses) {
  for (std::int64_t s : {403, 404, 410, 500}) EXPECT_EQ(RefusalOf(Rule("prefix", "/p", "deny", s)), "ok") << s;
  for (std::int64_t s : {301, 302, 401, -1}) {
    EXPECT_EQ(RefusalOf(Rule("prefix", "/p", "deny", s)), "errors.path.deny_status path=/p") << s;
  }
  for (std::int64_t s : {301, 302, 307, 308}) {
    EXPECT_EQ(RefusalOf(Rule("prefix", "/p", "redirect", s, std::nullopt, "/x")), "ok") << s;
  }
  for (std::int64_t s : {303, 403}) {
    EXPECT_EQ(RefusalOf(Rule("prefix", "/p", "redirect", s, std::nullopt, "/x")), "errors.path.redirect_status path=/p")
        << s;
  }
}

TEST(ValidLocation, Targets) {
  struct Case {
    std::string location;
    bool ok;
  } cases[] = {
      {"/", true},
      {"/anything?at=all&even=%zz", true},  // a path passes unchecked
      {"//other.example/x", true},
      {"http://shop.example", true},
      {"HTTPS://shop.example/x?y#z", true},
      {"https://user:pw@shop.example:8443/", true},
      {"http://[::1]:8080/", true},
      {"http://:80", true},  // the host part holds the port
      {"ftp://shop.example", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user@/x", false},
      {"https:shop.example", false},
      {"shop.example/x", false},
      {"", false},
      {"/a b", false},
      {"https://a.example/\"", false},
      {"https://a.example/'", false},
      {"https://sh{op.example", false},
      {"https://shop.example:8x", false},
      {"https://shop.example/%zz", false},
      {"https://[::1/", false},
      {std::string("/ok\x02", 4), false},  // the rule quoting would drop the control byte
      {"/tab\there", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidLocation(c.location), c.ok) << c.location;
}

// Text is kept when quoting and unquoting it gives back the same bytes, so quotes, "$" and
// backslashes pass although they need quoting.
TEST(KeptLiteral, OnlyControlBytesOtherThanTabAreLost) {
  for (std::string_view kept :
       {"plain", "a b", "\"quoted\"", "#x", "$HOME", "back\\slash", "tab\there", "caf\xc3\xa9", "100%", "it's", ""}) {
    EXPECT_TRUE(KeptLiteral(kept)) << kept;
  }
  // The explicit length 4 keeps the NUL byte in the string; without it the text would end at "nul"
  // and count as kept.
  for (std::string lost : {std::string("nul\0", 4), std::string("cr\r"), std::string("lf\n"), std::string("del\x7F"),
                           std::string("esc\x1B[0m")}) {
    EXPECT_FALSE(KeptLiteral(lost)) << lost;
  }
}

}  // namespace
}  // namespace vyr::core::services
