/*
 * Checks the choice of a zone for a record name, the name relative to it and the challenge name
 * built for a domain.
 */
#include "internal/acme/providers/zones.hpp"

#include <gtest/gtest.h>

#include "internal/acme/providers/challenge_record.hpp"

namespace vyr::acme::providers {
namespace {

TEST(Zones, LongestMatchingSuffixWins) {
  // Mixed case and a trailing dot in the second zone show that zone names are normalised too; it
  // must beat the shorter "example.com" at index 0.
  const std::vector<std::string> zones = {"example.com", "Sub.Example.com.", "ample.com", "other.org"};
  struct Case {
    const char* fqdn;
    std::optional<std::size_t> zone;
  } cases[] = {
      {"_acme-challenge.example.com", 0},
      {"_acme-challenge.www.sub.example.com.", 1},
      {"sub.example.com", 1},
      {"_acme-challenge.xample.com", std::nullopt},  // "ample.com" only as a label boundary
      {"_acme-challenge.notexample.com", std::nullopt},
      {"example.org", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LongestZone(c.fqdn, zones), c.zone) << c.fqdn;
  EXPECT_EQ(RelativeName("_acme-challenge.www.example.com", "example.com"), "_acme-challenge.www");
  EXPECT_EQ(RelativeName("example.com", "example.com"), "");
}

// A domain and its wildcard put their values under one name, so providers have to keep several
// values there.
TEST(Zones, ChallengeRecordOfAnApexAndItsWildcardShareTheName) {
  const ChallengeRecord apex = ChallengeRecordFor("Example.com", "tok.thumb");
  EXPECT_EQ(apex.fqdn, "_acme-challenge.example.com");
  EXPECT_EQ(apex.value, "sYAwVrqDtVOuJZvAHurSAYPoEt5fFV_C4bdSOOW-o5Y");
  EXPECT_EQ(ChallengeRecordFor("*.example.com.", "x").fqdn, apex.fqdn);
}

}  // namespace
}  // namespace vyr::acme::providers
