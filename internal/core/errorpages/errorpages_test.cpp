/*
 * Checks the case table, the drawings, the rendered pages and the raw responses against literal
 * expectations. The tests on defaults take each case from the table and look for its fields in the
 * finished page, so a field lost between table and template shows up. That works on unescaped text
 * only because no built-in text contains a character that Render escapes; a new text with an
 * ampersand or quote would need an escaped expectation. Escaping itself is tested with made-up
 * content.
 */
#include "internal/core/errorpages/errorpages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace vyr::core::errorpages {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Error profiles refuse pages above this size, so the seeded standard pages must stay below.
constexpr size_t kProfilePageLimit = 15000;

TEST(Cases, NineKeysAndStatusesInOrder) {
  const std::vector<std::pair<std::string, int>> want = {
      {"not_found", 404},    {"forbidden_internal", 403}, {"forbidden_external", 403},
      {"unauthorized", 401}, {"too_many_requests", 429},  {"internal_error", 500},
      {"bad_gateway", 502},  {"unavailable", 503},        {"timeout", 504},
  };
  // An assertion, not an expectation: the loop below indexes the table by the length of the wanted
  // list, so a shorter table would be read past its end.
  ASSERT_EQ(Cases().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(Cases()[i].key, want[i].first);
    EXPECT_EQ(Cases()[i].status, want[i].second);
  }
}

// The dash is spelled out as its UTF-8 bytes E2 80 94, so a changed encoding or a replaced dash in
// the table fails here. Positions 0 and 7 are not_found and unavailable.
TEST(Cases, TextsKeepTheirDashes) {
  const auto& nf = Cases()[0];
  EXPECT_EQ(nf.text,
            "Die Adresse ist diesem Server nicht bekannt. Vielleicht ein Tippfehler \xE2\x80\x94 "
            "oder der Dienst ist umgezogen.");
  EXPECT_EQ(Cases()[7].text,
            "Der Dienst ist im Moment nicht erreichbar \xE2\x80\x94 vermutlich nur kurz. "
            "Versuche es in ein paar Minuten noch einmal.");
}

TEST(Defaults, RendersEveryCase) {
  auto pages = Defaults();
  ASSERT_EQ(pages.size(), 9u);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(std::string(c.key));
    auto it = pages.find(std::string(c.key));
    // Stops before the iterator is dereferenced if a page is missing.
    ASSERT_NE(it, pages.end());
    const std::string& page = it->second;
    std::string status = std::to_string(c.status);
    EXPECT_THAT(page, HasSubstr("<html lang=\"de\">"));
    EXPECT_THAT(page, HasSubstr("<title>" + status + " \xC2\xB7 " + std::string(c.title) + "</title>"));
    EXPECT_THAT(page, HasSubstr("<p class=\"code\">" + status + "</p>"));
    EXPECT_THAT(page, HasSubstr("<h1>" + std::string(c.title) + "</h1>"));
    EXPECT_THAT(page, HasSubstr(std::string(c.text)));
    EXPECT_THAT(page, HasSubstr("<strong>" + std::string(c.title_en) + "</strong>" + std::string(c.text_en)));
    EXPECT_THAT(page, HasSubstr("--accent:" + std::string(c.accent) + ";"));
    // Two hex digits after the accent are its alpha: 22 is 34/255, about 13 percent, for light
    // mode, and 33 is 51/255, 20 percent, for dark mode. The brace in the next check ties it to
    // the end of the dark rule.
    EXPECT_THAT(page, HasSubstr("--tint:" + std::string(c.accent) + "22;"));
    EXPECT_THAT(page, HasSubstr("--tint:" + std::string(c.accent) + "33}"));
    EXPECT_THAT(page, HasSubstr(std::string(c.illustration)));
    // A leftover opening marker would mean a placeholder reached the page unreplaced.
    EXPECT_THAT(page, Not(HasSubstr("{{")));
    EXPECT_LE(page.size(), kProfilePageLimit);
  }
}

TEST(Defaults, TimeoutShows504) {
  // Copies the page, since the map is a temporary that dies at the end of this statement.
  const std::string page = Defaults().at("timeout");
  EXPECT_THAT(page, HasSubstr("<title>504 \xC2\xB7 Das dauert zu lange</title>"));
  EXPECT_THAT(page, HasSubstr("<p class=\"code\">504</p>"));
}

TEST(Illustrations, DrawOnlyWithPageColoursAndAnimateOnePart) {
  const std::map<std::string, std::string> animation = {
      {"not_found", "animation:swing 3s ease-in-out infinite"},
      {"forbidden_internal", "animation:bob 2.4s ease-in-out infinite"},
      {"forbidden_external", "animation:bob 2.4s ease-in-out infinite"},
      {"unauthorized", "animation:swing 2.6s ease-in-out infinite"},
      {"too_many_requests", "animation:flip 3.2s ease-in-out infinite"},
      {"internal_error", "animation:spin 6s linear infinite"},
      {"bad_gateway", "animation:pulse 1.6s ease-in-out infinite"},
      {"unavailable", "animation:pulse 1.6s ease-in-out infinite"},
      {"timeout", "animation:flip 3.2s ease-in-out infinite"},
  };
  // Group 2 is the paint value. The equals sign directly after the name keeps stroke-width and
  // similar attributes out. The "re" delimiter is needed because the pattern itself contains a
  // parenthesis followed by a quote.
  const std::regex paint(R"re((fill|stroke)="([^"]*)")re");
  for (const Case& c : Cases()) {
    SCOPED_TRACE(std::string(c.key));
    std::string svg(c.illustration);
    EXPECT_THAT(svg, ::testing::StartsWith(R"(<svg viewBox="0 0 120 120" aria-hidden="true">)"));
    EXPECT_THAT(svg, EndsWith("</svg>"));
    EXPECT_THAT(svg, HasSubstr("class=\"a\""));
    EXPECT_THAT(svg, HasSubstr(animation.at(std::string(c.key))));
    // Rules out hex colours anywhere in the drawing, including inside style attributes that the
    // pattern above does not look at.
    EXPECT_THAT(svg, Not(HasSubstr("#")));
    int paints = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), paint); it != std::sregex_iterator(); ++it, ++paints) {
      std::string v = (*it)[2];
      EXPECT_TRUE(v == "none" || v == "var(--accent)" || v == "var(--muted)" || v == "var(--card)") << v;
    }
    // Without a match the loop would pass without having checked anything.
    EXPECT_GT(paints, 0);
  }
}

TEST(Render, EscapesTextsAndKeepsIllustration) {
  // The mixed-case accent must be accepted. The title holds all five escaped characters, and its
  // ampersand must be escaped exactly once.
  Content content{404, "#A1b2C3", "a<b & \"c\" 'd'>", "x<y", "<en>", "t&e", "<svg><g class=\"a\"/></svg>"};
  auto page = Render(content);
  ASSERT_TRUE(page.ok()) << page.error().text();
  const std::string esc = "a&lt;b &amp; &#34;c&#34; &#39;d&#39;&gt;";
  EXPECT_THAT(*page, HasSubstr("<title>404 \xC2\xB7 " + esc + "</title>"));
  EXPECT_THAT(*page, HasSubstr("<h1>" + esc + "</h1>"));
  EXPECT_THAT(*page, HasSubstr("<p class=\"de\">x&lt;y</p>"));
  EXPECT_THAT(*page, HasSubstr("<strong>&lt;en&gt;</strong>t&amp;e"));
  EXPECT_THAT(*page, HasSubstr("<svg><g class=\"a\"/></svg>"));
  EXPECT_THAT(*page, Not(HasSubstr("x<y")));
}

TEST(Render, RefusesAccentsThatAreNotHexColours) {
  // Three values have the right length of seven and fail on content: "#12345g" on its last digit,
  // "4f7cff0" on the missing hash, and the last one on its quote. The long one would close the CSS
  // rule and open another.
  for (std::string bad :
       {"", "#fff", "red", "#12345g", "#1234567", "4f7cff0", "#4f7cff;}body{display:none", "#4f7cf\""}) {
    SCOPED_TRACE(bad);
    Content content{404, bad, "t", "x", "t", "x", ""};
    auto page = Render(content);
    EXPECT_FALSE(page.ok());
  }
}

TEST(Response, EmptyBodyHasExactHeaders) {
  EXPECT_EQ(Response(404, ""),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
            "img-src data:; font-src data:\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  EXPECT_THAT(Response(404, ""), EndsWith("Content-Length: 0\r\n\r\n"));
}

TEST(Response, LengthCountsBytes) {
  // Counting characters would announce 5 and leave half of the body outside the declared length.
  const std::string body = "\xC3\xA4\xC3\xB6\xC3\xBC \xE2\x80\x94";  // "äöü —": 5 runes, 10 bytes
  std::string r = Response(503, body);
  EXPECT_THAT(r, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(r, EndsWith("Content-Length: 10\r\n\r\n" + body));
}

TEST(StatusText, ReasonPhrases) {
  const std::map<int, std::string> want = {
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {200, "OK"},
      {422, "Unprocessable Entity"},
      {599, ""},
      {0, ""},
      {-1, ""},
  };
  for (const auto& [status, text] : want) EXPECT_EQ(StatusText(status), text) << status;
  // The space after the status stays even when the phrase is empty, as the HTTP/1.1 status line
  // requires.
  EXPECT_THAT(Response(599, "x"), ::testing::StartsWith("HTTP/1.1 599 \r\n"));
}

}  // namespace
}  // namespace vyr::core::errorpages
