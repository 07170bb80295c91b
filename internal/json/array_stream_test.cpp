/*
 * Checks the stream against Parse on the same text, cut into pieces of several sizes, for
 * elements, other top-level values and error texts. StreamOf does the feeding and collects what
 * the receiver gets. The remaining tests cover the bounds, an error from the receiver, and the
 * nesting limit.
 */
#include "internal/json/array_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyr::json {
namespace {

struct Streamed {
  std::vector<Value> elements;
  errs::Result<Value> result = Value();
};

// `text` fed in pieces of `piece` bytes.
Streamed StreamOf(std::string_view text, std::size_t piece, const ArrayStreamLimits& limits = {}) {
  Streamed out;
  ArrayStream stream(limits, [&](Value&& v) {
    out.elements.push_back(std::move(v));
    return errs::Error();
  });
  // `piece` must be above zero, or the loop would not advance.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    // finish() still runs after a failed feed and returns the stored error, so tests need to look
    // at `result` alone.
    if (!stream.feed(text.substr(at, piece)).ok()) break;
  }
  out.result = stream.finish();
  return out;
}

TEST(ArrayStream, GivesTheElementsOfTheWholeTextInAnyPieces) {
  // The strings hold a bracket, a comma and an escaped quote followed by a bracket, each of which
  // would cut the element wrongly if taken as structure. Pieces of one byte also split the escape.
  const std::string text = R"( [{"name":"vyr_a","s":["]",",","\"]"]}, null ,"x",-1.5e3,[[]],{}] )";
  const auto whole = Parse(text);
  ASSERT_TRUE(whole.ok());
  for (std::size_t piece : {1, 2, 3, 7, 64, 4096}) {
    const auto s = StreamOf(text, piece);
    ASSERT_TRUE(s.result.ok()) << piece << ": " << s.result.error().text();
    // A streamed array gives an empty array as its result, since the elements went to the
    // receiver.
    EXPECT_EQ(*s.result, Value::array());
    EXPECT_EQ(Value(s.elements), *whole) << piece;
  }
}

TEST(ArrayStream, AnotherTopLevelValueIsReadWhole) {
  for (std::string_view text : {R"({"a":[1,2]})", "null", " \"x\" ", "12"}) {
    const auto s = StreamOf(text, 2);
    ASSERT_TRUE(s.result.ok()) << text;
    EXPECT_TRUE(s.elements.empty());
    EXPECT_EQ(*s.result, *Parse(text)) << text;
  }
}

TEST(ArrayStream, ErrorsAreThoseOfTheWholeText) {
  // The texts end or break in different states: "[1," after a comma, "[tru]" at a boundary, "[1 x"
  // inside an element when the text ends.
  for (std::string_view text : {"", " ", "[", "[1,", "[1", "[1 2]", "[,1]", "[1,]", "[-,1]", "[tru]", R"([{"a":1,]])",
                                "[{]", "[1}]", "[{}}]", "[1] x", R"([{"a":"b)", "{\"a\":", "[[1},2]", "[1 x"}) {
    const auto whole = Parse(text);
    ASSERT_FALSE(whole.ok()) << text;
    for (std::size_t piece : {1, 3, 100}) {
      const auto s = StreamOf(text, piece);
      ASSERT_FALSE(s.result.ok()) << text;
      EXPECT_EQ(s.result.error().text(), whole.error().text()) << text << " in pieces of " << piece;
    }
  }
}

TEST(ArrayStream, BoundsHoldPerElementAndForTheWholeText) {
  // Each inner list counts as four values, the list itself and its three numbers, so a cap of 3
  // already fails on the first.
  const std::string three = R"([[1,2,3],[4,5,6],[7,8,9]])";
  // Four values per element pass, however many the whole list holds.
  EXPECT_TRUE(StreamOf(three, 5, {.maxElementValues = 4}).result.ok());
  auto capped = StreamOf(three, 5, {.maxElementValues = 3});
  ASSERT_FALSE(capped.result.ok());
  EXPECT_EQ(capped.result.error().text(), "json: document has more than 3 values");

  // The element grows by 3, 4 and 4 bytes over the first three pieces; 11 is over 8, so it fails
  // before its closing quote arrives.
  auto longElement = StreamOf(R"(["abcdefghij","k"])", 4, {.maxElementBytes = 8});
  ASSERT_FALSE(longElement.result.ok());
  EXPECT_EQ(longElement.result.error().text(), "json: array element longer than 8 bytes");
  EXPECT_TRUE(longElement.elements.empty());

  // The total reaches 4, 8 and then 12, which is over 10.
  auto longText = StreamOf(R"([1,2,3,4,5,6])", 4, {.maxBytes = 10});
  ASSERT_FALSE(longText.result.ok());
  EXPECT_EQ(longText.result.error().text(), "json: text longer than 10 bytes");

  auto longOther = StreamOf(R"({"a":"abcdefgh"})", 4, {.maxBytes = 100, .maxOtherBytes = 8});
  ASSERT_FALSE(longOther.result.ok());
  EXPECT_EQ(longOther.result.error().text(), "json: text longer than 8 bytes");
}

TEST(ArrayStream, TheReceiversErrorEndsTheStream) {
  int seen = 0;
  // The error comes with the second element, so 3 and 4 are never delivered, and the later feed
  // returns the same error without reading "more".
  ArrayStream stream({}, [&](Value&&) { return ++seen == 2 ? errs::New("not a backend") : errs::Error(); });
  EXPECT_EQ(stream.feed("[1,2,3,4]").text(), "not a backend");
  EXPECT_EQ(stream.feed("more").text(), "not a backend");
  EXPECT_EQ(stream.failure().text(), "not a backend");
  EXPECT_EQ(seen, 2);
}

TEST(ArrayStream, NestingIsCountedWithTheArray) {
  // 9999 brackets inside the outer one make 10000 levels, the deepest text accepted; one more
  // fails. Pieces of 1000 bytes make the depth carry over between calls.
  const std::string ok = "[" + std::string(9999, '[') + std::string(9999, ']') + "]";
  EXPECT_TRUE(StreamOf(ok, 1000).result.ok());
  const std::string deep = "[" + std::string(10000, '[') + std::string(10000, ']') + "]";
  ASSERT_FALSE(Parse(deep).ok());
  const auto s = StreamOf(deep, 1000);
  ASSERT_FALSE(s.result.ok());
  EXPECT_EQ(s.result.error().text(), Parse(deep).error().text());
}

}  // namespace
}  // namespace vyr::json
