#include "internal/drivers/factory.hpp"

#include <gtest/gtest.h>

#include "internal/drivers/record_types.hpp"

namespace vyr::drivers {
namespace {

// Codes are stored in node rows and sent by the console; the class decides which factory and
// which node service accept them.
TEST(NodeTypes, EveryTypeRoundTripsItsCodeAndHasTheFactoryOfItsClassOnly) {
  const struct Case {
    NodeType type;
    std::string_view code;
    NodeClass nodeClass;
  } cases[] = {
      {NodeType::HAProxy, "haproxy", NodeClass::Proxy},
      {NodeType::RouterOS, "mikrotik_routeros", NodeClass::DNS},
      {NodeType::AdGuardHome, "adguard_home", NodeClass::DNS},
  };
  ASSERT_EQ(NodeTypes().size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(c.type), c.code);
    auto decoded = DecodeNodeType(c.code);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, c.type);
    const NodeTypeRow& row = NodeTypes()[static_cast<std::size_t>(c.type)];
    EXPECT_EQ(ClassOf(c.type), c.nodeClass) << c.code;
    EXPECT_EQ(row.proxy != nullptr, c.nodeClass == NodeClass::Proxy) << c.code;
    EXPECT_EQ(row.dns != nullptr, c.nodeClass == NodeClass::DNS) << c.code;
  }
  // The order the type check names them in.
  EXPECT_EQ(TypeCodesOf(NodeClass::Proxy), (std::vector<std::string_view>{"haproxy"}));
  EXPECT_EQ(TypeCodesOf(NodeClass::DNS), (std::vector<std::string_view>{"mikrotik_routeros", "adguard_home"}));
}

TEST(NodeTypes, AnUnknownCodeIsRefusedAtDecode) {
  for (std::string_view code : {"nginx", "HAProxy", "adguard_home ", ""}) {
    auto decoded = DecodeNodeType(code);
    ASSERT_FALSE(decoded.ok()) << code;
    EXPECT_EQ(decoded.error().text(), "no driver for this type: \"" + std::string(code) + "\"");
    EXPECT_TRUE(errs::Is(decoded.error(), ErrNoDriver()));
  }
}

TEST(RecordTypes, EveryTypeRoundTripsItsTextAndOthersAreRefused) {
  const std::pair<RecordType, std::string_view> cases[] = {
      {RecordType::A, "A"}, {RecordType::AAAA, "AAAA"}, {RecordType::CNAME, "CNAME"}};
  ASSERT_EQ(std::size(cases), std::size(kRecordTypes));
  for (const auto& [type, text] : cases) {
    EXPECT_EQ(TextOf(type), text);
    EXPECT_EQ(DecodeRecordType(text), type) << text;
  }
  EXPECT_EQ(RecordTypeTexts(), (std::vector<std::string>{"A", "AAAA", "CNAME"}));
  // Exact texts only: nodes report the letter case they were written with.
  for (std::string_view text : {"TXT", "a", "cname", "AAAA ", ""}) EXPECT_FALSE(DecodeRecordType(text)) << text;
}

}  // namespace
}  // namespace vyr::drivers
