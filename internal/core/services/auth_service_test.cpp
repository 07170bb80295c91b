/*
 * Exercises sign-in, second factors and token validation on a real database, with a clock the
 * tests move by hand. Most tests add a user through the fixture, call Login with one input and
 * compare the error by identity, or verify the token outside the service. Others swap a
 * collaborator: a hasher that edits the user mid-check, a mocked user store, or Python and
 * oathtool as independent producers of tokens and codes. The rest cover concurrent use of one
 * recovery code and the dummy hash.
 */
#include "internal/core/services/auth_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <atomic>
#include <latch>
#include <thread>

#include "internal/core/services/identity/jwt.hpp"
#include "internal/core/services/identity/recovery_code.hpp"
#include "internal/core/services/identity/totp.hpp"
#include "internal/core/services/identity/totp_test_support.hpp"
#include "internal/core/services/identity_test_support.hpp"
#include "internal/crypto/crypto_test_support.hpp"
#include "internal/crypto/password.hpp"

namespace vyr::core::services {
namespace {

using testing::IdentityFixture;
using testing::KeyOf;

constexpr const char* kTokenKey = "token-key-for-tests-0123456789abcdef";
constexpr const char* kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

std::int64_t Seconds(domain::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct AuthTest : IdentityFixture {
  // Built without a user cache, so each ValidateToken reads the repository, and without shared
  // TOTP steps, so the service keeps its own record of used codes.
  AuthService auth{*users, *codes, db, testing::TestBox(), kTokenKey, std::chrono::minutes(60), hasher, clock};

  // A two-factor user with the given recovery codes.
  domain::User AddTwoFactorUser(const std::string& name, const std::vector<std::string>& recovery = {}) {
    domain::User u = AddUser(name);
    // Sealed with the test box that the service also opens it with; otherwise Login would fail on
    // the secret before looking at a code.
    u.TOTPSecret = *testing::TestBox().Seal(kSecret);
    u.TOTPEnabled = true;
    EXPECT_OK(users->Update(u));
    std::vector<std::string> hashes;
    // The store holds hashes, and the service hashes what the user types before it searches, so
    // both sides must use the same function.
    for (const auto& c : recovery) hashes.push_back(identity::HashRecoveryCode(c));
    if (!hashes.empty()) {
      EXPECT_OK(codes->Create(u.ID, hashes));
    }
    return u;
  }
};

TEST_F(AuthTest, SignInIssuesAnHourLongTokenAndRecordsTheTime) {
  const domain::User alice = AddUser("alice", "correct horse", {"viewer", "manager"});
  auto login = auth.Login("alice", "correct horse", "");
  ASSERT_TRUE(login.ok()) << login.error().text();
  EXPECT_EQ(login->User.ID, alice.ID);
  EXPECT_THAT(login->User.RoleNames(), ::testing::UnorderedElementsAre("viewer", "manager"));

  // Verified with the raw key rather than through ValidateToken, so that the claims themselves can
  // be compared.
  auto claims = identity::VerifyHS256(login->Token, kTokenKey, now);
  ASSERT_TRUE(claims.ok()) << claims.error().text();
  EXPECT_EQ(claims->Username, "alice");
  EXPECT_EQ(claims->Issuer, "vyr");
  EXPECT_EQ(claims->Subject, std::to_string(alice.ID));
  EXPECT_EQ(claims->IssuedAt, Seconds(now));
  // The fixture's lifetime of 60 minutes is 3600 seconds.
  EXPECT_EQ(claims->ExpiresAt - claims->IssuedAt, 3600);

  const domain::User stored = Reload(alice.ID);
  ASSERT_TRUE(stored.LastLoginAt.has_value());
  EXPECT_EQ(Seconds(*stored.LastLoginAt), Seconds(now));
  EXPECT_THAT(stored.RoleNames(), ::testing::UnorderedElementsAre("viewer", "manager"));
}

TEST_F(AuthTest, ASignInKeepsWhatWasStoredDuringItsPasswordCheck) {
  const domain::User alice = AddUser("alice", "correct horse", {"viewer"});
  // The edit lands in the store while Login is busy with the password, after it has loaded its own
  // copy of the user.
  testing::SlowHasher slow = EditedDuringHash(alice.ID, [](domain::User& edit) {
    edit.Language = "de";
    edit.FirstName = "Alice";
    edit.PasswordHash = "plain$a new password";
    edit.Active = false;
  });
  AuthService slowAuth{*users, *codes, db, testing::TestBox(), kTokenKey, std::chrono::minutes(60), slow, clock};
  // Succeeds although the stored user now has another password and is inactive: Login judges the
  // copy it loaded at the start.
  ASSERT_OK(slowAuth.Login("alice", "correct horse", "").error());

  // Had the sign-in written back its whole copy, these four edits would be gone. The time must be
  // the one thing it changes.
  const domain::User stored = Reload(alice.ID);
  EXPECT_EQ(stored.Language, "de");
  EXPECT_EQ(stored.FirstName, "Alice");
  EXPECT_EQ(stored.PasswordHash, "plain$a new password");
  EXPECT_FALSE(stored.Active);
  ASSERT_TRUE(stored.LastLoginAt.has_value());
  EXPECT_EQ(Seconds(*stored.LastLoginAt), Seconds(now));
}

TEST_F(AuthTest, RefusalsOfThePasswordStep) {
  AddUser("alice");
  domain::User off = AddUser("off");
  off.Active = false;
  ASSERT_OK(users->Update(off));
  // The system user is given the right password below, so its refusal can come from nothing but
  // the flag.
  AddUser("system", "correct horse", {"system"}, /*system=*/true);
  // The two rows for "off" differ in the password alone: a wrong one gives the general refusal,
  // the right one reveals that the account is inactive.
  struct Case {
    const char* user;
    const char* password;
    errs::Error want;
  } cases[] = {
      {"nobody", "correct horse", ErrInvalidCredentials()},
      {"Alice", "correct horse", ErrInvalidCredentials()},  // no case folding
      {" alice", "correct horse", ErrInvalidCredentials()},
      {"alice", "wrong horse", ErrInvalidCredentials()},
      {"system", "correct horse", ErrInvalidCredentials()},
      {"off", "wrong horse", ErrInvalidCredentials()},
      {"off", "correct horse", ErrUserInactive()},
  };
  for (const auto& c : cases) {
    auto login = auth.Login(c.user, c.password, "");
    ASSERT_FALSE(login.ok()) << c.user;
    EXPECT_TRUE(errs::Is(login.error(), c.want)) << c.user << ": " << login.error().text();
  }
}

TEST_F(AuthTest, UnreadableStoredHashFailsWithItsCause) {
  domain::User broken = AddUser("broken");
  // A hash in an unknown format is not a wrong password: the hasher reports an error, which Login
  // returns with "check password" in front.
  broken.PasswordHash = "md5:abc";
  ASSERT_OK(users->Update(broken));
  auto login = auth.Login("broken", "correct horse", "");
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().text(), "check password: invalid hash format");
}

TEST_F(AuthTest, SecondFactorPaths) {
  const domain::User bob = AddTwoFactorUser("bob", {"abcde-fghij", "klmno-pqrst"});
  // The clock stands still during this test, so the codes computed here keep their distance from
  // the current step.
  const std::string current = identity::TOTPCode(kSecret, now);
  // For a code such as 123456 this gives "123 456".
  const std::string spaced = current.substr(0, 3) + " " + current.substr(3);
  // With steps of 30 seconds, 90 seconds ahead is three steps, outside what is accepted; the
  // 30-second neighbours below are still inside.
  const std::string threeAway = identity::TOTPCode(kSecret, now + std::chrono::seconds(90));
  const std::string oneBefore = identity::TOTPCode(kSecret, now - std::chrono::seconds(30));
  const std::string oneAfter = identity::TOTPCode(kSecret, now + std::chrono::seconds(30));
  // The rows depend on their order, because accepted codes are used up: "again" rows are refused
  // on account of an earlier row. Two rows guard against chance, picking another wrong code should
  // the intended one equal the current code.
  struct Case {
    const char* what;
    std::string code;
    errs::Error want;  // empty: signed in
  } cases[] = {
      {"missing", "", ErrTOTPRequired()},
      {"blanks only", "   ", ErrTOTPRequired()},
      {"wrong", "000000" == current ? std::string("111111") : std::string("000000"), ErrWrongCode()},
      {"three steps away", threeAway == current ? std::string("x") : threeAway, ErrWrongCode()},
      {"one step before, blank inside", oneBefore.substr(0, 2) + " " + oneBefore.substr(2), {}},
      {"one step before again", oneBefore, ErrWrongCode()},
      {"current, spaced", spaced, {}},
      {"current again", current, ErrWrongCode()},
      {"one step before after the current one", oneBefore, ErrWrongCode()},
      {"one step after", oneAfter, {}},
      {"current after a later step", current, ErrWrongCode()},
      {"recovery code in capitals with blanks", " ABCDE - fghij ", {}},
      {"same recovery code again", "abcde-fghij", ErrWrongCode()},
      {"other recovery code", "klmnopqrst", ErrWrongCode()},  // the hyphen is part of the code
      {"other recovery code", "klmno-pqrst", {}},
  };
  for (const auto& c : cases) {
    auto login = auth.Login("bob", "correct horse", c.code);
    if (c.want.ok()) {
      EXPECT_TRUE(login.ok()) << c.what << ": " << login.error().text();
    } else {
      ASSERT_FALSE(login.ok()) << c.what;
      EXPECT_TRUE(errs::Is(login.error(), c.want)) << c.what << ": " << login.error().text();
    }
  }
  // Both recovery codes were accepted once, so none is left; the refused attempts used up nothing
  // further.
  EXPECT_EQ(*codes->CountPending(bob.ID), 0);
}

TEST_F(AuthTest, OathtoolCodesSignIn) {
  AddTwoFactorUser("carol");
  const std::string code = identity::testing::OathtoolCode(kSecret, Seconds(now));
  // Guards the next step: an empty code would be answered with "code required" and tell nothing
  // about the algorithm.
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(auth.Login("carol", "correct horse", code).ok());
}

TEST_F(AuthTest, UnreadableSecretIsAnErrorOfItsOwn) {
  domain::User u = AddUser("dave");
  // Not something the box can open, so Login fails before it compares the code, and the one given
  // below does not matter.
  u.TOTPSecret = "not sealed";
  u.TOTPEnabled = true;
  ASSERT_OK(users->Update(u));
  auto login = auth.Login("dave", "correct horse", "123456");
  ASSERT_FALSE(login.ok());
  // rfind with position 0 tests for a prefix; the cause that follows is left open.
  EXPECT_EQ(login.error().text().rfind("two-factor secret not readable: ", 0), 0u) << login.error().text();
}

TEST_F(AuthTest, ARecoveryCodeOpensExactlyOneOfManyConcurrentSignIns) {
  const domain::User erin = AddTwoFactorUser("erin", {"race1-code2"});
  constexpr int kCallers = 8;
  // Holds the threads back until all eight have arrived, so that their sign-ins overlap as far as
  // possible.
  std::latch start(kCallers);
  std::atomic<int> passed{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto login = auth.Login("erin", "correct horse", "race1-code2");
      // Any other error, such as a locked database, raises neither counter, and the sum checked
      // below would then fall short of eight.
      if (login.ok()) ++passed;
      else if (errs::Is(login.error(), ErrWrongCode())) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
  // One of the eight gets in, which leaves seven refusals.
  EXPECT_EQ(refused.load(), kCallers - 1);
  EXPECT_EQ(*codes->CountPending(erin.ID), 0);
}

TEST_F(AuthTest, ValidateTokenNamesTheActiveUser) {
  const domain::User alice = AddUser("alice", "correct horse", {"admin"});
  auto login = auth.Login("alice", "correct horse", "");
  ASSERT_TRUE(login.ok());
  auto user = auth.ValidateToken(login->Token);
  ASSERT_TRUE(user.ok()) << user.error().text();
  EXPECT_EQ(user->ID, alice.ID);
  EXPECT_TRUE(user->HasPermission("admin:read"));

  // The token stays valid until its exp, not one second longer.
  now += std::chrono::seconds(3599);
  EXPECT_TRUE(auth.ValidateToken(login->Token).ok());
  now += std::chrono::seconds(1);
  EXPECT_TRUE(errs::Is(auth.ValidateToken(login->Token).error(), ErrInvalidToken()));
}

TEST_F(AuthTest, ValidateTokenRefusals) {
  const domain::User alice = AddUser("alice");
  domain::User off = AddUser("off");
  domain::User gone = AddUser("gone");
  ASSERT_OK(users->Delete(gone.ID));
  const std::int64_t t = Seconds(now);
  // Signs claims directly, so subjects that Login would not issue can be tried. An exp of 0 stands
  // for ten minutes from now, and the name "x" belongs to no user of this test.
  auto sign = [&](const std::string& sub, std::string_view key = kTokenKey, std::int64_t exp = 0) {
    return *identity::SignHS256(identity::Claims{"x", "vyr", sub, exp ? exp : t + 600, t}, key);
  };
  // The token is valid in itself and names an existing user, so the refusal has to come from the
  // stored Active flag.
  const std::string offToken = sign(std::to_string(off.ID));
  off.Active = false;
  ASSERT_OK(users->Update(off));
  struct Case {
    const char* what;
    std::string token;
    errs::Error want;
  } cases[] = {
      {"expired", sign(std::to_string(alice.ID), kTokenKey, t - 1), ErrInvalidToken()},
      {"other key", sign(std::to_string(alice.ID), "another-key-0123456789abcdefghijkl"), ErrInvalidToken()},
      {"deleted user", sign(std::to_string(gone.ID)), ErrInvalidToken()},
      {"sub not a number", sign("alice"), ErrInvalidToken()},
      {"sub negative", sign("-1"), ErrInvalidToken()},
      {"sub empty", sign(""), ErrInvalidToken()},
      {"garbage", "a.b.c", ErrInvalidToken()},
      {"deactivated user", offToken, ErrUserInactive()},
  };
  for (const auto& c : cases) {
    auto user = auth.ValidateToken(c.token);
    ASSERT_FALSE(user.ok()) << c.what;
    EXPECT_TRUE(errs::Is(user.error(), c.want)) << c.what << ": " << user.error().text();
  }
}

TEST_F(AuthTest, RefusesHS512AndNoneTokensOfAnIndependentLibrary) {
  ASSERT_TRUE(crypto::testing::PythonHas("jwt")) << "python3-jwt is installed by install-deps.sh";
  const domain::User alice = AddUser("alice");
  // Carries neither issuer nor issue time, and the HS256 token made from it is still accepted.
  const std::string payload = R"({"username":"alice","sub":")" + std::to_string(alice.ID) + R"(","exp":)" +
                              std::to_string(Seconds(now) + 600) + "}";
  // HS256 is the control: same payload, key and library. Its success shows that the other two are
  // refused for their algorithm and not for their content.
  for (const std::string alg : {"HS512", "none", "HS256"}) {
    auto run = crypto::testing::RunPython(
        "import sys, jwt\nalg = sys.argv[1]\n"
        "print(jwt.encode(__import__('json').loads(sys.argv[3]), None if alg == 'none' else sys.argv[2], algorithm=alg))\n",
        {alg, kTokenKey, payload});
    ASSERT_EQ(run.status, 0) << run.out;
    auto user = auth.ValidateToken(run.out);
    if (alg == "HS256") {
      EXPECT_TRUE(user.ok()) << user.error().text();
    } else {
      EXPECT_TRUE(errs::Is(user.error(), ErrInvalidToken())) << alg;
    }
  }
}

// Failures of the store reach the caller, and no token is handed out then.
class MockUsers : public storage::repositories::UserRepository {
 public:
  MOCK_METHOD(errs::Result<std::vector<domain::User>>, FindAll, (), (override));
  MOCK_METHOD(errs::Result<domain::User>, FindByID, (std::uint64_t), (override));
  MOCK_METHOD(errs::Result<domain::User>, FindByUsername, (std::string_view), (override));
  MOCK_METHOD(errs::Error, Create, (domain::User&), (override));
  MOCK_METHOD(errs::Error, Update, (domain::User&), (override));
  MOCK_METHOD(errs::Error, SaveLastLogin, (domain::User&), (override));
  MOCK_METHOD(errs::Error, SavePassword, (domain::User&), (override));
  MOCK_METHOD(errs::Error, SaveTOTP, (domain::User&), (override));
  MOCK_METHOD(errs::Error, SaveAdminEdit, (domain::User&, bool), (override));
  MOCK_METHOD(errs::Error, SetRoles, (const domain::User&, const std::vector<domain::Role>&), (override));
  MOCK_METHOD(errs::Result<std::int64_t>, Count, (), (override));
  MOCK_METHOD(errs::Error, Delete, (std::uint64_t), (override));
  MOCK_METHOD(errs::Result<bool>, ClaimTOTPStep, (std::uint64_t, std::int64_t), (override));
};

TEST_F(AuthTest, StoreFailuresPassThroughUnchanged) {
  auto mock = std::make_shared<MockUsers>();
  // The service keeps a reference to the mock, which is declared first and so outlives it.
  AuthService withMock(*mock, *codes, db, testing::TestBox(), kTokenKey, std::chrono::minutes(60), hasher, clock);
  const errs::Error broken = errs::New("database is locked");
  domain::User u;
  u.ID = 5;
  u.Username = "alice";
  // The form the fixture's hasher accepts for "correct horse", so the second sign-in gets past the
  // password and reaches the save.
  u.PasswordHash = "plain$correct horse";
  u.Active = true;
  // Two sign-ins, two answers: the first lookup fails, the second finds the user.
  EXPECT_CALL(*mock, FindByUsername(::testing::_))
      .WillOnce(::testing::Return(errs::Result<domain::User>(broken)))
      .WillOnce(::testing::Return(errs::Result<domain::User>(u)));
  EXPECT_CALL(*mock, SaveLastLogin(::testing::_)).WillOnce(::testing::Return(broken));
  EXPECT_TRUE(errs::Is(withMock.Login("alice", "correct horse", "").error(), broken));
  // Here the token has already been made when storing the time fails, and the caller still
  // receives just the error.
  EXPECT_TRUE(errs::Is(withMock.Login("alice", "correct horse", "").error(), broken));
}

TEST(TimingDummyHash, IsAnArgon2idHashOfNoKnownPassword) {
  const std::string& hash = TimingDummyHash();
  // The prefix fixes algorithm and cost parameters, which decide how long a check against this
  // hash takes.
  EXPECT_EQ(hash.rfind("$argon2id$v=19$m=65536,t=1,p=4$", 0), 0u) << hash;
  // The same address on a second call shows that the hash is kept rather than made again.
  EXPECT_EQ(&hash, &TimingDummyHash());
  EXPECT_FALSE(crypto::VerifyPassword(hash, ""));
}

}  // namespace
}  // namespace vyr::core::services
