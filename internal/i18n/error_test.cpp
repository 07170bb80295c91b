/*
 * Checks how a message key with parameters behaves once it travels as an errs::Error: its text is
 * the English translation, it can be found again beneath wrapping layers, and it can be turned
 * back into a stored or nested form. Failures are built with Err and Wrap, while Make supplies the
 * refusal and answer kinds for the tests on which error of a chain decides. The expected sentences
 * come from the loaded catalogues, so editing a catalogue text can fail these tests.
 */
#include "internal/i18n/error.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vyr::i18n {
namespace {

TEST(Error, TextIsTheEnglishTranslation) {
  errs::Error e = Err("errors.site.has_nodes", "count", 2);
  EXPECT_EQ(e.text(), "The site still has 2 nodes — delete or move them first");
  const Error* m = AsMessageError(e);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->In("de"), "Der Standort hat noch 2 Nodes — lösche oder verschiebe sie zuerst");
  EXPECT_EQ(m->Encode(), R"({"key":"errors.site.has_nodes","params":{"count":2}})");
  EXPECT_TRUE(e.unwrap().ok());
}

TEST(Error, WrapKeepsTheCauseInTheChain) {
  errs::Error cause = errs::New("dial tcp: connection refused");
  // The cause goes in twice: its text fills the detail placeholder, and the error itself becomes
  // the chain link that Is and unwrap find below.
  errs::Error e = Wrap(M("errors.driver.unreachable", "target", "https://n1:5555", "detail", cause.text()), cause);
  EXPECT_EQ(e.text(), "https://n1:5555 is unreachable: dial tcp: connection refused");
  EXPECT_TRUE(errs::Is(e, cause));
  EXPECT_TRUE(e.unwrap().same(cause));
}

TEST(Error, FoundThroughWrapsAndByIdentity) {
  static const errs::Error kSentinel = Err("errors.user.role_unknown");
  errs::Error wrapped = errs::Wrap("role admin2", kSentinel);
  EXPECT_EQ(wrapped.text(), "role admin2: Unknown role");
  EXPECT_TRUE(errs::Is(wrapped, kSentinel));
  // A second error with the same key is not a match, because Is goes by the error object and not
  // by key or parameters. This is why the sentinel is kept in a static.
  EXPECT_FALSE(errs::Is(wrapped, Err("errors.user.role_unknown")));
  ASSERT_NE(AsMessageError(wrapped), nullptr);
  EXPECT_EQ(AsMessageError(wrapped)->message().Key, "errors.user.role_unknown");
  EXPECT_EQ(AsMessageError(errs::New("plain")), nullptr);
}

TEST(Error, StoreAndDetail) {
  errs::Error plain = errs::New("boom");
  EXPECT_EQ(Store(plain), "boom");
  EXPECT_EQ(Detail(plain), Value("boom"));

  errs::Error wrapped = errs::Wrap("bestellung", Err("errors.cert.unreadable", "detail", "x509: malformed"));
  // The context "bestellung" is dropped here: Store encodes the message found inside the chain,
  // whereas the plain error above, having none, is stored as its text.
  EXPECT_EQ(Store(wrapped), R"({"key":"errors.cert.unreadable","params":{"detail":"x509: malformed"}})");
  Value detail = Detail(wrapped);
  ASSERT_NE(detail.message(), nullptr);
  EXPECT_EQ(*detail.message(), M("errors.cert.unreadable", "detail", "x509: malformed"));

  // The detail goes into another message and is translated with it.
  EXPECT_EQ(M("errors.node.probe_failed", "detail", Detail(wrapped)).In("de"),
            "Verbindungstest fehlgeschlagen: Das Zertifikat kann nicht gelesen werden: x509: malformed");
  EXPECT_EQ(Text("en", Store(wrapped)), "The certificate cannot be read: x509: malformed");
}

}  // namespace
}  // namespace vyr::i18n

namespace vyr::i18n {
namespace {

// Error::Refusal and Error::Answer yield a bare Error, which must be put behind a shared pointer
// before it can be wrapped or searched for as an errs::Error.
errs::Error Make(Error e) { return errs::Error(std::make_shared<const Error>(std::move(e))); }

TEST(Error, KindsAreFoundApartAndTheRefusalDecides) {
  const errs::Error refusal = Make(Error::Refusal(M("errors.common.name_length")));
  const errs::Error answer = Make(Error::Answer(404, M("errors.api.not_found")));
  const errs::Error failure = Wrap(M("errors.node.cleanup_unreachable", "detail", "x"), refusal);

  EXPECT_EQ(Find(refusal, ErrorKind::kRefusal)->kind(), ErrorKind::kRefusal);
  EXPECT_EQ(Find(refusal, ErrorKind::kFailure), nullptr);
  EXPECT_EQ(AsMessageError(refusal), nullptr);  // stored and detailed as its text
  EXPECT_EQ(Store(refusal), "The name must be 2 to 64 characters long");
  EXPECT_EQ(Find(answer, ErrorKind::kAnswer)->status(), 404);
  EXPECT_EQ(Find(refusal, ErrorKind::kRefusal)->status(), 0);
  EXPECT_TRUE(refusal.unwrap().ok());
  EXPECT_TRUE(answer.unwrap().ok());

  // The refusal wins although the failure is the outer layer, so the key is that of the inner
  // message and not errors.node.cleanup_unreachable.
  EXPECT_EQ(Decisive(failure)->message().Key, "errors.common.name_length");
  EXPECT_EQ(Decisive(errs::Wrap("ctx", answer))->kind(), ErrorKind::kAnswer);
  EXPECT_EQ(Decisive(Err("errors.user.protected"))->kind(), ErrorKind::kFailure);
  EXPECT_EQ(Decisive(errs::New("plain")), nullptr);
}

TEST(Error, ARefusalIsInvalidInputAndAFailureWhatItWasMadeAs) {
  EXPECT_EQ(errs::CodeOf(Make(Error::Refusal(M("errors.common.name_length")))), errs::Code::kInvalid);
  EXPECT_EQ(errs::CodeOf(Err("errors.common.failed", "detail", "x")), errs::Code::kUnknown);
  const errs::Error active = Err(errs::Code::kConflict, M("errors.account.totp_active"));
  // The outer message is given no code of its own, so kConflict has to come from the wrapped
  // cause.
  EXPECT_EQ(errs::CodeOf(Wrap(M("errors.common.failed", "detail", "x"), active)), errs::Code::kConflict);
  // The kind changes nothing of what the failure is stored as.
  EXPECT_EQ(Store(active), Store(Err("errors.account.totp_active")));
}

}  // namespace
}  // namespace vyr::i18n
