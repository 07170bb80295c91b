/*
 * Table tests for the host-name rule, the combined address rule, the two proxy-node address checks
 * and the dotted form. The tables print the offending text on failure, so a broken row can be
 * found without a debugger. Rows near a limit come in pairs, one just inside it and one just
 * outside.
 */
#include "internal/core/services/hostnames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/core/services/service_errors.hpp"

namespace vyr::core::services {
namespace {

// A name of exactly n bytes made of 63-byte labels.
std::string NameOfBytes(std::size_t n) {
  // For 253 this gives labels of 63, 63, 63 and 61 bytes with three dots; for 254 the last label
  // has 62, so the total length is the one rule broken.
  std::string out;
  while (out.size() < n) {
    if (!out.empty()) out.push_back('.');
    std::size_t room = n - out.size();
    out.append(std::min<std::size_t>(room, 63), 'a');
  }
  return out;
}

TEST(IsHostname, Table) {
  // The 253-byte name with a dot added must pass because the dot is dropped before measuring,
  // while "example.com.." must fail because one dot remains.
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"app.example.com", true},
      {"APP.Example.COM", true},
      {"localhost", true},
      {"a", true},
      {"example.com.", true},
      {"example.com..", false},
      {".example.com", false},
      {"a..b", false},
      {"", false},
      {".", false},
      {NameOfBytes(253), true},
      {NameOfBytes(254), false},
      {NameOfBytes(253) + ".", true},
      {std::string(63, 'x') + ".com", true},
      {std::string(64, 'x') + ".com", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a-b.com", true},
      {"*.example.com", false},
      {"_dmarc.example.com", false},
      {"b\xC3\xBC"
       "cher.de",
       false},
      {"\xE2\x84\xAA"
       "elvin.example",
       true},  // the Kelvin sign lower-cases to k
      {" app.example.com", false},
      {"app.example.com ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHostname(c.name), c.want) << c.name;
}

TEST(IsAddress, IPOrHostname) {
  EXPECT_TRUE(IsAddress("10.0.0.1"));
  EXPECT_TRUE(IsAddress("2001:db8::5"));
  EXPECT_TRUE(IsAddress("backend.internal"));
  EXPECT_FALSE(IsAddress("10.0.0.1/24"));
  EXPECT_FALSE(IsAddress("fe80::1%eth0"));
  // The explicit length 10 keeps the NUL and the "x" in the string; a plain literal would end at
  // the NUL and pass as a valid address.
  EXPECT_FALSE(IsAddress(std::string("10.0.0.1\0x", 10)));
  EXPECT_FALSE(IsAddress("bad host"));
}

TEST(ValidateIP, Table) {
  // Empty text passes both checks and a text that is no address fails both; a real address passes
  // exactly one of them, which shows that the two split the address space between them.
  struct Case {
    const char* text;
    bool v4ok;
    bool v6ok;
  } cases[] = {
      {"", true, true},           {"10.0.0.1", true, false},    {"::ffff:10.0.0.1", true, false},
      {"fe80::1", false, true},   {"2001:db8::1", false, true}, {"10.0.0.256", false, false},
      {"01.2.3.4", false, false}, {" 10.0.0.1", false, false},  {"example.com", false, false},
  };
  for (const auto& c : cases) {
    auto e4 = ValidateIPv4(c.text);
    auto e6 = ValidateIPv6(c.text);
    EXPECT_EQ(e4.ok(), c.v4ok) << c.text;
    EXPECT_EQ(e6.ok(), c.v6ok) << c.text;
    // The key is looked at only after a failure, since a passing check returns no validation error
    // to read it from.
    if (!e4.ok()) {
      EXPECT_EQ(AsValidationError(e4)->message().Key, "errors.proxy_node.ipv4_invalid");
    }
    if (!e6.ok()) {
      EXPECT_EQ(AsValidationError(e6)->message().Key, "errors.proxy_node.ipv6_invalid");
    }
  }
}

TEST(DottedIPv4, GivesTheDottedFormOfEveryIPv4Text) {
  struct Case {
    const char* text;
    const char* dotted;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:192.168.1.20", "192.168.1.20"},
      {"::ffff:a00:1", "10.0.0.1"},
      {"0:0:0:0:0:ffff:10.0.0.1", "10.0.0.1"},
      {"fe80::1", "fe80::1"},
      {"::10.0.0.1", "::10.0.0.1"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(DottedIPv4(c.text), c.dotted) << c.text;
}

}  // namespace
}  // namespace vyr::core::services
