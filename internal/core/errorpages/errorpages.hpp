#pragma once
// The built-in error pages that proxy nodes serve: the nine error cases, their bilingual
// pages rendered from one template, and the raw HTTP response text HAProxy loads as an
// error file. Like the records, this folder ranks below storage: it includes only the foundation.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/result.hpp"

namespace vyr::core::errorpages {

// One error case. `key` and `status` are shared with error profiles and the planner.
struct Case {
  std::string_view key;
  int status;
  std::string_view accent;  // "#RRGGBB"
  std::string_view title;
  std::string_view text;
  std::string_view title_en;
  std::string_view text_en;
  std::string_view illustration;  // trusted inline SVG
};

// The nine cases in their fixed order.
const std::vector<Case>& Cases();

// What one page shows. Texts are escaped when rendered; `illustration` is inserted as is.
struct Content {
  int status = 0;
  std::string accent;
  std::string title;
  std::string text;
  std::string title_en;
  std::string text_en;
  std::string illustration;
};

// Renders the page template; refuses an accent that is not "#RRGGBB".
errs::Result<std::string> Render(const Content& content);

// Case key → rendered page, for all nine cases.
std::map<std::string, std::string> Defaults();

// The raw HTTP/1.1 response (status line, fixed headers, Content-Length in bytes, body).
std::string Response(int status, std::string_view body);

// The standard reason phrase of an HTTP status; empty for a status without one.
std::string_view StatusText(int status);

}  // namespace vyr::core::errorpages
