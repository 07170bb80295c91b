/*
 * Checks how errors become answers, with a table of service, storage and crypto errors, bare and
 * wrapped, and then the exact body that Handler writes. Each row goes through both Resolve and
 * ErrorStatus, so the two cannot drift apart unnoticed. The errors are made directly and the
 * response is a local object, so no server runs.
 */
#include "internal/api/apierr/apierr.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/core/services/service_errors.hpp"
#include "internal/crypto/box.hpp"
#include "internal/i18n/error.hpp"
#include "internal/storage/database.hpp"

namespace vyr::api::apierr {
namespace {

namespace services = core::services;

// Controllers return what their services return (a listing's VYR_TRY as much as a Get), so
// every case is answered here, by the error's kind alone.
TEST(Resolve, EachKindAndSentinelGetsItsStatusAndMessage) {
  // Carries no catalogue message, so Resolve has nothing to show the client and must answer 500.
  const errs::Error plain = errs::New("disk full");
  // A secret sealed under another master key than the running one.
  const std::string foreign = *crypto::NewBox(std::string(32, 'a'))->Seal("node password");
  // Box b fails to open what box a sealed, which gives the genuine error of a wrong key rather
  // than one made by hand.
  const errs::Error undecryptable = crypto::NewBox(std::string(32, 'b'))->Open(foreign).error();
  // The wrapped rows fix which message wins. A refusal under errors.common.failed still answers
  // errors.common.name_length, while ErrProtected under the same wrapper keeps its 403 but shows
  // errors.common.failed: status and message may come from different links of the chain.
  struct Case {
    const char* what;
    errs::Error given;
    int status;
    const char* key;
  } cases[] = {
      {"refusal as a listing returns it", services::Invalid("errors.common.name_length"), 422,
       "errors.common.name_length"},
      {"wrapped refusal", errs::Wrap("ctx", services::Invalid("errors.common.name_length")), 422,
       "errors.common.name_length"},
      {"refusal under a failure",
       i18n::Wrap(i18n::M("errors.common.failed", "detail", "x"), services::Invalid("errors.common.name_length")), 422,
       "errors.common.name_length"},
      {"not found as a listing returns it", storage::ErrNotFound(), 404, "errors.api.not_found"},
      {"wrapped not found", errs::Wrap("load", storage::ErrNotFound()), 404, "errors.api.not_found"},
      {"not found under a failure", i18n::Wrap(i18n::M("errors.common.failed", "detail", "x"), storage::ErrNotFound()),
       404, "errors.api.not_found"},
      {"protected", services::ErrProtected(), 403, "errors.user.protected"},
      {"protected under a failure",
       i18n::Wrap(i18n::M("errors.common.failed", "detail", "x"), services::ErrProtected()), 403,
       "errors.common.failed"},
      {"two-factor on", services::ErrTOTPActive(), 409, "errors.account.totp_active"},
      {"two-factor off", errs::Wrap("disable", services::ErrTOTPNotActive()), 409, "errors.account.totp_not_active"},
      {"wrong code", services::ErrWrongCode(), 422, "errors.account.wrong_code"},
      {"other sentinel", errs::Wrap("role", services::ErrRoleUnknown()), 422, "errors.user.role_unknown"},
      {"catalogue failure", i18n::Err("errors.common.failed", "detail", "boom"), 422, "errors.common.failed"},
      {"API answer", New(403, "errors.api.key_read_only"), 403, "errors.api.key_read_only"},
      {"routing error", NewHTTPError(413, "Request Entity Too Large"), 413, "errors.api.http"},
      {"plain", plain, 500, "errors.api.internal"},
      {"secret the key does not open", errs::Wrap("credentials", undecryptable), 422, "errors.api.secret_unreadable"},
      {"unreadable secret under a failure", i18n::Wrap(i18n::M("errors.common.failed", "detail", "x"), undecryptable),
       422, "errors.common.failed"},
      {"internal whatever the causes", Internal(errs::Wrap("plan", undecryptable)), 500, "errors.api.internal"},
      {"internal refusal", Internal(services::Invalid("errors.common.name_length")), 500, "errors.api.internal"},
      {"internal not found", Internal(storage::ErrNotFound()), 500, "errors.api.internal"},
  };
  for (const auto& c : cases) {
    const Error answer = Resolve(c.given);
    EXPECT_EQ(answer.status(), c.status) << c.what;
    EXPECT_EQ(answer.message().Key, c.key) << c.what;
    // The access log reports the status the client gets.
    EXPECT_EQ(ErrorStatus(c.given), c.status) << c.what;
  }
  // An ok error must stay ok, so that a caller can pass a result through Internal without testing
  // it first.
  EXPECT_TRUE(Internal(errs::Error()).ok());
  // The cause stays readable on the error itself although the answer hides it.
  EXPECT_EQ(Internal(plain).text(), "disk full");
}

// The wrapper's text "list hosts" must not show up in the body, which holds just the catalogue
// text and key. A message without parameters leaves out params altogether.
TEST(Handler, WritesTheResolvedAnswer) {
  Request req;
  Response resp;
  Context c(req, resp);
  Handler(c, errs::Wrap("list hosts", storage::ErrNotFound()));
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.header("Content-Type"), "application/json");
  EXPECT_EQ(resp.body, R"({"error":"Not found","message":{"key":"errors.api.not_found"}})");
}

}  // namespace
}  // namespace vyr::api::apierr
