#include "internal/storage/repositories/record_versions.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include "internal/storage/database_test_support.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/nodes.hpp"

namespace vyr::storage::repositories {
namespace {

// What a cache of the records learns from the versions: a write shows as a newer time under
// the same id, a new row as a new id, a removed row as an id gone; other tables are refused.
TEST(RecordVersions, ShowEveryWriteNewRowAndRemoval) {
  Database db = testing::OpenMigrated(":memory:");
  auto versions = NewRecordVersionRepository(db);
  auto certs = NewCertificateRepository(db);
  auto sites = NewSiteRepository(db);

  domain::Certificate a, b;
  a.Name = "a";
  b.Name = "b";
  for (auto* c : {&a, &b}) {
    c->Domains = "[]";
    c->Source = "upload";
    ASSERT_OK(certs->Create(*c));
  }
  auto first = versions->Versions("certificates");
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(first->at(a.ID), a.UpdatedAt);

  a.Status = "active";
  ASSERT_OK(certs->Update(a));
  ASSERT_OK(certs->Delete(b.ID));
  auto second = versions->Versions("certificates");
  ASSERT_OK(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->at(a.ID), a.UpdatedAt);
  EXPECT_NE(second->at(a.ID), first->at(a.ID));

  domain::Site s;
  s.Name = "north";
  ASSERT_OK(sites->Create(s));
  auto siteVersions = versions->Versions("sites");
  ASSERT_OK(siteVersions);
  EXPECT_EQ(siteVersions->count(s.ID), 1u);

  for (const char* other : {"proxy_hosts", "managed_objects", "users", "sites; DROP TABLE sites"})
    EXPECT_FALSE(versions->Versions(other).ok()) << other;
}

}  // namespace
}  // namespace vyr::storage::repositories
