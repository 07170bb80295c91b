// Fuzz target of the array stream: a text fed in pieces of any sizes gives what Parse gives for
// the whole text: the same elements of an array, the same other value, or the same first error.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/array_stream.hpp"

std::vector<std::string> FuzzSeeds() {
  return {R"([{"name":"vyr_a","servers":[1,2]},{"name":"b"},null,"x",1.5,[],{}])",
          R"(  [ 1 , 2 ,3 ]  )",
          R"([{"a":"]"},{"b":"\"],"},"\\"])",
          R"({"not":"a list"})",
          "null",
          R"([[[[{"deep":[[]]}]]]],[1,)",
          R"([1 2])",
          R"([-,1])",
          R"([{"a":1,]])"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vyr::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto whole = json::Parse(text);

  json::Value elements = json::Value::array();
  json::ArrayStream stream({}, [&](json::Value&& v) {
    elements.push_back(std::move(v));
    return vyr::errs::Error();
  });
  // Piece sizes from the bytes themselves, so that each input also chooses its cuts.
  std::size_t at = 0;
  for (std::size_t k = 0; at < text.size(); ++k) {
    const std::size_t len = 1 + static_cast<unsigned char>(text[k % text.size()]) % 7;
    if (!stream.feed(text.substr(at, len)).ok()) break;
    at += len;
  }
  const auto streamed = stream.finish();

  if (whole.ok() != streamed.ok()) std::abort();
  if (!whole.ok()) {
    if (whole.error().text() != streamed.error().text()) std::abort();
    return 0;
  }
  if (whole->is_array() ? *whole != elements : *whole != *streamed) std::abort();
  return 0;
}
