/*
 * Checks translation, the stored JSON form and the text form and equality of parameter values. The
 * rule table runs against a small catalogue pair built by Fixture, passed explicitly to Translate;
 * tests that call In, String or Text use the loaded catalogues instead and depend on their actual
 * sentences. Stored builds messages by decoding JSON, so values are also tested with the types
 * they have after being read back.
 */
#include "internal/i18n/message.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/i18n/catalog.hpp"

namespace vyr::i18n {
namespace {

// A small pair of catalogues that shows each rule on its own.
const Catalogs& Fixture() {
  // Parsed once on first use and then shared by reference. A parse error is reported with EXPECT,
  // as gtest's ASSERT cannot be used in a function that returns a value, and empty catalogues are
  // returned so that the cases still run.
  static const Catalogs catalogs = [] {
    auto parsed = ParseCatalogs(std::vector<CatalogFile>{{"en.json", R"({
          "greet": "Hello {{ name }}!",
          "only_en": "English only",
          "items_one": "one item",
          "items_other": "{{count}} items",
          "noplural": "no plural form: {{count}}",
          "group": {"leaf": "Leaf"},
          "wrap": "Outer: {{inner}}",
          "inner": "inner {{n}}",
          "keep": "{{missing}}, {{ nul }}, {{}}, {{a b}} and {name} stay",
          "twice": "{{x}}{{x}} {{{x}}}"
        })"},
                                                         {"de.json", R"({
          "greet": "Hallo {{name}}!",
          "items_other": "{{count}} Dinge",
          "wrap": "Außen: {{inner}}",
          "inner": "innen {{n}}"
        })"}});
    EXPECT_TRUE(parsed.ok()) << parsed.error().text();
    return parsed.ok() ? *parsed : Catalogs{};
  }();
  return catalogs;
}

// Fails the test when the text is no stored form, but hands back an empty message so that building
// a case table does not dereference an empty optional.
Message Stored(std::string_view text) {
  auto m = Decode(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m.value_or(Message{});
}

TEST(Translate, Rules) {
  struct Case {
    const char* name;
    const char* lang;
    Message message;
    const char* want;
  };
  // The German catalogue deliberately lacks "only_en", "items_one" and others, so fallback per key
  // can be told apart from fallback per language. In "twice", the replacement itself contains
  // {{x}}; a second scan over the output would expand it again.
  const std::vector<Case> cases = {
      {"blanks inside braces", "en", M("greet", "name", "Ann"), "Hello Ann!"},
      {"requested language", "de", M("greet", "name", "Ann"), "Hallo Ann!"},
      {"unknown language falls back to English", "fr", M("greet", "name", "Ann"), "Hello Ann!"},
      {"key only in English", "de", M("only_en"), "English only"},
      {"key in neither", "de", M("no.such.key", "name", "x"), "no.such.key"},
      {"key naming an object", "en", M("group"), "group"},
      {"key past a text leaf", "en", M("group.leaf.more"), "group.leaf.more"},
      {"nested key", "en", M("group.leaf"), "Leaf"},
      {"count 1 takes _one", "en", M("items", "count", 1), "one item"},
      {"count 3 takes _other", "en", M("items", "count", 3), "3 items"},
      {"unsigned count", "en", M("items", "count", 1u), "one item"},
      {"count 1.0 read back from JSON", "en", Stored(R"({"key":"items","params":{"count":1.0}})"), "one item"},
      {"count 1 read back from JSON", "en", Stored(R"({"key":"items","params":{"count":1}})"), "one item"},
      {"count 1.5", "en", M("items", "count", 1.5), "1.5 items"},
      {"count as text", "en", M("items", "count", "1"), "one item"},
      {"no _one in the language: its _other", "de", M("items", "count", 1), "1 Dinge"},
      {"plural key without plural forms", "en", M("noplural", "count", 2), "no plural form: 2"},
      {"without count the key itself", "en", M("items"), "items"},
      {"absent and null parameters stay", "en", M("keep", "nul", nullptr),
       "{{missing}}, {{ nul }}, {{}}, {{a b}} and {name} stay"},
      {"every match filled, not rescanned", "en", M("twice", "x", "<{{x}}>"), "<{{x}}><{{x}}> {<{{x}}>}"},
      {"nested message in the outer language", "de", M("wrap", "inner", M("inner", "n", 2)), "Außen: innen 2"},
      {"nested message in English", "en", M("wrap", "inner", M("inner", "n", 2)), "Outer: inner 2"},
      {"nested message read back", "de",
       Stored(R"({"key":"wrap","params":{"inner":{"key":"inner","params":{"n":7}}}})"), "Außen: innen 7"},
      {"nested message missing everywhere", "de", M("wrap", "inner", M("gone")), "Außen: gone"},
      {"bool value", "en", M("greet", "name", true), "Hello true!"},
  };
  for (const Case& c : cases) {
    // Key and params are passed on by hand because Message::In has no way to take the fixture and
    // would search the loaded catalogues.
    EXPECT_EQ(Translate(Fixture(), c.lang, c.message.Key, c.message.Params), c.want) << c.name;
  }
}

TEST(Translate, EmbeddedPluralKeys) {
  EXPECT_EQ(M("errors.pool.in_use", "count", 1).String(), "One service still points to this pool");
  EXPECT_EQ(M("errors.pool.in_use", "count", 3).String(), "3 services still point to this pool");
  EXPECT_EQ(Stored(R"({"key":"errors.pool.in_use","params":{"count":1}})").String(),
            "One service still points to this pool");
  // The 1.0 is read back as a double, but its text form is "1", so the singular is chosen here
  // too.
  EXPECT_EQ(Stored(R"({"key":"errors.pool.in_use","params":{"count":1.0}})").In("de"),
            "Ein Dienst zeigt noch auf diesen Pool");
  EXPECT_EQ(M("errors.site.has_nodes", "count", 2).In("de"),
            "Der Standort hat noch 2 Nodes — lösche oder verschiebe sie zuerst");
}

TEST(Translate, EmbeddedNestedMessage) {
  // The inner message is kept as a message and not as finished text, which is what lets one object
  // give a fully German and a fully English sentence below.
  Message m = M("events.cert.renewal_failed", "name", "web", "detail",
                M("errors.driver.unreachable", "target", "https://10.0.0.1:5555", "detail", "timeout"));
  EXPECT_EQ(m.In("de"), "Erneuerung von „web“ fehlgeschlagen: https://10.0.0.1:5555 ist nicht erreichbar: timeout");
  EXPECT_EQ(m.String(), "Renewal of “web” failed: https://10.0.0.1:5555 is unreachable: timeout");
  EXPECT_EQ(M("no.such.key").In("de"), "no.such.key");
}

TEST(Message, MBuildsParameters) {
  Message none = M("k");
  EXPECT_TRUE(none.Params.empty());

  Message m = M("k", "a", 1, "b");  // the lone trailing name is ignored
  ASSERT_EQ(m.Params.size(), 1u);
  EXPECT_EQ(m.Params.at("a").integer(), 1);

  Message named = M("k", 5, "five", "x", 1, "x", 2);  // names by their text form; last wins
  EXPECT_EQ(*named.Params.at("5").text(), "five");
  EXPECT_EQ(named.Params.at("x").integer(), 2);

  short s = -3;
  // The largest unsigned value is above INT64_MAX, so it stays unsigned: integer() has no result
  // for it, while String() still prints all digits.
  unsigned long long big = std::numeric_limits<unsigned long long>::max();
  // unsigned char is taken as the number 200; among the narrow character types only plain char and
  // char8_t are barred from becoming a Value.
  Message numbers = M("k", "s", s, "u8", static_cast<unsigned char>(200), "big", big, "f", 2.5f);
  EXPECT_EQ(numbers.Params.at("s").integer(), -3);
  EXPECT_EQ(numbers.Params.at("u8").integer(), 200);
  EXPECT_EQ(numbers.Params.at("big").String(), "18446744073709551615");
  EXPECT_FALSE(numbers.Params.at("big").integer().has_value());
  EXPECT_EQ(numbers.Params.at("f").number(), 2.5);
}

TEST(Message, EncodeIsCompactSortedAndHTMLSafe) {
  struct Case {
    Message message;
    const char* want;
  };
  // Parameters are given out of order to show that the map sorts them. The double 3.0 is written
  // as 3 and so reads back as an integer, which no longer compares equal to the original double;
  // infinity becomes null.
  const std::vector<Case> cases = {
      {M("errors.api.internal"), R"({"key":"errors.api.internal"})"},
      {M("k", "b", 2, "a", "x<y>&z"), R"({"key":"k","params":{"a":"x\u003cy\u003e\u0026z","b":2}})"},
      {M("k", "n", nullptr, "t", true, "f", false, "d", 1.5, "w", 3.0),
       R"({"key":"k","params":{"d":1.5,"f":false,"n":null,"t":true,"w":3}})"},
      {M("k", "inner", M("i", "z", 1, "a", "q")),
       R"({"key":"k","params":{"inner":{"key":"i","params":{"a":"q","z":1}}}})"},
      {M("k", "inner", M("i")), R"({"key":"k","params":{"inner":{"key":"i"}}})"},
      {M("k", "u", std::numeric_limits<std::uint64_t>::max(), "neg", -7),
       R"({"key":"k","params":{"neg":-7,"u":18446744073709551615}})"},
      {M("k", "inf", std::numeric_limits<double>::infinity()), R"({"key":"k","params":{"inf":null}})"},
      {M("quote\"key"), R"({"key":"quote\"key"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message.Encode(), c.want);
}

TEST(Message, DecodeReadsBackWhatEncodeWrote) {
  const std::vector<Message> messages = {
      M("a"),
      M("b", "count", 3, "name", "x<y", "ok", true, "none", nullptr, "ratio", 0.25),
      M("c", "inner", M("d", "n", 1234567), "big", std::numeric_limits<std::uint64_t>::max()),
  };
  for (const Message& m : messages) {
    auto back = Decode(m.Encode());
    // Stops the test before the dereferences below when decoding fails.
    ASSERT_TRUE(back.has_value()) << m.Encode();
    EXPECT_EQ(*back, m) << m.Encode();
    // Equal messages could still be stored differently, so the text is compared as well: storing a
    // decoded message again must not change it.
    EXPECT_EQ(back->Encode(), m.Encode());
  }
  // Large whole numbers keep their digits after a round trip.
  EXPECT_EQ(Decode(M("k", "n", 1234567).Encode())->Params.at("n").String(), "1234567");
}

TEST(Message, DecodeKeepsOtherJSON) {
  const char* text = R"({"key":"k","params":{"list":[1,"a<",{"z":1,"a":null}],"obj":{"x":true}}})";
  auto m = Decode(text);
  ASSERT_TRUE(m.has_value());
  ASSERT_NE(m->Params.at("list").raw(), nullptr);
  EXPECT_EQ(m->Params.at("obj").String(), R"({"x":true})");
  // Nothing is lost, yet the text is not byte for byte the input: inside the list "<" comes out
  // escaped and the members z and a are sorted.
  EXPECT_EQ(m->Encode(), R"({"key":"k","params":{"list":[1,"a\u003c",{"a":null,"z":1}],"obj":{"x":true}}})");
}

TEST(Message, DecodeRefusals) {
  const char* refused[] = {
      R"({ "key":"x"})",              // blank after the brace
      "connection refused",           // plain text
      "",                             //
      R"({"key":""})",                // empty key
      R"({"key":null})",              //
      R"({"key":5})",                 // key not a text
      R"({"key":"x","params":[1]})",  // params not an object
      R"({"key":"x","params":"p"})",  //
      R"({"key":"x"} trailing)",      // not one JSON value
      R"({"key":"x")",                // cut short
      R"({"keyring":"x"})",           // another member
      R"(["key"])",                   //
  };
  for (const char* text : refused) EXPECT_FALSE(Decode(text).has_value()) << text;

  // A null params counts as absent, and an unknown member is ignored, so neither makes the text a
  // plain one. The ignored member is not kept in the message.
  EXPECT_TRUE(Decode(R"({"key":"x","params":null})").has_value());
  EXPECT_TRUE(Decode(R"({"key":"x","other":1})").has_value());

  // Hostile nesting from a column that also holds node answers is no message.
  std::string deep = R"({"key":"x","params":{"p":)";
  for (int i = 0; i < 100; ++i) deep += "[";
  // The brackets are closed again so that the text is well formed and the refusal is due to its
  // 100 levels, above the limit of 32, and not to a syntax error.
  for (int i = 0; i < 100; ++i) deep += "]";
  deep += "}}";
  EXPECT_FALSE(Decode(deep).has_value());
}

TEST(Message, TextTranslatesStoredFormsOnly) {
  EXPECT_EQ(Text("en", R"({"key":"errors.common.failed","params":{"detail":"boom"}})"), "Failed: boom");
  EXPECT_EQ(Text("de", R"({"key":"errors.common.failed","params":{"detail":"boom"}})"), "Fehlgeschlagen: boom");
  EXPECT_EQ(Text("de", "dial tcp 10.0.0.1:5555: connection refused"), "dial tcp 10.0.0.1:5555: connection refused");
  // Valid JSON is not enough: the blank after the brace breaks the required beginning, so the text
  // comes back unchanged.
  EXPECT_EQ(Text("de", R"({ "key":"errors.common.failed"})"), R"({ "key":"errors.common.failed"})");
}

TEST(Value, DefaultTextForm) {
  struct Case {
    Value value;
    const char* want;
  };
  // The pairs around the limits fix where the layout switches: 123456 has exponent 5 and stays
  // plain, 1e6 has exponent 6 and does not; 0.0001 is plain, 0.00001 is not. Negative zero keeps
  // its sign.
  const std::vector<Case> cases = {
      {Value(1.5), "1.5"},
      {Value(3.0), "3"},
      {Value(-2.5), "-2.5"},
      {Value(0.1), "0.1"},
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(123456.0), "123456"},
      {Value(1e6), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(1e21), "1e+21"},
      {Value(1e100), "1e+100"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(1.0 / 3), "0.3333333333333333"},
      {Value(std::nan("")), "NaN"},
      {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Value(42), "42"},
      {Value(-42L), "-42"},
      {Value(true), "true"},
      {Value(nullptr), "<nil>"},
      {Value("text"), "text"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.String(), c.want) << c.want;
}

// A writable char* converts to const char* and is taken as text, because the deleted pointer
// constructor leaves out char.
static_assert(std::is_constructible_v<Value, char*>);
// Without the deleted overload, a char would find the bool constructor by implicit conversion and
// 'a' would be stored as true.
static_assert(!std::is_constructible_v<Value, char>, "a char must not become a bool");
static_assert(!std::is_constructible_v<Value, int*>, "a pointer must not become a bool");

TEST(Value, EqualityIsByValue) {
  // Both are held as signed 64-bit integers, since the unsigned 3 fits; otherwise they would sit
  // in different alternatives and compare unequal.
  EXPECT_EQ(Value(3), Value(3u));
  // Each side owns a separate nested message, so this holds only because the contents are compared
  // and not the pointers.
  EXPECT_EQ(Value(M("a", "n", 1)), Value(M("a", "n", 1)));
  EXPECT_NE(Value(M("a", "n", 1)), Value(M("a", "n", 2)));
  EXPECT_NE(Value(3), Value(3.0));
  EXPECT_NE(Value("3"), Value(3));
}

}  // namespace
}  // namespace vyr::i18n
