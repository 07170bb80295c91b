/*
 * Checks UserService on the repositories of IdentityFixture, mostly through tables of cases that
 * hold an input or a deferred call together with the wanted result. Where it matters what was
 * stored, the user is read again with Reload instead of relying on the returned value. One test
 * uses BoundedPasswordHasher and has its hash checked by Python's argon2 package; another changes
 * the user in the middle of a hash.
 */
#include "internal/core/services/user_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <functional>

#include "internal/core/services/apikey_service.hpp"
#include "internal/core/services/identity_test_support.hpp"
#include "internal/crypto/crypto_test_support.hpp"

namespace vyr::core::services {
namespace {

using testing::IdentityFixture;
using testing::KeyOf;

// Tests that need a different hasher build a second service on the same repositories.
struct UserTest : IdentityFixture {
  UserService service{*users, *roles, hasher};

  // The e-mail stays empty, so several users made in one test do not clash on it. The default
  // password has exactly 10 characters, the fewest allowed.
  NewUser Input(std::string name, std::string password = "ten chars!",
                std::vector<std::string> roleNames = {"viewer"}) {
    return NewUser{std::move(name), "", std::move(password), "First", "Last", std::move(roleNames)};
  }
};

// Both length limits are tried from either side: 3 and 32 characters pass, 2 and 33 are refused. "
// Alice  " shows that trimming and lower-casing come before the rule, as its spaces and capital
// would otherwise fail it.
TEST_F(UserTest, UserNameRules) {
  struct Case {
    std::string given;
    std::string stored;  // empty: refused
  } cases[] = {
      {"  Alice  ", "alice"},
      {"bob_the-2nd", "bob_the-2nd"},
      {"abc", "abc"},
      {std::string(32, 'x'), std::string(32, 'x')},
      {"ab", ""},
      {std::string(33, 'y'), ""},
      {"a.b.c", ""},
      {"jörg", ""},
      {"with space", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Password and role come from the defaults of Input and are valid, so a refusal can only be
    // about the name.
    auto user = service.CreateUser(Input(c.given));
    if (c.stored.empty()) {
      EXPECT_TRUE(errs::Is(user.error(), ErrUsernameInvalid())) << c.given;
    } else {
      ASSERT_TRUE(user.ok()) << c.given << ": " << user.error().text();
      EXPECT_EQ(user->Username, c.stored);
      EXPECT_TRUE(user->Active);
      EXPECT_EQ(user->RoleNames(), std::vector<std::string>{"viewer"});
      // The input holds nothing but the role's name; the permission is there because CreateUser
      // returns the user as reloaded from the repository.
      EXPECT_TRUE(user->HasPermission("viewer:read"));
    }
  }
}

// The umlaut cases tell characters from bytes. Nine umlauts take 18 bytes in UTF-8 and are still
// refused, so a check on bytes would fail here.
TEST_F(UserTest, PasswordRules) {
  struct Case {
    std::string name, password;
    bool accepted;
  } cases[] = {
      {"nine", "123456789", false},          {"ten", "1234567890", true},
      {"umlauts", "äöüäöüäöüä", true},  // 10 characters, 20 bytes
      {"spaces", "          ", true},   // nothing is trimmed
      {"short-umlauts", "äöüäöüäöü", false},
  };
  for (const auto& c : cases) {
    // The case name is also the user name, so each has to be valid and not used by another case.
    auto user = service.CreateUser(Input(c.name, c.password));
    EXPECT_EQ(user.ok(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_TRUE(errs::Is(user.error(), ErrPasswordWeak())) << c.name;
    }
  }
}

TEST_F(UserTest, TakenNamesAndUnknownRoles) {
  ASSERT_TRUE(service.CreateUser(Input("alice")).ok());
  // Trimmed and lower-cased this is alice again, so the lookup finds the user made above.
  EXPECT_TRUE(errs::Is(service.CreateUser(Input(" ALICE ")).error(), ErrUsernameTaken()));

  // viewer exists, but a single unknown name refuses the whole creation.
  auto user = service.CreateUser(Input("bob", "ten chars!", {"viewer", "nope"}));
  ASSERT_FALSE(user.ok());
  EXPECT_TRUE(errs::Is(user.error(), ErrRoleUnknown()));
  EXPECT_EQ(user.error().text(), "Unknown role: nope");
  EXPECT_EQ(KeyOf(user.error()), "errors.user.role_unknown");
  // Roles are resolved before the write, so the refusal leaves no bob behind.
  EXPECT_TRUE(errs::Is(users->FindByUsername("bob").error(), storage::ErrNotFound()));

  // manager is given twice and must be linked once, giving two roles and no error.
  auto twice = service.CreateUser(Input("carol", "ten chars!", {"manager", "viewer", "manager"}));
  ASSERT_TRUE(twice.ok()) << twice.error().text();
  EXPECT_THAT(twice->RoleNames(), ::testing::UnorderedElementsAre("manager", "viewer"));
}

// An e-mail address belongs to one user; having none is no address and never clashes.
TEST_F(UserTest, EmailAddressesAreUniqueWhenGiven) {
  auto withMail = [&](std::string name, std::string email) {
    NewUser in = Input(std::move(name));
    in.Email = std::move(email);
    return service.CreateUser(in);
  };
  ASSERT_TRUE(withMail("anna", "anna@example.test").ok());
  // ben starts without an address; the update cases below change this user.
  const auto ben = withMail("ben", "");
  ASSERT_TRUE(ben.ok());
  struct Case {
    std::string name;
    // Deferred, so the writes happen one by one in the loop and each result belongs to its own
    // case.
    std::function<errs::Error()> write;
    std::string key;  // empty: accepted
  };
  // The order matters: "keeping the own address" only tests what it says because the case before
  // it gave ben that address.
  const std::vector<Case> cases = {
      {"same address on create", [&] { return withMail("anna2", "anna@example.test").error(); },
       "errors.user.email_taken"},
      {"second user without address", [&] { return withMail("carl", "").error(); }, ""},
      {"third user without address", [&] { return withMail("dora", "").error(); }, ""},
      {"other case is another address", [&] { return withMail("emil", "ANNA@example.test").error(); }, ""},
      {"change to a taken address",
       [&] {
         UserChanges c;
         // UpdateUser trims the spaces before the write. Left in, the address would differ from
         // anna's and be accepted.
         c.Email = " anna@example.test ";
         return service.UpdateUser(ben->ID, c).error();
       },
       "errors.user.email_taken"},
      {"change to a free address",
       [&] {
         UserChanges c;
         c.Email = "ben@example.test";
         return service.UpdateUser(ben->ID, c).error();
       },
       ""},
      {"keeping the own address",
       [&] {
         UserChanges c;
         // Writing the same address back must not count as a clash with the user's own row.
         c.Email = "ben@example.test";
         c.FirstName = "Benjamin";
         return service.UpdateUser(ben->ID, c).error();
       },
       ""},
  };
  for (const auto& c : cases) {
    const errs::Error err = c.write();
    if (c.key.empty()) {
      EXPECT_OK(err) << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(KeyOf(err), c.key) << c.name;
      // The refusal has to be a validation error carrying its key, not the bare error of the
      // database.
      EXPECT_NE(AsValidationError(err), nullptr) << c.name;
    }
  }
  // The clash came from the write itself, so no user anna2 may remain.
  EXPECT_TRUE(errs::Is(users->FindByUsername("anna2").error(), storage::ErrNotFound()));
  // This is the address from the accepted change; the refused one before it left no trace.
  EXPECT_EQ(Reload(ben->ID).Email, "ben@example.test");
}

// Roles read back in the order they were given, on every route; the user named admin gets
// admin after the given ones.
TEST_F(UserTest, RolesKeepTheGivenOrder) {
  // Two users are needed: the one named admin, to whom the admin role is added when missing, and
  // another for whom the list is taken as given.
  const domain::User admin = AddUser("admin", "correct horse", {"admin"});
  const domain::User other = AddUser("other", "correct horse", {"viewer"});
  using Names = std::vector<std::string>;
  struct Case {
    std::string name;
    // A function again, since the cases on the same user have to run in turn.
    std::function<errs::Result<domain::User>()> write;
    Names want;
  };
  auto update = [&](std::uint64_t id, Names names) {
    UserChanges c;
    c.Roles = std::move(names);
    return service.UpdateUser(id, c);
  };
  // The cases for other build on one another. Starting from {viewer}, the list becomes {manager,
  // viewer}, then {viewer, manager}, then gains admin at the end, then loses viewer at the front.
  // Each write therefore meets links already stored, which is where an order could get lost.
  const std::vector<Case> cases = {
      {"create",
       [&] {
         return service.CreateUser(Input("newbie", "ten chars!", {"viewer", "manager", "admin"}));
       },
       {"viewer", "manager", "admin"}},
      {"roles route reorders",
       [&] {
         return service.UpdateUserRoles(other.ID, {"manager", "viewer"});
       },
       {"manager", "viewer"}},
      {"roles route reverses",
       [&] {
         return service.UpdateUserRoles(other.ID, {"viewer", "manager"});
       },
       {"viewer", "manager"}},
      {"update keeps a prefix and appends",
       [&] {
         return update(other.ID, {"viewer", "manager", "admin"});
       },
       {"viewer", "manager", "admin"}},
      {"update drops the first",
       [&] {
         return update(other.ID, {"manager", "admin"});
       },
       {"manager", "admin"}},
      {"twice given counts once",
       [&] {
         // The first mention decides the place: the second admin is dropped and viewer stays
         // behind the first.
         return update(other.ID, {"admin", "viewer", "admin"});
       },
       {"admin", "viewer"}},
      {"admin after the given roles",
       [&] {
         // The list lacks admin, so WithAdminRole puts it at the end.
         return update(admin.ID, {"viewer", "manager"});
       },
       {"viewer", "manager", "admin"}},
      {"admin where it was given",
       [&] {
         // The role is in the list already, so it stays in the middle and is not moved to the end.
         return service.UpdateUserRoles(admin.ID, {"manager", "admin", "viewer"});
       },
       {"manager", "admin", "viewer"}},
      {"admin appended on the roles route",
       [&] { return service.UpdateUserRoles(admin.ID, {"viewer"}); },
       {"viewer", "admin"}},
  };
  for (const auto& c : cases) {
    auto user = c.write();
    ASSERT_TRUE(user.ok()) << c.name << ": " << user.error().text();
    EXPECT_EQ(user->RoleNames(), c.want) << c.name;
    // Read once more, so that the order is proven for what is stored and not just for the returned
    // user.
    EXPECT_EQ(Reload(user->ID).RoleNames(), c.want) << c.name;
  }
}

TEST_F(UserTest, StoredHashIsVerifiedByAnIndependentArgon2) {
  // Without the Python package the hash cannot be checked, and the test then fails instead of
  // passing unnoticed.
  ASSERT_TRUE(crypto::testing::PythonHas("argon2")) << "python3-argon2 is installed by install-deps.sh";
  identity::BoundedPasswordHasher argon2;
  UserService real{*users, *roles, argon2};
  auto user = real.CreateUser(Input("dana", "s3cret-Pässword"));
  ASSERT_TRUE(user.ok()) << user.error().text();
  const std::string hash = Reload(user->ID).PasswordHash;
  // rfind with position 0 looks only at the start of the string, which makes this a prefix check.
  // The prefix fixes the variant Argon2id, version 19, 65536 KiB of memory, one pass and four
  // lanes; salt and hash follow it.
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u) << hash;
  // The password goes over as hex, so its ä does not depend on how command-line arguments are
  // encoded. verify raises an exception on a mismatch, so "True" is printed only for a matching
  // password.
  auto run = crypto::testing::RunPython(
      "import sys, argon2\nprint(argon2.PasswordHasher().verify(sys.argv[1], bytes.fromhex(sys.argv[2]).decode()))\n",
      {hash, text::EncodeHex("s3cret-Pässword")});
  EXPECT_EQ(run.out, "True");
}

TEST_F(UserTest, UpdateUserChangesOnlyWhatIsGiven) {
  auto created = service.CreateUser(Input("alice"));
  ASSERT_TRUE(created.ok());
  const std::string oldHash = Reload(created->ID).PasswordHash;

  UserChanges names;
  names.FirstName = "  Ann ";
  names.Email = " ann@example.test ";
  // Present but empty, which has to count as no new password: the stored hash is compared with the
  // old one below.
  names.Password = "";
  auto updated = service.UpdateUser(created->ID, names);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  EXPECT_EQ(updated->FirstName, "Ann");
  // LastName was absent from the changes, so the value from Input stays.
  EXPECT_EQ(updated->LastName, "Last");
  EXPECT_EQ(updated->Email, "ann@example.test");
  EXPECT_EQ(Reload(created->ID).PasswordHash, oldHash);
  EXPECT_EQ(updated->RoleNames(), std::vector<std::string>{"viewer"});

  UserChanges weak;
  // Nine characters, one too few.
  weak.Password = "123456789";
  EXPECT_TRUE(errs::Is(service.UpdateUser(created->ID, weak).error(), ErrPasswordWeak()));
  UserChanges strong;
  strong.Password = "0123456789";
  strong.Active = false;
  // An empty list that is present removes the roles, while the absent list in the first update
  // left viewer in place.
  strong.Roles = std::vector<std::string>{};
  updated = service.UpdateUser(created->ID, strong);
  ASSERT_TRUE(updated.ok());
  EXPECT_NE(Reload(created->ID).PasswordHash, oldHash);
  EXPECT_FALSE(updated->Active);
  EXPECT_TRUE(updated->Roles.empty());
}

TEST_F(UserTest, UnknownRoleInUpdateStillStoresTheOtherChanges) {
  auto created = service.CreateUser(Input("alice"));
  ASSERT_TRUE(created.ok());
  UserChanges c;
  c.LastName = "Changed";
  c.Roles = std::vector<std::string>{"nope"};
  // The call reports the unknown role, yet the reload below finds the new last name: UpdateUser
  // gives this refusal only after storing the rest. The role links are not touched.
  EXPECT_TRUE(errs::Is(service.UpdateUser(created->ID, c).error(), ErrRoleUnknown()));
  const domain::User stored = Reload(created->ID);
  EXPECT_EQ(stored.LastName, "Changed");
  EXPECT_EQ(stored.RoleNames(), std::vector<std::string>{"viewer"});
}

TEST_F(UserTest, ProtectedUsers) {
  const domain::User admin = AddUser("admin", "correct horse", {"admin"});
  const domain::User system = AddUser("system", "correct horse", {"system"}, /*system=*/true);
  UserChanges deactivate;
  deactivate.Active = false;
  UserChanges rename;
  // Even a plain change of the first name is refused for the system user, whereas for admin only
  // certain changes are.
  rename.FirstName = "X";
  struct Case {
    const char* what;
    // The array holds results and not functions, so the five calls have all run before the first
    // one is checked.
    errs::Error got;
  } cases[] = {
      {"change system", service.UpdateUser(system.ID, rename).error()},
      {"roles of system", service.UpdateUserRoles(system.ID, {"viewer"}).error()},
      {"delete system", service.DeleteUser(system.ID)},
      {"deactivate admin", service.UpdateUser(admin.ID, deactivate).error()},
      {"delete admin", service.DeleteUser(admin.ID)},
  };
  for (const auto& c : cases) EXPECT_TRUE(errs::Is(c.got, ErrProtected())) << c.what << ": " << c.got.text();
  EXPECT_TRUE(Reload(admin.ID).Active);
  EXPECT_EQ(Reload(system.ID).RoleNames(), std::vector<std::string>{"system"});
  // The protection is against switching admin off; sending the value it already has must still
  // work.
  UserChanges activate;
  activate.Active = true;
  EXPECT_TRUE(service.UpdateUser(admin.ID, activate).ok());
}

// The two routes add the missing role in separate places, so both are tried.
TEST_F(UserTest, AdminKeepsTheAdminRoleThroughBothRoutes) {
  const domain::User admin = AddUser("admin", "correct horse", {"admin"});
  UserChanges c;
  c.Roles = std::vector<std::string>{"viewer"};
  auto viaUpdate = service.UpdateUser(admin.ID, c);
  ASSERT_TRUE(viaUpdate.ok());
  EXPECT_THAT(viaUpdate->RoleNames(), ::testing::UnorderedElementsAre("admin", "viewer"));

  auto viaRoles = service.UpdateUserRoles(admin.ID, {"viewer"});
  ASSERT_TRUE(viaRoles.ok()) << viaRoles.error().text();
  EXPECT_THAT(Reload(admin.ID).RoleNames(), ::testing::UnorderedElementsAre("admin", "viewer"));
  // For another user an empty list would remove every role; here the admin role is put back in.
  viaRoles = service.UpdateUserRoles(admin.ID, {});
  ASSERT_TRUE(viaRoles.ok());
  EXPECT_EQ(viaRoles->RoleNames(), std::vector<std::string>{"admin"});

  // The rule goes by the user name and not by the role: other holds the admin role too and may
  // lose it.
  const domain::User other = AddUser("other", "correct horse", {"admin", "manager"});
  auto plain = service.UpdateUserRoles(other.ID, {"viewer"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->RoleNames(), std::vector<std::string>{"viewer"});
  EXPECT_TRUE(errs::Is(service.UpdateUserRoles(other.ID, {"nope"}).error(), ErrRoleUnknown()));
  // No user here has this ID, so the call ends at loading the user, before the roles are looked
  // up.
  EXPECT_TRUE(errs::Is(service.UpdateUserRoles(9999, {"viewer"}).error(), storage::ErrNotFound()));
}

TEST_F(UserTest, DeletingAUserWithKeysAndCodesSucceeds) {
  const domain::User bob = AddUser("bob", "correct horse", {"viewer", "manager"});
  APIKeyService apikeys{*keys};
  // Rows in other tables now refer to bob: an API key and, below, two recovery codes, besides the
  // two role links. None of them may stop the deletion.
  ASSERT_TRUE(apikeys.Create("ci", bob.ID, "read", std::nullopt).ok());
  ASSERT_OK(codes->Create(bob.ID, {"h1", "h2"}));
  ASSERT_OK(service.DeleteUser(bob.ID));
  EXPECT_TRUE(errs::Is(users->FindByID(bob.ID).error(), storage::ErrNotFound()));
  // The codes must be gone along with the user.
  EXPECT_EQ(*codes->CountPending(bob.ID), 0);
  // The second deletion finds no user to load and says so.
  EXPECT_TRUE(errs::Is(service.DeleteUser(bob.ID), storage::ErrNotFound()));
}

// An administrator's edit that hashes a new password stores what it edits; the language and
// two-factor set-up the user stored during the hash stay.
TEST_F(UserTest, AnEditKeepsWhatTheUserStoredDuringItsPasswordHash) {
  const domain::User bob = AddUser("bob", "correct horse", {"viewer"});
  // The hasher made here stores the user's own edit in the middle of Hash. By then UpdateUser has
  // already loaded the row, so it carries on with the older values.
  testing::SlowHasher slow = EditedDuringHash(bob.ID, [](domain::User& own) {
    own.Language = "de";
    own.TOTPSecret = "sealed-secret";
  });
  UserService withSlow{*users, *roles, slow};
  UserChanges c;
  c.FirstName = "Robert";
  // Needed for the scenario: without a new password UpdateUser calls no hasher, and the edit in
  // between would never happen.
  c.Password = "a new password";
  c.Active = false;
  ASSERT_OK(withSlow.UpdateUser(bob.ID, c).error());

  const domain::User stored = Reload(bob.ID);
  EXPECT_EQ(stored.FirstName, "Robert");
  EXPECT_EQ(stored.PasswordHash, "plain$a new password");
  EXPECT_FALSE(stored.Active);
  // Both values were stored after UpdateUser had loaded its row, so they would be lost if the edit
  // wrote the whole row back.
  EXPECT_EQ(stored.Language, "de");
  EXPECT_EQ(stored.TOTPSecret, "sealed-secret");
}

}  // namespace
}  // namespace vyr::core::services
