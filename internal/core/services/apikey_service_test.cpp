/*
 * Tests issuing, validating and revoking API keys against the identity fixture's repositories.
 * Keys are made through the service, and the stored records are read back through the repository
 * to check hashes and times of use. Refusals are matched by error identity, not by text.
 */
#include "internal/core/services/apikey_service.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include "internal/core/services/identity_test_support.hpp"
#include "internal/crypto/digest.hpp"

namespace vyr::core::services {
namespace {

using testing::IdentityFixture;

struct APIKeyTest : IdentityFixture {
  // Initialised before SetUp runs, so the base fixture must already have its key repository when
  // it is constructed.
  APIKeyService service{*keys};
  domain::User owner;

  void SetUp() override {
    IdentityFixture::SetUp();
    owner = AddUser("owner", "correct horse", {"manager"});
  }
};

TEST_F(APIKeyTest, CreateFormsKeyPrefixHashAndScope) {
  auto issued = service.Create("deploy", owner.ID, "", std::nullopt);
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  EXPECT_EQ(issued->Key.size(), 47u);
  EXPECT_EQ(issued->Key.rfind("vyr_", 0), 0u);
  // The prefix kept for display is "vyr_" and the next 8 characters, 12 of the 47.
  EXPECT_EQ(issued->Record.Prefix, issued->Key.substr(0, 12));
  EXPECT_EQ(issued->Record.Scope, "readwrite");
  EXPECT_FALSE(issued->Record.IsReadOnly());
  EXPECT_NE(issued->Record.ID, 0u);
  auto stored = keys->FindByID(issued->Record.ID);
  ASSERT_TRUE(stored.ok());
  // The hash covers the whole key, "vyr_" included.
  EXPECT_EQ(stored->KeyHash, crypto::Sha256Hex(issued->Key));
  EXPECT_EQ(stored->Name, "deploy");
  EXPECT_EQ(stored->UserID, owner.ID);

  auto readOnly = service.Create("monitor", owner.ID, "read", std::nullopt);
  ASSERT_TRUE(readOnly.ok());
  EXPECT_TRUE(readOnly->Record.IsReadOnly());
  for (const char* bad : {"READ", "write", "read ", "ReadWrite"}) {
    EXPECT_TRUE(errs::Is(service.Create("x", owner.ID, bad, std::nullopt).error(), ErrScopeInvalid())) << bad;
  }
}

TEST_F(APIKeyTest, ValidateReturnsOwnerAndRecordsEachUse) {
  auto issued = service.Create("deploy", owner.ID, "read", std::chrono::system_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(issued.ok());
  auto first = service.Validate(issued->Key);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->Owner.ID, owner.ID);
  EXPECT_TRUE(first->Owner.HasPermission("manager:read"));
  EXPECT_EQ(first->Key.ID, issued->Record.ID);
  EXPECT_TRUE(first->Key.IsReadOnly());
  const auto used1 = keys->FindByID(issued->Record.ID)->LastUsedAt;
  ASSERT_TRUE(used1.has_value());
  ASSERT_TRUE(service.Validate(issued->Key).ok());
  const auto used2 = keys->FindByID(issued->Record.ID)->LastUsedAt;
  ASSERT_TRUE(used2.has_value());
  // Not strictly greater, since two uses may fall on the same clock reading.
  EXPECT_GE(*used2, *used1);
}

TEST_F(APIKeyTest, RefusedKeys) {
  const auto now = std::chrono::system_clock::now();
  // Create accepts an expiry in the past; it takes effect when the key is validated.
  auto expired = service.Create("old", owner.ID, "", now - std::chrono::seconds(1));
  auto revoked = service.Create("revoked", owner.ID, "", std::nullopt);
  auto live = service.Create("live", owner.ID, "", std::nullopt);
  domain::User off = AddUser("off");
  auto ofInactive = service.Create("inactive owner", off.ID, "", std::nullopt);
  ASSERT_TRUE(expired.ok() && revoked.ok() && live.ok() && ofInactive.ok());
  ASSERT_OK(service.Revoke(revoked->Record.ID));
  ASSERT_OK(service.Revoke(revoked->Record.ID));  // revoking twice succeeds
  off.Active = false;
  ASSERT_OK(users->Update(off));
  std::string oneOff = live->Key;
  // Changes the last character whatever it was: A becomes B, anything else becomes A. The length
  // stays the same.
  oneOff.back() = oneOff.back() == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    std::string key;
    errs::Error want;
  } cases[] = {
      {"expired", expired->Key, ErrAPIKeyInvalid()},
      {"revoked", revoked->Key, ErrAPIKeyInvalid()},
      {"one character differs", oneOff, ErrAPIKeyInvalid()},
      {"empty", "", ErrAPIKeyInvalid()},
      {"owner deactivated", ofInactive->Key, ErrUserInactive()},
  };
  for (const auto& c : cases) {
    auto got = service.Validate(c.key);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_TRUE(errs::Is(got.error(), c.want)) << c.what << ": " << got.error().text();
  }
  // The owner is checked before the use is recorded, so a refused key keeps no time of use.
  EXPECT_FALSE(keys->FindByID(ofInactive->Record.ID)->LastUsedAt.has_value());
  EXPECT_TRUE(service.Validate(live->Key).ok());
  // An ID that never existed is an error, unlike a key that is already revoked.
  EXPECT_TRUE(errs::Is(service.Revoke(999), storage::ErrNotFound()));
}

}  // namespace
}  // namespace vyr::core::services
