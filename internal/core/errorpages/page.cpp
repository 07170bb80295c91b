/*
 * Turns a case into a finished HTML page. The template is parsed once into a list of literal
 * pieces and placeholders, and Render walks that list, copying the pieces and filling in the
 * values; Defaults does this for the whole case table. Values are inserted after parsing, so a
 * text that happens to contain a placeholder is shown as written and not expanded. A wrong accent
 * from a caller comes back as an error, while a broken template or built-in case panics, since no
 * input could cause it.
 */
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/core/errorpages/errorpages.hpp"

namespace vyr::core::errorpages {
namespace {

// The one page every case renders into; {{Name}} marks a placeholder. The CSS never holds
// "{{", so braces of rules and media queries are plain text.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>{{Status}} · {{Title}}</title>
<style>
:root{--bg:#f4f6fb;--card:#ffffff;--text:#1d2433;--muted:#5d6678;--accent:{{Accent}};--tint:{{Accent}}22;color-scheme:light dark}
@media (prefers-color-scheme:dark){:root{--bg:#0f131a;--card:#171c26;--text:#e8ecf3;--muted:#98a2b3;--tint:{{Accent}}33}}
*{box-sizing:border-box}
html{height:100%}
body{min-height:100%;margin:0;padding:24px;display:flex;align-items:center;justify-content:center;background:radial-gradient(circle at 50% 28%,var(--tint),transparent 62%) fixed,var(--bg);color:var(--text);font:16px/1.6 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;-webkit-font-smoothing:antialiased}
.card{width:100%;max-width:560px;padding:40px 36px 32px;background:var(--card);border-radius:20px;box-shadow:0 1px 3px rgba(0,0,0,.08),0 18px 48px -12px rgba(0,0,0,.22);text-align:center;animation:rise .7s cubic-bezier(.2,.8,.2,1) both}
.card svg{display:block;width:132px;height:132px;margin:0 auto 14px;overflow:visible}
.code{margin:0 0 4px;color:var(--accent);font-size:15px;font-weight:700;letter-spacing:.4em;text-indent:.4em}
h1{margin:0 0 12px;font-size:24px;line-height:1.3;font-weight:700;text-wrap:balance}
.de{margin:0;color:var(--muted)}
.en{margin-top:24px;padding-top:20px;border-top:1px solid var(--tint);color:var(--muted);font-size:14px}
.en strong{display:block;margin-bottom:2px;color:var(--text)}
@keyframes rise{from{opacity:0;transform:translateY(18px)}to{opacity:1;transform:none}}
@keyframes bob{0%,100%{transform:translateY(0)}50%{transform:translateY(-7px)}}
@keyframes swing{0%,100%{transform:rotate(-16deg)}50%{transform:rotate(16deg)}}
@keyframes spin{to{transform:rotate(360deg)}}
@keyframes pulse{0%,100%{opacity:.35;transform:scale(.88)}50%{opacity:1;transform:scale(1.06)}}
@keyframes flip{0%,40%{transform:rotate(0)}50%,90%{transform:rotate(180deg)}100%{transform:rotate(360deg)}}
@media (prefers-reduced-motion:reduce){*,*::before,*::after{animation:none!important}}
</style>
</head>
<body>
<main class="card">
{{Illustration}}
<p class="code">{{Status}}</p>
<h1>{{Title}}</h1>
<p class="de">{{Text}}</p>
<div class="en" lang="en"><strong>{{TitleEN}}</strong>{{TextEN}}</div>
</main>
</body>
</html>
)html";

// A new placeholder needs an entry here, a name in FieldNamed and a branch in the switch of
// Render.
enum class Field { kStatus, kAccent, kTitle, kText, kTitleEN, kTextEN, kIllustration };

std::optional<Field> FieldNamed(std::string_view name) {
  if (name == "Status") return Field::kStatus;
  if (name == "Accent") return Field::kAccent;
  if (name == "Title") return Field::kTitle;
  if (name == "Text") return Field::kText;
  if (name == "TitleEN") return Field::kTitleEN;
  if (name == "TextEN") return Field::kTextEN;
  if (name == "Illustration") return Field::kIllustration;
  return std::nullopt;
}

// A template split into literal text and placeholders, in document order.
struct Segment {
  // A view into the parsed source, which must outlive the segment; empty when field is set.
  std::string_view literal;
  std::optional<Field> field;
};
using Parsed = std::vector<Segment>;

// Alternates between finding an opening marker and its closing one. For "a{{Title}}b", open is 1
// and close is 8, so the name is the 5 bytes from 3, parsing resumes at 10, and the result is "a",
// the title field, "b". An empty source gives an empty list.
errs::Result<Parsed> Parse(std::string_view source) {
  Parsed out;
  size_t pos = 0;
  while (pos < source.size()) {
    size_t open = source.find("{{", pos);
    if (open == std::string_view::npos) {
      out.push_back({source.substr(pos), std::nullopt});
      break;
    }
    // Skips the empty piece that would arise when the source starts with a placeholder or two of
    // them touch.
    if (open > pos) out.push_back({source.substr(pos, open - pos), std::nullopt});
    // Closing braces count only after an opening marker. In the dark-mode rule, "{{Accent}}33}}"
    // ends the placeholder at the first pair, and the second pair stays CSS text.
    size_t close = source.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return errs::Newf("unclosed placeholder at byte {}", open);
    }
    std::string_view name = source.substr(open + 2, close - open - 2);
    auto field = FieldNamed(name);
    if (!field) return errs::Newf("unknown placeholder \"{}\" at byte {}", name, open);
    out.push_back({{}, field});
    pos = close + 2;
  }
  return out;
}

const Parsed& PageTemplate() {
  // Parsed on first use and then shared. The segments can be kept because they point into kPage, a
  // string literal.
  static const Parsed parsed = [] {
    auto p = Parse(kPage);
    if (!p) errs::Panic("error page template: " + p.error().text());
    return std::move(p).value();
  }();
  return parsed;
}

// Makes text fit for both element content and quoted attributes. One pass over the input means the
// ampersands it writes are not escaped again: "a<b" becomes "a&lt;b". Bytes of multi-byte UTF-8
// characters never equal these ASCII characters and pass through whole.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// The accent lands inside CSS declarations, so only a plain hex colour may pass.
bool IsHexColour(std::string_view s) {
  // The length is tested first so that an empty string is never indexed. Exactly six digits are
  // needed because the template appends two more as alpha: "#4f7cff" becomes "#4f7cff22", whereas
  // "#fff" would become the invalid "#fff22".
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

errs::Result<std::string> Render(const Content& content) {
  if (!IsHexColour(content.accent)) {
    return errs::Newf("accent \"{}\" is not a #RRGGBB colour", content.accent);
  }
  std::string out;
  // An estimate that avoids repeated growth, with 1024 bytes spare for the texts; longer ones
  // merely reallocate.
  out.reserve(kPage.size() + content.illustration.size() + 1024);
  for (const Segment& seg : PageTemplate()) {
    if (!seg.field) {
      out.append(seg.literal);
      continue;
    }
    switch (*seg.field) {
      case Field::kStatus: out += std::to_string(content.status); break;
      case Field::kAccent: out += content.accent; break;
      case Field::kTitle: AppendEscaped(out, content.title); break;
      case Field::kText: AppendEscaped(out, content.text); break;
      case Field::kTitleEN: AppendEscaped(out, content.title_en); break;
      case Field::kTextEN: AppendEscaped(out, content.text_en); break;
      // Appended without escaping, or the markup would show as text.
      case Field::kIllustration: out += content.illustration; break;
    }
  }
  return out;
}

// Renders afresh on each call. The map sorts by key, so callers that need the fixed order must
// walk Cases() and look pages up.
std::map<std::string, std::string> Defaults() {
  std::map<std::string, std::string> pages;
  for (const Case& c : Cases()) {
    // Filled by position, so the order must follow the members of Content; the four texts would
    // swap without a compile error.
    Content content{c.status,
                    std::string(c.accent),
                    std::string(c.title),
                    std::string(c.text),
                    std::string(c.title_en),
                    std::string(c.text_en),
                    std::string(c.illustration)};
    auto page = Render(content);
    if (!page) errs::Panic("error page template: " + page.error().text());
    pages.emplace(std::string(c.key), std::move(page).value());
  }
  return pages;
}

}  // namespace vyr::core::errorpages
