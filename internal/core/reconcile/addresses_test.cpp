#include "internal/core/reconcile/addresses.hpp"

#include <gtest/gtest.h>

namespace vyr::core::reconcile {
namespace {

// Rows stored before addresses were kept dotted may still hold the IPv4-mapped form; the
// records carry the dotted form all the same.
TEST(AddressesForSite, PublishesStoredMappedIPv4Dotted) {
  domain::Site site;
  site.ID = 1;
  domain::ProxyNode node;
  node.AdvertisedIPv4 = "::ffff:10.0.0.1";
  node.AdvertisedIPv6 = "2001:db8::1";
  node.AdvertisedIPv4Secondary = "::ffff:10.0.0.3";
  const ProxiesBySite proxies{{1, {&node}}};

  domain::ProxyHost host;
  auto out = AddressesForSite(host, site, 1, proxies);
  EXPECT_EQ(out["A"], (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
  EXPECT_EQ(out["AAAA"], (std::vector<std::string>{"2001:db8::1"}));

  domain::ProxyHostOverride override;
  override.SiteID = 1;
  override.IPv4 = "::ffff:10.0.0.2";
  host.Overrides = {override};
  out = AddressesForSite(host, site, 1, proxies);
  EXPECT_EQ(out["A"], (std::vector<std::string>{"10.0.0.2"}));
  EXPECT_EQ(out.count("AAAA"), 0u);
}

}  // namespace
}  // namespace vyr::core::reconcile
