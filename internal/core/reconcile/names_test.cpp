/*
 * Pins the exact text of generated names, since a changed spelling would no longer match objects
 * already stored under the old one.
 */
#include "internal/core/reconcile/names.hpp"

#include <gtest/gtest.h>

namespace vyr::core::reconcile {
namespace {

TEST(Slug, Table) {
  // The Kelvin sign literal is split in two because a hex escape would otherwise take the
  // following "e" as another digit. "Ärger" loses its first letter without leaving a leading "_",
  // because a gap is written only after a kept character.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"App.Example.COM:8443", "app_example_com_8443"},
      {"--Shop  Front--", "shop_front"},
      {"Ärger", "rger"},
      {"***", ""},
      {"a__b", "a_b"},
      {"Web-1", "web_1"},
      {"web 1", "web_1"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // Kelvin sign lower-cases to k
      {"caf\xC3\xA9 bar", "caf_bar"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

TEST(Names, GeneratedObjects) {
  // An empty slug still gives a name, just the prefix.
  EXPECT_EQ(PoolBackendName("***"), "vyr_pool_");
  EXPECT_EQ(HostBackendName("app.example.com:8443"), "vyr_host_app_example_com_8443");
  EXPECT_EQ(ErrorBackendName(4, "not_found"), "vyr_err_4_not_found");
  EXPECT_EQ(ErrorPageFileName(4, "timeout"), "vyr_err_4_timeout.http");
  EXPECT_EQ(CertificateFileName("Wildcard Example"), "vyr_wildcard_example.pem");
  EXPECT_EQ(PinnedFileName("app.example.com"), "vyr_pin_app_example_com.pem");
  EXPECT_EQ(GeneralFilePath("vyr_err_unauthorized.http"), "/etc/haproxy/general/vyr_err_unauthorized.http");
  EXPECT_EQ(BindName(8443), "vyr_bind_8443");
  EXPECT_EQ(ErrorRouteKey(1, "timeout"), "1:timeout");
  EXPECT_EQ(DefaultErrorRouteKey("timeout"), "default:timeout");
  EXPECT_EQ(RecordKey("app.example.com", "AAAA"), "app.example.com/AAAA");
}

}  // namespace
}  // namespace vyr::core::reconcile
