#pragma once
// What the provider back ends share: reading their variables, the JSON exchange with a
// token-authenticated API, and the wording of their errors.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/providers/registry.hpp"
#include "internal/drivers/http/client.hpp"
#include "internal/errs/result.hpp"
#include "internal/json/reader.hpp"

namespace vyr::acme::providers {

// The value of a variable that must be set; "missing variable NAME" otherwise (blank counts
// as missing).
errs::Result<std::string> RequiredVariable(const Variables& variables, std::string_view name);
// The value, or `fallback` when unset or blank.
std::string OptionalVariable(const Variables& variables, std::string_view name, std::string_view fallback);
// The API address from `name` or `fallback`; https, or plain http only to a loopback host
// (credentials never cross the network in clear).
errs::Result<std::string> BaseURLVariable(const Variables& variables, std::string_view name, std::string_view fallback);

// `err` itself, or a plain error with every occurrence of a secret (of at least four
// characters) replaced by "xxxxx" when its text holds one: a peer may echo what it was sent.
errs::Error Redacted(const errs::Error& err, const std::vector<std::string>& secrets);

// A JSON API behind fixed authentication headers. Answers are decoded; an empty answer is
// null. A refused credential (401, 403) reads "credentials refused: <answer>"; no error
// carries `secret`.
class JSONAPI {
 public:
  JSONAPI(std::string_view baseURL, drivers::http::Headers auth, std::string secret);
  errs::Result<json::Value> call(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                                 const drivers::http::Query* query = nullptr,
                                 std::optional<std::string_view> body = std::nullopt) const;

 private:
  drivers::http::HTTPClient client_;
  drivers::http::Headers headers_;
  std::vector<std::string> secrets_;
};

// What of a provider's error answer may reach users: "<code>: <message>" from the usual JSON
// error shapes, the message sanitised and short; empty when the answer has neither. Never the
// body itself: it ends up in the certificate's last error, which every viewer reads.
std::string SummarisedAnswer(std::string_view body);
// `err` with the answer body of its HTTPError replaced by `summary` (status and path kept).
errs::Error WithoutAnswerBody(const errs::Error& err, std::string summary);

// Turns an HTTP refusal of the credentials into "credentials refused: <cause>".
errs::Error ExplainRefusal(const errs::Error& err);

// "<code>: present "<fqdn>": <cause>" and "<code>: clean-up "<fqdn>": <cause>".
errs::Error PresentFailed(std::string_view code, std::string_view fqdn, const errs::Error& cause);
errs::Error CleanUpFailed(std::string_view code, std::string_view fqdn, const errs::Error& cause);
// "no zone of the account holds "<fqdn>"".
errs::Error NoZone(std::string_view fqdn);
// "<what>: unexpected answer".
errs::Error UnexpectedAnswer(std::string_view what);

// The back ends, created from already-normalised variables.
errs::Result<std::unique_ptr<DNSProvider>> NewCloudflare(const Variables& variables);
errs::Result<std::unique_ptr<DNSProvider>> NewRoute53(const Variables& variables);
errs::Result<std::unique_ptr<DNSProvider>> NewHetzner(const Variables& variables);
errs::Result<std::unique_ptr<DNSProvider>> NewDeSEC(const Variables& variables);
errs::Result<std::unique_ptr<DNSProvider>> NewDigitalOcean(const Variables& variables);
errs::Result<std::unique_ptr<DNSProvider>> NewIONOS(const Variables& variables);

}  // namespace vyr::acme::providers
