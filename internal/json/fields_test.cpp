/*
 * Describes a small record with an optional, lists, an integer-keyed map and a flattened inner
 * record, then checks its JSON in both directions. The FieldsOf overloads are what Encode and
 * Decode look up. The tests cover member order and omissions, the wording of faults, and reading
 * on after one.
 */
#include "internal/json/fields.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

namespace vyr::json {
namespace {

struct Inner {
  std::int64_t Retries = 0;
  bool Redispatch = false;
};

struct Item {
  std::string Name;
  std::int64_t Port = 0;
};

struct Rec {
  std::string Name;
  std::optional<bool> Enabled;
  std::vector<std::string> Values;
  std::vector<Item> Items;
  std::map<std::int64_t, std::string> Files;
  Inner Options;
  std::string Mode;
};

// The pointer serves only to choose the overload and is not read, so null will do. The description
// is static because callers get a reference to it.
const Fields& FieldsOf(const Inner*) {
  static const Fields f =
      Describe<Inner>("Inner").field<&Inner::Retries>("retries").field<&Inner::Redispatch>("redispatch").done();
  return f;
}
const Fields& FieldsOf(const Item*) {
  static const Fields f = Describe<Item>("Item").field<&Item::Name>("name").field<&Item::Port>("port").done();
  return f;
}
const Fields& FieldsOf(const Rec*) {
  // The order here is the order of the expected text: the members of Options come between "files"
  // and "mode", with no object of their own.
  static const Fields f = Describe<Rec>("Rec")
                              .field<&Rec::Name>("name")
                              .field<&Rec::Enabled>("enabled")
                              .field<&Rec::Values>("values", NullWhenEmpty)
                              .field<&Rec::Items>("items", OmitEmpty)
                              .field<&Rec::Files>("files", OmitEmpty)
                              .embed<&Rec::Options>(FieldsOf(static_cast<const Inner*>(nullptr)))
                              .field<&Rec::Mode>("mode", OmitEmpty)
                              .done();
  return f;
}

Value MustParse(std::string_view text) { return Parse(text).value(); }

TEST(Fields, WritesInOrderWithOmissionsNullsAndEmbeddedMembers) {
  Rec r;
  // "enabled" is null because an absent optional is written so, "values" because of its flag.
  // "items", "files" and "mode" are empty and left out, while "retries" has no flag and shows its
  // 0.
  EXPECT_EQ(Encode(r), R"({"name":"","enabled":null,"values":null,"retries":0,"redispatch":false})");
  r.Name = "a<b";
  r.Enabled = true;
  r.Values = {"x"};
  r.Items = {{"s", 80}};
  r.Files = {{404, "a"}, {1000, "b"}};
  r.Options.Retries = 3;
  r.Mode = "log";
  // File keys sort as text, so "1000" comes before "404".
  EXPECT_EQ(Encode(r), R"({"name":"a\u003cb","enabled":true,"values":["x"],"items":[{"name":"s","port":80}],)"
                       R"("files":{"1000":"b","404":"a"},"retries":3,"redispatch":false,"mode":"log"})");
  Rec back;
  ASSERT_OK(Decode(MustParse(Encode(r)), back));
  // The records are compared through their JSON, as Rec defines no equality.
  EXPECT_EQ(Encode(back), Encode(r));
}

TEST(Fields, DecodingFaultsHaveTheOneWording) {
  // A wrong list names the list type, but a wrong element in it names the element type under the
  // same field. Inside an item the inner member's name is used, hence "port" and not "items".
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"[1]", "json: cannot unmarshal array into value of type Rec"},
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"retries":"3"})", "json: cannot unmarshal string into field retries of type int64"},
      {R"({"retries":1.5})", "json: cannot unmarshal number 1.5 into field retries of type int64"},
      {R"({"values":"x"})", "json: cannot unmarshal string into field values of type []string"},
      {R"({"values":[1]})", "json: cannot unmarshal number into field values of type string"},
      {R"({"items":[[]]})", "json: cannot unmarshal array into field items of type Item"},
      {R"({"items":[{"port":true}]})", "json: cannot unmarshal bool into field port of type int64"},
      {R"({"files":{"x":"a"}})", "json: cannot unmarshal number x into field files of type int64"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto err = Decode(MustParse(c.body), r);
    ASSERT_FALSE(err.ok()) << c.body;
    EXPECT_EQ(err.text(), c.want) << c.body;
  }
}

TEST(Fields, ReadingGoesOnPastAFaultAndReportsTheFirst) {
  Rec r;
  // Both "name" and "enabled" are wrong, and "name" is reported as it is described first. "MODE"
  // and "Retries" match despite their case.
  auto err = Decode(MustParse(R"({"MODE":"block","name":1,"enabled":2,"Retries":4,"values":[null,"v"]})"), r);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "json: cannot unmarshal number into field name of type string");
  EXPECT_EQ(r.Mode, "block");
  EXPECT_EQ(r.Options.Retries, 4);
  // The null element keeps its place as an empty string.
  EXPECT_EQ(r.Values, (std::vector<std::string>{"", "v"}));
}

}  // namespace
}  // namespace vyr::json
