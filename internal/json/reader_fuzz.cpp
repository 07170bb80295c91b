// Fuzz target of the JSON reader: any bytes parse or fail without throwing, a parsed document
// written out and parsed again is the same document (numbers past the float range read as
// infinities, which JSON cannot write), and every member reads into every kind of field
// without throwing.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/reader.hpp"

std::vector<std::string> FuzzSeeds() {
  return {R"({"port":8080,"Port":1,"name":"web","tags":["a","b"],"on":true,"off":null})",
          R"([1,-2,3.5,1e308,-0,18446744073709551615,9223372036854775808,"\u00e9\ud800"])",
          R"({"a":{"b":{"c":[[[]]]}},"A":"x","\u0041":2})",
          "\"\xff\xfe invalid utf-8\"",
          "\xef\xbb\xbf{\"bom\":1}",
          R"({"n":8080.0,"m":1.5,"big":1e400,"s":"\n\t\\\"/"})"};
}

namespace {

bool Finite(const vyr::json::Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  for (const auto& item : v) {
    if (&item != &v && !Finite(item)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vyr::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::Parse(text);
  if (!parsed) return 0;
  const std::string written = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto again = json::Parse(written);
  if (!again || (Finite(*parsed) && *again != *parsed)) std::abort();
  (void)json::KindOf(*parsed);
  (void)json::ExpectObject(*parsed, "fuzz");
  if (!parsed->is_object()) return 0;
  for (const auto& [name, value] : parsed->items()) {
    (void)json::Find(*parsed, name);
    std::string s;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    int small = 0;
    unsigned usmall = 0;
    double d = 0;
    (void)json::Read(*parsed, name, s);
    (void)json::Read(*parsed, name, b);
    (void)json::Read(*parsed, name, i);
    (void)json::Read(*parsed, name, u);
    (void)json::Read(*parsed, name, small);
    (void)json::Read(*parsed, name, usmall);
    (void)json::Read(*parsed, name, d);
    (void)json::ToInt(value, "fuzz", -100, 100);
    (void)json::ToUint(value, "fuzz", 100);
  }
  return 0;
}
