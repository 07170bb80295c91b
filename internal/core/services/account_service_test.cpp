/*
 * Runs the account service against the fixture's database and checks both its answers and the rows
 * left behind. An AuthService over the same repositories, box, clock and used time steps shows
 * what each change means for signing in. Each test starts with the user alice, who has a known
 * password and no second factor. Time comes from the fixture's `now`, from which the tests also
 * compute codes for earlier and later steps.
 */
#include "internal/core/services/account_service.hpp"

#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/core/services/auth_service.hpp"
#include "internal/core/services/identity/totp.hpp"
#include "internal/core/services/identity_test_support.hpp"
#include "internal/crypto/crypto_test_support.hpp"
#include "internal/text/base64.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {
namespace {

using testing::IdentityFixture;
using testing::KeyOf;

// Its 13 characters are above the minimum of 10, so setting it again reaches the check for an
// unchanged password.
constexpr const char* kPassword = "correct horse";

// Members are initialised in the order they are declared, so `box` and `usedSteps` must stay above
// the two services built from them. The services bind to *users and *codes during construction,
// before SetUp runs.
struct AccountTest : IdentityFixture {
  crypto::Box box = testing::TestBox();
  // One set for both services: TheSetUpCodeOpensNoSignIn depends on the sign-in seeing the step
  // that the confirmation claimed.
  std::shared_ptr<identity::UsedTOTPSteps> usedSteps = std::make_shared<identity::UsedTOTPSteps>();
  AccountService account{*users, *codes, db, box, hasher, crypto::SecureRandom(), clock, usedSteps};
  AuthService auth{*users, *codes, db,      box,      "token-key-for-tests-0123456789abcdef", std::chrono::minutes(60),
                   hasher, clock,  nullptr, usedSteps};
  domain::User alice;

  // The base set-up runs first, then alice is added through the fixture.
  void SetUp() override {
    IdentityFixture::SetUp();
    alice = AddUser("alice", kPassword, {"viewer"});
  }

  // The code an authenticator app would show at the fixture's time.
  std::string CurrentCode(const TOTPSetup& setup) { return identity::TOTPCode(setup.Secret, now); }

  // Goes through the real set-up, start and then confirm, and returns the plain recovery codes. It
  // uses EXPECT because ASSERT cannot stand in a function that returns a value; a failed
  // confirmation gives an empty list.
  std::vector<std::string> EnableTOTP() {
    auto setup = account.StartTOTP(alice.ID, kPassword);
    EXPECT_TRUE(setup.ok());
    auto recovery = account.ConfirmTOTP(alice.ID, CurrentCode(*setup));
    EXPECT_TRUE(recovery.ok()) << recovery.error().text();
    return recovery.ok() ? *recovery : std::vector<std::string>{};
  }
};

// The cases share one user and run in order, so each saved case overwrites the names of the one
// before. A single name is enough, blanks alone are none, and 65 letters are one too many in
// either field.
TEST_F(AccountTest, UpdateProfileRules) {
  const std::string letters64(64, 'a');
  std::string umlauts64;
  // Each umlaut takes two bytes in UTF-8, so this text has 64 characters in 128 bytes and would
  // fail a limit counted in bytes.
  for (int i = 0; i < 64; ++i) umlauts64 += "ä";
  struct Case {
    std::string first, last;
    std::string wantKey;  // empty: saved
  } cases[] = {
      {"", "Smith", ""},
      {"  ", "  ", "errors.account.name_required"},
      {letters64 + "a", "", "errors.account.name_too_long"},
      {"", letters64 + "a", "errors.account.name_too_long"},
      {umlauts64, "", ""},
      {"  Ann ", " Lee  ", ""},
  };
  for (const auto& c : cases) {
    auto user = account.UpdateProfile(alice.ID, c.first, c.last, "  ann@example.test ");
    if (c.wantKey.empty()) {
      ASSERT_TRUE(user.ok()) << c.first << "/" << c.last << ": " << user.error().text();
      const domain::User stored = Reload(alice.ID);
      EXPECT_EQ(stored.FirstName, text::TrimSpace(c.first));
      EXPECT_EQ(stored.LastName, text::TrimSpace(c.last));
      EXPECT_EQ(stored.Email, "ann@example.test");
      // Saving the profile must not drop the roles that belong to the user.
      EXPECT_EQ(stored.RoleNames(), std::vector<std::string>{"viewer"});
    } else {
      ASSERT_FALSE(user.ok());
      EXPECT_EQ(KeyOf(user.error()), c.wantKey);
      EXPECT_NE(AsValidationError(user.error()), nullptr);
    }
  }
  // The names here are valid, so the refusal comes from looking up the unknown id.
  EXPECT_TRUE(errs::Is(account.UpdateProfile(999, "A", "B", "").error(), storage::ErrNotFound()));
}

TEST_F(AccountTest, SetLanguageNeedsAKnownCatalogue) {
  ASSERT_TRUE(account.SetLanguage(alice.ID, "de").ok());
  EXPECT_EQ(Reload(alice.ID).Language, "de");
  // The match is exact: upper case, an empty text and a trailing blank are all refused, not
  // corrected.
  for (const char* code : {"EN", "", "fr", "de "}) {
    auto user = account.SetLanguage(alice.ID, code);
    ASSERT_FALSE(user.ok()) << code;
    const auto* v = AsValidationError(user.error());
    ASSERT_NE(v, nullptr);
    // The message must carry the refused code as it was given, so that the user sees what was
    // wrong.
    EXPECT_EQ(v->message(), i18n::M("errors.common.language_unknown", "language", code));
  }
  // The language is checked before the user is looked up.
  EXPECT_EQ(KeyOf(account.SetLanguage(999, "xx").error()), "errors.common.language_unknown");
}

// The order matters: the three refused cases leave the password as it was, so the last one can
// still give kPassword as the current one. Its new password has exactly 10 characters in 20 bytes,
// while "123456789" is one short.
TEST_F(AccountTest, ChangePasswordRules) {
  struct Case {
    std::string current, next;
    errs::Error want;
    std::string wantKey;
  } cases[] = {
      {"wrong horse", "a brand new one", ErrWrongPassword(), ""},
      {kPassword, "123456789", ErrPasswordWeak(), ""},
      {kPassword, kPassword, {}, "errors.account.password_unchanged"},
      {kPassword, "äöüäöüäöüß", {}, ""},
  };
  for (const auto& c : cases) {
    auto err = account.ChangePassword(alice.ID, c.current, c.next);
    if (!c.want.ok()) {
      EXPECT_TRUE(errs::Is(err, c.want)) << c.next << ": " << err.text();
    } else if (!c.wantKey.empty()) {
      EXPECT_EQ(KeyOf(err), c.wantKey);
    } else {
      EXPECT_OK(err) << err.text();
    }
  }
  // Signing in proves that the stored hash belongs to the new password and that the old one no
  // longer works.
  EXPECT_TRUE(auth.Login("alice", "äöüäöüäöüß", "").ok());
  EXPECT_FALSE(auth.Login("alice", kPassword, "").ok());
}

TEST_F(AccountTest, StartTOTPGivesSecretKeyURIAndQRImage) {
  EXPECT_TRUE(errs::Is(account.StartTOTP(alice.ID, "wrong").error(), ErrWrongPassword()));
  auto setup = account.StartTOTP(alice.ID, kPassword);
  ASSERT_TRUE(setup.ok()) << setup.error().text();
  // 32 base32 characters of 5 bits each make a secret of 160 bits.
  EXPECT_TRUE(std::regex_match(setup->Secret, std::regex("[A-Z2-7]{32}")));
  EXPECT_EQ(setup->OTPAuthURL,
            "otpauth://totp/VYR:alice?secret=" + setup->Secret + "&issuer=VYR&period=30&algorithm=SHA1&digits=6");
  const std::string prefix = "data:image/png;base64,";
  // A search from the end that may only start at position 0 finds the prefix only at the very
  // beginning.
  ASSERT_EQ(setup->QRCode.rfind(prefix, 0), 0u);
  auto png = text::DecodeBase64(setup->QRCode.substr(prefix.size()));
  ASSERT_TRUE(png.has_value());
  // A PNG file begins with one byte that is no letter, followed by the letters PNG.
  EXPECT_EQ(png->substr(1, 3), "PNG");

  const domain::User stored = Reload(alice.ID);
  EXPECT_FALSE(stored.TOTPEnabled);
  EXPECT_NE(stored.TOTPSecret, setup->Secret);  // sealed, never in clear
  // Opening the stored value must give back the very secret the user was shown, otherwise no code
  // from the app would match.
  EXPECT_EQ(*box.Open(stored.TOTPSecret), setup->Secret);
}

// Starting twice leaves two secrets with the user but only the second in the row, so a code from
// the first one must be refused.
TEST_F(AccountTest, OnlyTheLatestStartedSecretConfirms) {
  auto first = account.StartTOTP(alice.ID, kPassword);
  auto second = account.StartTOTP(alice.ID, kPassword);
  ASSERT_TRUE(first.ok() && second.ok());
  const std::string firstCode = CurrentCode(*first);
  // Two random secrets can by chance give the same six digits; the old code would then be right,
  // so the check is left out.
  if (firstCode != CurrentCode(*second)) {
    EXPECT_TRUE(errs::Is(account.ConfirmTOTP(alice.ID, firstCode).error(), ErrWrongCode()));
  }
  const std::string code = CurrentCode(*second);
  // Apps often show the digits in two groups, so blanks in the middle of a code must not matter.
  auto recovery = account.ConfirmTOTP(alice.ID, code.substr(0, 3) + "  " + code.substr(3));
  ASSERT_TRUE(recovery.ok()) << recovery.error().text();
  ASSERT_EQ(recovery->size(), 10u);
  std::set<std::string> distinct(recovery->begin(), recovery->end());
  EXPECT_EQ(distinct.size(), 10u);
  for (const auto& c : *recovery) EXPECT_TRUE(std::regex_match(c, std::regex("[a-z2-7]{5}-[a-z2-7]{5}"))) << c;
  EXPECT_TRUE(Reload(alice.ID).TOTPEnabled);
  // The repository and the service must agree on the count of unused codes.
  EXPECT_EQ(*codes->CountPending(alice.ID), 10);
  EXPECT_EQ(*account.RecoveryCodesRemaining(alice.ID), 10);
}

// Confirming claims the current time step, and from then on a sign-in needs a code from a later
// one. The clock stands still here, so neither the same code nor the one 30 seconds earlier may
// pass, while the next one does.
TEST_F(AccountTest, TheSetUpCodeOpensNoSignIn) {
  auto setup = account.StartTOTP(alice.ID, kPassword);
  ASSERT_TRUE(setup.ok());
  const std::string code = CurrentCode(*setup);
  ASSERT_TRUE(account.ConfirmTOTP(alice.ID, code).ok());
  EXPECT_TRUE(errs::Is(auth.Login("alice", kPassword, code).error(), ErrWrongCode()));
  // This earlier step was never claimed itself, yet it must be refused because it lies before the
  // claimed one. If both steps give the same digits, the check above has covered it.
  const std::string before = identity::TOTPCode(setup->Secret, now - std::chrono::seconds(30));
  if (before != code) {
    EXPECT_TRUE(errs::Is(auth.Login("alice", kPassword, before).error(), ErrWrongCode()));
  }
  // The sign-in accepts a code one step ahead of its clock, which lets the test go on without
  // moving the time.
  const std::string next = identity::TOTPCode(setup->Secret, now + std::chrono::seconds(30));
  EXPECT_TRUE(auth.Login("alice", kPassword, next).ok());
}

// Follows the states in order: nothing started, started with a wrong code, then confirmed.
TEST_F(AccountTest, ConfirmationRefusals) {
  EXPECT_EQ(KeyOf(account.ConfirmTOTP(alice.ID, "123456").error()), "errors.account.totp_not_started");
  auto setup = account.StartTOTP(alice.ID, kPassword);
  ASSERT_TRUE(setup.ok());
  // 120 seconds are four steps of 30 ahead, beyond what the confirmation tolerates.
  const std::string far = identity::TOTPCode(setup->Secret, now + std::chrono::seconds(120));
  if (far != CurrentCode(*setup)) {
    EXPECT_TRUE(errs::Is(account.ConfirmTOTP(alice.ID, far).error(), ErrWrongCode()));
  }
  ASSERT_TRUE(account.ConfirmTOTP(alice.ID, CurrentCode(*setup)).ok());
  // The answer is that two-factor sign-in is active, not that the code was used, because the flag
  // is checked before the code.
  EXPECT_TRUE(errs::Is(account.ConfirmTOTP(alice.ID, CurrentCode(*setup)).error(), ErrTOTPActive()));
  EXPECT_TRUE(errs::Is(account.StartTOTP(alice.ID, kPassword).error(), ErrTOTPActive()));
}

TEST_F(AccountTest, RecoveryCodesSignInOnceAndRenewalReplacesAll) {
  const std::vector<std::string> first = EnableTOTP();
  ASSERT_EQ(first.size(), 10u);
  // The password is right but no code was given, which has its own error so that the client can
  // ask for one.
  EXPECT_TRUE(errs::Is(auth.Login("alice", kPassword, "").error(), ErrTOTPRequired()));
  // A recovery code goes in the same argument as a TOTP code. It works once and brings the count
  // from 10 to 9.
  ASSERT_TRUE(auth.Login("alice", kPassword, first[0]).ok());
  EXPECT_TRUE(errs::Is(auth.Login("alice", kPassword, first[0]).error(), ErrWrongCode()));
  EXPECT_EQ(*account.RecoveryCodesRemaining(alice.ID), 9);

  EXPECT_TRUE(errs::Is(account.RenewRecoveryCodes(alice.ID, "wrong").error(), ErrWrongPassword()));
  auto renewed = account.RenewRecoveryCodes(alice.ID, kPassword);
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(*account.RecoveryCodesRemaining(alice.ID), 10);
  // This code was never used; it fails only because the renewal removed the whole old set.
  EXPECT_TRUE(errs::Is(auth.Login("alice", kPassword, first[1]).error(), ErrWrongCode()));
  EXPECT_TRUE(auth.Login("alice", kPassword, (*renewed)[9]).ok());
}

TEST_F(AccountTest, DisableTOTPClearsSecretAndCodes) {
  // With no set-up started there is nothing to switch off, even though the password is right.
  EXPECT_TRUE(errs::Is(account.DisableTOTP(alice.ID, kPassword), ErrTOTPNotActive()));
  EnableTOTP();
  EXPECT_TRUE(errs::Is(account.DisableTOTP(alice.ID, "wrong"), ErrWrongPassword()));
  ASSERT_OK(account.DisableTOTP(alice.ID, kPassword));
  const domain::User stored = Reload(alice.ID);
  EXPECT_FALSE(stored.TOTPEnabled);
  EXPECT_TRUE(stored.TOTPSecret.empty());
  EXPECT_EQ(*codes->CountPending(alice.ID), 0);
  EXPECT_TRUE(errs::Is(account.RenewRecoveryCodes(alice.ID, kPassword).error(), ErrTOTPNotActive()));
  EXPECT_TRUE(errs::Is(account.DisableTOTP(alice.ID, kPassword), ErrTOTPNotActive()));
  // With the second factor gone, the password alone signs in again.
  EXPECT_TRUE(auth.Login("alice", kPassword, "").ok());
}

// What an administrator stores while the user's own change waits for its password check
// (a deactivation, a language) stays; the change stores only what it is about.
TEST_F(AccountTest, AChangeAfterAPasswordCheckKeepsWhatWasStoredMeanwhile) {
  struct Case {
    std::string name;
    // Takes the service as an argument because each case runs on one built around its own slow
    // hasher.
    std::function<errs::Error(AccountService&, std::uint64_t)> change;
    std::function<void(const domain::User&)> changed;
  };
  const std::vector<Case> cases = {
      {"change password",
       [](AccountService& a, std::uint64_t id) { return a.ChangePassword(id, kPassword, "a new password"); },
       [](const domain::User& u) { EXPECT_EQ(u.PasswordHash, "plain$a new password"); }},
      {"start two-factor", [](AccountService& a, std::uint64_t id) { return a.StartTOTP(id, kPassword).error(); },
       [](const domain::User& u) { EXPECT_FALSE(u.TOTPSecret.empty()); }},
      {"switch two-factor off", [](AccountService& a, std::uint64_t id) { return a.DisableTOTP(id, kPassword); },
       [](const domain::User& u) {
         EXPECT_FALSE(u.TOTPEnabled);
         EXPECT_TRUE(u.TOTPSecret.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table makes the name, user-0 to user-2, so the cases do not share a row.
    domain::User user = AddUser("user-" + std::to_string(&c - cases.data()), kPassword, {"viewer"});
    // Only this case needs the second factor on beforehand. It is written straight into the row,
    // with the secret sealed, since that is the form the service expects to find.
    if (c.name == "switch two-factor off") {
      user.TOTPSecret = *box.Seal("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
      user.TOTPEnabled = true;
      ASSERT_OK(users->Update(user));
    }
    // The edit lands between the service's read of the row and its save. A save of the whole row
    // would write back the old values of Active and Language.
    testing::SlowHasher slow = EditedDuringHash(user.ID, [](domain::User& edit) {
      edit.Active = false;
      edit.Language = "de";
    });
    AccountService withSlow{*users, *codes, db, box, slow, crypto::SecureRandom(), clock, usedSteps};
    ASSERT_OK(c.change(withSlow, user.ID));
    const domain::User stored = Reload(user.ID);
    EXPECT_FALSE(stored.Active);
    EXPECT_EQ(stored.Language, "de");
    c.changed(stored);
  }
}

// DisableTOTP accepts a secret that was never confirmed. Afterwards the account is back at the
// start, so a confirmation finds no set-up.
TEST_F(AccountTest, AnUnconfirmedSetUpCountsAsSetUpAndIsCleared) {
  ASSERT_TRUE(account.StartTOTP(alice.ID, kPassword).ok());
  ASSERT_OK(account.DisableTOTP(alice.ID, kPassword));
  EXPECT_TRUE(Reload(alice.ID).TOTPSecret.empty());
  EXPECT_EQ(KeyOf(account.ConfirmTOTP(alice.ID, "123456").error()), "errors.account.totp_not_started");
}

// The key is drawn before anything is sealed or saved, so the error reaches the caller unchanged
// and the row keeps no secret.
TEST_F(AccountTest, FailingRandomSourceStoresNothing) {
  crypto::testing::FailingRandom broken(errs::New("no entropy"));
  AccountService failing{*users, *codes, db, box, hasher, broken, clock};
  EXPECT_EQ(failing.StartTOTP(alice.ID, kPassword).error().text(), "no entropy");
  EXPECT_TRUE(Reload(alice.ID).TOTPSecret.empty());
}

}  // namespace
}  // namespace vyr::core::services
