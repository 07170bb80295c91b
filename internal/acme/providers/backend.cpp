/*
 * Reads the settings of the DNS provider back ends, exchanges JSON with their APIs and words their
 * errors. The factories read the variables first and build a JSONAPI from them. Each request then
 * goes through JSONAPI::call, which returns decoded JSON or an error. On failure the answer body
 * is first cut down to a summary, then refused credentials are named, and the secret is replaced
 * last, over the finished text.
 */
#include "internal/acme/providers/backend.hpp"

#include <cctype>

#include "internal/drivers/http/answer_text.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/text/quote.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::acme::providers {
namespace {

// Limit for the message part of a summary; codes have their own limit in CodeText.
constexpr std::size_t kMaxMessage = 120;

bool loopbackHost(std::string_view rest) {
  // rest: the URL after "http://"; the host ends at ":", "/" or the end.
  const std::size_t end = rest.find_first_of(":/?#");
  const std::string_view host = rest.substr(0, end);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// A code as the provider names its error: letters, digits and ._- only, at most 40.
std::string CodeText(const json::Value* v) {
  std::string code;
  if (v == nullptr) return code;
  // Providers send codes as text or as integers: 1003 becomes "1003". Other JSON types leave the
  // code empty.
  if (v->is_string()) code = v->get<std::string>();
  else if (v->is_number_integer()) code = std::to_string(v->get<std::int64_t>());
  // The cut comes before the character check, so an overlong code is judged by its first 40
  // characters alone.
  if (code.size() > 40) code.resize(40);
  for (char c : code) {
    // One character outside the set discards the whole code, not just that character. The cast is
    // needed because std::isalnum has undefined behaviour for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return {};
  }
  return code;
}

std::string MessageText(const json::Value* v) {
  // An empty result makes SummarisedAnswer try the next member name.
  return v != nullptr && v->is_string() ? drivers::http::Sanitised(v->get<std::string>(), kMaxMessage) : std::string();
}

}  // namespace

// {"errors":[{"code":81,"message":"bad name"}]} gives "81: bad name". A body that is not JSON
// gives an empty string.
std::string SummarisedAnswer(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return {};
  // The usual shapes: {"errors":[{code,message}]}, {"error":{code,message}}, [{code,message}],
  // {"code"|"id", "message"|"detail"}.
  const json::Value* e = &*doc;
  // Only the first element of a list is reported; an empty list sets e to null, which the check
  // further down turns into an empty summary. e points into doc, so doc has to stay alive until
  // the strings are built.
  if (e->is_array()) e = e->empty() ? nullptr : &(*e)[0];
  if (e != nullptr && e->is_object()) {
    // A non-empty "errors" list wins over "error". When neither fits, e stays on the outer object
    // and its own members are read.
    if (const json::Value* list = json::Find(*e, "errors"); list != nullptr && list->is_array() && !list->empty()) {
      e = &(*list)[0];
    } else if (const json::Value* one = json::Find(*e, "error"); one != nullptr && one->is_object()) {
      e = one;
    }
  }
  if (e == nullptr || !e->is_object()) return {};
  std::string code = CodeText(json::Find(*e, "code"));
  // Reached when "code" is absent and also when CodeText rejected it.
  if (code.empty()) code = CodeText(json::Find(*e, "id"));
  std::string message = MessageText(json::Find(*e, "message"));
  if (message.empty()) message = MessageText(json::Find(*e, "detail"));
  if (code.empty()) return message;
  return message.empty() ? code : code + ": " + message;
}

errs::Error WithoutAnswerBody(const errs::Error& err, std::string summary) {
  const auto* h = drivers::http::AsHTTPError(err);
  // Errors that are not HTTP answers, such as a failed connection, carry no answer body and pass
  // unchanged.
  if (h == nullptr) return err;
  return drivers::http::NewHTTPError(h->Status, h->Path, std::move(summary));
}

errs::Result<std::string> RequiredVariable(const Variables& variables, std::string_view name) {
  const auto it = variables.find(name);
  if (it == variables.end() || text::TrimSpace(it->second).empty()) return errs::Newf("missing variable {}", name);
  // The trimmed value is returned, so stray spaces around a token do not end up in the
  // Authorization header.
  return text::TrimSpace(it->second);
}

std::string OptionalVariable(const Variables& variables, std::string_view name, std::string_view fallback) {
  const auto it = variables.find(name);
  if (it == variables.end()) return std::string(fallback);
  std::string value = text::TrimSpace(it->second);
  return value.empty() ? std::string(fallback) : value;
}

errs::Result<std::string> BaseURLVariable(const Variables& variables, std::string_view name,
                                          std::string_view fallback) {
  const std::string url = OptionalVariable(variables, name, fallback);
  if (url.starts_with("https://") && url.size() > 8) return url;
  if (url.starts_with("http://") && loopbackHost(std::string_view(url).substr(7))) return url;
  return errs::Newf("{} must be an https:// address", name);
}

errs::Error Redacted(const errs::Error& err, const std::vector<std::string>& secrets) {
  std::string text = err.text();
  bool found = false;
  for (const auto& secret : secrets) {
    // An empty secret would be found at every position and the loop below would never end; very
    // short ones would blot out ordinary words.
    if (secret.size() < 4) continue;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
      text.replace(pos, secret.size(), "xxxxx");
      found = true;
    }
  }
  // The new error holds only text. Keeping the old one as its cause would keep the secret
  // reachable, but it also means that AsHTTPError finds no status in a redacted error.
  return found ? errs::New(text) : err;
}

// `auth` must already contain the secret in the form the API expects; `secret` itself is not sent,
// it is stored for Redacted.
JSONAPI::JSONAPI(std::string_view baseURL, drivers::http::Headers auth, std::string secret)
    : client_(baseURL, "", "", true), headers_(std::move(auth)), secrets_{std::move(secret)} {
  headers_.emplace_back("Accept", "application/json");
}

errs::Result<json::Value> JSONAPI::call(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                                        const drivers::http::Query* query, std::optional<std::string_view> body) const {
  auto answer = client_.rawRequest(ctx, method, path, query, "application/json", body, headers_);
  if (!answer.ok()) {
    const auto* h = drivers::http::AsHTTPError(answer.error());
    // h->Text is the raw answer and is reduced to its summary before anything is wrapped around
    // it.
    const errs::Error err = h != nullptr ? WithoutAnswerBody(answer.error(), SummarisedAnswer(h->Text))
                                         : answer.error();
    // Redacted comes last so that it sees the full wording, including that of errors without an
    // HTTP answer.
    return Redacted(ExplainRefusal(err), secrets_);
  }
  // An empty text is not valid JSON, so it has to be caught before Parse; answers without a body,
  // common for DELETE, become null.
  if (answer->empty()) return json::Value();
  auto decoded = json::Parse(*answer);
  if (!decoded.ok()) return UnexpectedAnswer(path);
  return std::move(decoded).value();
}

errs::Error ExplainRefusal(const errs::Error& err) {
  const auto* h = drivers::http::AsHTTPError(err);
  // 403 is included, so a token that is valid but lacks a permission is reported in the same words
  // as a wrong one.
  if (h != nullptr && (h->Status == 401 || h->Status == 403)) return errs::Wrap("credentials refused", err);
  return err;
}

errs::Error PresentFailed(std::string_view code, std::string_view fqdn, const errs::Error& cause) {
  return errs::Errorf(cause, "{}: present {}: {}", code, text::Quote(fqdn), cause.text());
}

errs::Error CleanUpFailed(std::string_view code, std::string_view fqdn, const errs::Error& cause) {
  return errs::Errorf(cause, "{}: clean-up {}: {}", code, text::Quote(fqdn), cause.text());
}

errs::Error NoZone(std::string_view fqdn) { return errs::Newf("no zone of the account holds {}", text::Quote(fqdn)); }

// The callers here pass the request path, so the message names the endpoint and repeats nothing of
// the answer.
errs::Error UnexpectedAnswer(std::string_view what) { return errs::Newf("{}: unexpected answer", what); }

}  // namespace vyr::acme::providers
