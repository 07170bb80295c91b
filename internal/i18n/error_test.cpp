#include "internal/i18n/error.hpp"

#include <gtest/gtest.h>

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
