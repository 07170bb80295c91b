// The Data Plane API keeps the configuration as text and reads it back with its own parser,
// which splits a line at blanks and tabs outside quotes (a backslash keeps a blank), ends it at
// a "#" outside quotes (a comment) and starts the condition at the first word "if" or
// "unless". Every rule line written for a backend is split that way here: a value that the
// parser would cut, re-split or take for the condition changes the rule the node runs.

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <sstream>

#include "internal/drivers/haproxy/haproxy.hpp"
#include "internal/lifecycle/context.hpp"
#include "tests/haproxy/checked_driver_test_support.hpp"
#include "tests/haproxy/node.hpp"

namespace vyr::tests::haproxy {
namespace {

using drivers::Backend;
using drivers::PathRule;
using nlohmann::json;

struct Split {
  std::vector<std::string> words;
  std::string comment;
};

// The API parser's reading of one configuration line.
Split APIWords(const std::string& s) {
  Split out;
  std::string word;
  bool single = false, dbl = false;
  auto escaped = [&s](std::size_t i) { return i > 0 && s[i - 1] == '\\'; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!single && !dbl) {
      if (c == '#' && !escaped(i)) {
        if (!word.empty()) out.words.push_back(word);
        out.comment = s.substr(i + 1);
        return out;
      }
      if ((c == ' ' && !escaped(i)) || c == '\t') {
        if (!word.empty()) out.words.push_back(word);
        word.clear();
        continue;
      }
    }
    word += c;
    if (c == '"') {
      if (dbl) {
        if (!escaped(i)) dbl = false;
      } else if (!single && !escaped(i)) {
        dbl = true;
      }
    } else if (c == '\'') {
      if (single) {
        single = false;
      } else if (!dbl && !escaped(i)) {
        single = true;
      }
    }
  }
  if (!word.empty()) out.words.push_back(word);
  return out;
}

std::string Join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

std::string Text(const json& rule, const char* member) {
  auto it = rule.find(member);
  if (it == rule.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Every fault the parser's reading of `line` shows against the rule the driver wrote.
std::vector<std::string> Faults(const std::string& line, const json& rule) {
  std::vector<std::string> faults;
  const Split s = APIWords(line);
  if (!s.comment.empty()) faults.push_back("cut at \"#\": the node drops \"" + s.comment + "\"");
  std::size_t cond = 0;
  while (cond < s.words.size() && s.words[cond] != "if" && s.words[cond] != "unless") ++cond;
  const std::string wantCond = Text(rule, "cond");
  if (wantCond.empty() && cond < s.words.size()) {
    faults.push_back("a condition the rule lacks starts at word " + std::to_string(cond));
  }
  if (!wantCond.empty()) {
    if (cond >= s.words.size() || s.words[cond] != wantCond) faults.push_back("the condition is not found");
    if (Join(s.words, cond + 1, s.words.size()) != Text(rule, "cond_test")) {
      faults.push_back("the condition reads \"" + Join(s.words, cond + 1, s.words.size()) + "\"");
    }
  }
  const std::string type = Text(rule, "type");
  auto expect = [&](const char* what, const std::string& have, const std::string& want) {
    if (have != want) faults.push_back(std::string(what) + " reads \"" + have + "\", written \"" + want + "\"");
  };
  if (type == "set-header") {
    expect("hdr_name", s.words.size() > 2 ? s.words[2] : "", Text(rule, "hdr_name"));
    expect("hdr_format", Join(s.words, 3, cond), Text(rule, "hdr_format"));
  } else if (type == "redirect") {
    expect("redir_type", s.words.size() > 2 ? s.words[2] : "", Text(rule, "redir_type"));
    expect("redir_value", s.words.size() > 3 ? s.words[3] : "", Text(rule, "redir_value"));
  } else if (type == "set-var") {
    expect("set-var", s.words.size() > 1 ? s.words[1] : "",
           "set-var(" + Text(rule, "var_scope") + "." + Text(rule, "var_name") + ")");
    expect("var_expr", Join(s.words, 2, cond), Text(rule, "var_expr"));
  }
  return faults;
}

class APIParser : public CheckedDriverTest {
 protected:
  // Applies `b` (each commit checked by `haproxy -c`) and returns the faults of its rule lines.
  std::vector<std::string> faultsOf(const Backend& b) {
    auto err = driver_.ApplyBackend(ctx_, b);
    EXPECT_OK(err) << b.Name << ": " << err.text();
    if (!err.ok()) return {"not applied"};
    const auto state = node_.fake().snapshot();
    const auto* section = state.committed.backend(b.Name);
    if (section == nullptr) return {"not on the node"};
    fakes::dataplane::Configuration one;
    one.backends.push_back(*section);
    std::string error;
    std::istringstream text(RenderSections(one, error));
    EXPECT_EQ(error, "");
    std::vector<json> rules(section->requestRules.begin(), section->requestRules.end());
    rules.insert(rules.end(), section->responseRules.begin(), section->responseRules.end());
    std::vector<std::string> faults;
    std::size_t i = 0;
    for (std::string line; std::getline(text, line);) {
      if (!line.starts_with("    http-request ") && !line.starts_with("    http-response ")) continue;
      if (i >= rules.size()) return {"more lines than rules"};
      for (const auto& f : Faults(line.substr(4), rules[i])) faults.push_back(line.substr(4) + ": " + f);
      ++i;
    }
    if (i != rules.size()) faults.push_back("fewer lines than rules");
    return faults;
  }
};

TEST(APIWords, SplitsAsTheAPIsParser) {
  EXPECT_EQ(APIWords("a  b\tc").words, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(APIWords(R"(a "b c" 'd e' f\ g)").words, (std::vector<std::string>{"a", "\"b c\"", "'d e'", "f\\ g"}));
  EXPECT_EQ(APIWords("a #b").comment, "b");
  EXPECT_EQ(APIWords("a \"#b\"").comment, "");
  EXPECT_EQ(APIWords(R"(a "b\" c")").words, (std::vector<std::string>{"a", R"("b\" c")"}));
}

TEST_F(APIParser, PathRuleLinesReadBackAsWritten) {
  const struct {
    std::vector<PathRule> rules;
  } cases[] = {
      {{rule("prefix", "/a b#c\"d'e\\f$g%h", "deny", 404), rule("prefix", "-i", "deny", 404),
        rule("regex", "}", "deny", 404), rule("regex", "{", "deny", 404), rule("exact", "/x }", "deny", 404),
        rule("regex", R"(^/adm(in)?/[0-9]+\.php$)", "deny", 403), rule("prefix", "/it's", "deny", 404),
        rule("prefix", "/tab\there", "deny", 404)}},
      {{[] {
        PathRule r = rule("prefix", "/moved", "redirect", 301);
        r.Location = "https://shop.example/new?x=50%25&y=$HOME#top";
        return r;
      }()}},
  };
  std::vector<PathRule> restricts;
  for (const char* mode : {"ip_only", "and", "or", "basic_only"}) {
    PathRule r = rule("prefix", "/admin", "restrict");
    r.Group = "o'ff ice \"#$%";
    r.Mode = mode;
    restricts.push_back(r);
  }
  int n = 0;
  for (const auto& c : cases) {
    Backend b;
    b.Name = "vyr_pool_rules_" + std::to_string(n++);
    b.PathRules = c.rules;
    for (const auto& f : faultsOf(b)) ADD_FAILURE() << f;
  }
  Backend b;
  b.Name = "vyr_pool_restricts";
  b.PathRules = restricts;
  for (const auto& f : faultsOf(b)) ADD_FAILURE() << f;
}

TEST_F(APIParser, HeaderAndFeatureLinesReadBackAsWritten) {
  Backend b;
  b.Name = "vyr_host_features";
  b.Header = {{"request", "X-Forwarded-Proto", "https"},
              {"request", "Authorization", "Bearer abc def"},
              {"request", "X-$a%b#c'd", "v"},
              {"request", "X-Condition", "a if b unless c"},
              {"request", "X-Tab", "a\tb"},
              {"response", "X-Note", "50% \"off\" #1 $HOME \\o/ 'q'"},
              {"response", "X-Template", "%[src] %{+Q}o"},
              {"response", "X-Quoted", "\"already quoted\""},
              {"response", "X-Hash", "#"},
              {"response", "X-Empty", ""}};
  b.TracingEnabled = true;
  b.HTTP3 = true;
  b.SSE = true;
  b.CacheEnabled = true;
  b.CacheTTLSeconds = 120;
  b.WAFEnabled = true;
  b.WAFSQLi = b.WAFXSS = b.WAFLFI = b.WAFScanners = true;
  for (const auto& f : faultsOf(b)) ADD_FAILURE() << f;
}

// A value that is the bare word "if" or "unless" is taken for the condition unless the rule
// builder quotes it: the node would run "set-header X-If" with an empty value.
TEST_F(APIParser, ConditionWordsAsValuesStayValues) {
  Backend b;
  b.Name = "vyr_host_words";
  b.Header = {{"request", "X-If", "if"}, {"response", "X-Unless", "unless"}};
  b.PathRules = {rule("prefix", "if", "deny", 404), rule("exact", "unless", "deny", 404)};
  for (const auto& f : faultsOf(b)) ADD_FAILURE() << f;
}

// A quoted value that ends in a backslash: the parser takes the closing quote for an escaped
// one and reads the rest of the line, condition included, into the value.
TEST_F(APIParser, TrailingBackslashKeepsTheCondition) {
  Backend b;
  b.Name = "vyr_host_backslash";
  b.Header = {{"request", "X-End", "end \\"}};
  b.PathRules = {rule("prefix", "/x y\\", "deny", 404)};
  for (const auto& f : faultsOf(b)) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace vyr::tests::haproxy
