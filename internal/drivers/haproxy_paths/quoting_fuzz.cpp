// Fuzz target of the HAProxy quoting: whatever the operator's text, each word reads back as
// that text without its control bytes, no word holds a line break, and server names keep to
// HAProxy's characters and map back to the operator's name.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/haproxy_paths/quoting.hpp"

// Inputs that each reach a different branch of the writers: condition words, a leading dash,
// allowed and refused expressions, an unclosed "%[", line breaks, and bytes above 0x7F.
std::vector<std::string> FuzzSeeds() {
  return {"plain",
          "two words",
          "if",
          "unless x",
          "-flag",
          "50% off",
          "%[src]",
          "%[req.hdr(host),lower]x",
          "%[env(HOME)]",
          "%[res.hdr(x)]",
          "\"quoted\" \\ $HOME #comment",
          "tab\there",
          "line\r\nbreak",
          "web-1.example:8080",
          "caf\xc3\xa9 \xff",
          "%[str(a b)]",
          "%[",
          "%%[src]",
          "'single'"};
}

namespace {

// Restates the control filter apart from the code under test, so the expected text does not depend
// on it. The unsigned cast keeps bytes such as 0xFF, which a signed char would compare as negative
// and drop.
std::string WithoutControls(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 0x20 || c == '\t') && u != 0x7F) out += c;
  }
  return out;
}

// Calls abort directly rather than assert, so the checks still run when NDEBUG is defined.
void Expect(bool holds) {
  if (!holds) std::abort();
}

bool OneLine(std::string_view word) { return word.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace q = vyr::drivers::haproxy_paths;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string clean = WithoutControls(text);

  const std::string word = q::Word(text);
  Expect(OneLine(word));
  Expect(q::UnquoteWord(word) == clean);
  const std::string logFormat = q::LogFormat(text);
  Expect(OneLine(logFormat));
  Expect(q::UnquoteLogFormat(logFormat) == clean);
  for (std::string_view direction : {"request", "response"}) {
    // Only the line-break rule is asserted for header words. The two calls after it discard their
    // results, so they can fail only by crashing or under a sanitizer.
    const std::string header = q::HeaderFormat(text, direction);
    Expect(OneLine(header));
    (void)q::UnquoteHeaderFormat(header, direction);
    (void)q::RefusedSampleExpression(text, direction);
  }
  Expect(OneLine(q::Pattern(text)));
  Expect(OneLine(q::MemberPattern(text, ',')));
  Expect(OneLine(q::StrExpression(text, "")));
  (void)q::MapText(text);

  const std::string server = q::ServerName(text);
  for (char c : server) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-' || c == '.' || c == ':';
    Expect(allowed);
  }
  // Compared with the raw text, not with clean: ServerName encodes control bytes instead of
  // dropping them, so a line feed becomes ":0A" and comes back.
  Expect(q::NameOfServer(server) == text);
  return 0;
}
