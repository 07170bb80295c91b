/*
 * Speaks ACME to a certificate authority, from reading its directory to downloading the issued PEM
 * certificate. Open stores the URLs the later calls need, and Register sets accountURL_ unless one
 * was given to Open. Signed requests go through post, which spends the nonce in nonce_ and keeps
 * the one its answer brings, so calls on one client share and change that state. Obtain drives a
 * whole order: NewOrder, the challenges, their clean-up, pollOrder, Finalize where it is still
 * needed, and DownloadCertificate.
 */
#include "internal/acme/client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "internal/acme/csr.hpp"
#include "internal/acme/jws.hpp"
#include "internal/acme/problem.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/base64.hpp"

namespace vyr::acme {
namespace {

using std::chrono::milliseconds;

// Counts the tries after the first one: attempts 0, 1 and 2 may go round again and attempt 3
// returns the error, so a request is sent at most four times.
constexpr int kBadNonceRetries = 3;
constexpr milliseconds kFirstPoll{1000};
constexpr milliseconds kLongestPoll{10'000};
constexpr std::string_view kJOSE = "application/jose+json";

// A missing member and one of another type both come back as an empty string; callers that need
// the member test for empty.
std::string str(const json::Value& v, std::string_view name) {
  const json::Value* m = json::Find(v, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// `what` names the document in the error text, and a parse failure is passed on as the cause.
errs::Result<json::Value> parseObject(std::string_view what, std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc.ok()) return errs::Errorf(doc.error(), "{} is unreadable: {}", what, doc.error().text());
  if (!doc->is_object()) return errs::Newf("{} is not a JSON object", what);
  return std::move(doc).value();
}

errs::Error transportError(std::string_view method, std::string_view url, const errs::Error& cause) {
  return errs::Errorf(cause, "{} {}: {}", method, url, cause.text());
}

// Gives an OK error when there is no "error" object. The status passed on is 0, because this
// problem sits inside a document and not in a failed HTTP answer.
errs::Error embeddedProblem(const json::Value& object) {
  const json::Value* p = json::Find(object, "error");
  if (p == nullptr || !p->is_object()) return {};
  return ProblemFrom(0, p->dump());
}

// The URL comes from the caller, since the body is not searched for one. Absent fields stay empty
// and list entries that are not strings are skipped, so callers check the fields they depend on.
Order readOrder(std::string url, const json::Value& v) {
  Order o;
  o.url = std::move(url);
  o.status = str(v, "status");
  if (const json::Value* a = json::Find(v, "authorizations"); a != nullptr && a->is_array()) {
    for (const auto& item : *a) {
      if (item.is_string()) o.authorizations.push_back(item.get<std::string>());
    }
  }
  o.finalize = str(v, "finalize");
  o.certificate = str(v, "certificate");
  o.problem = embeddedProblem(v);
  return o;
}

Challenge readChallenge(const json::Value& v) {
  return Challenge{str(v, "type"), str(v, "url"), str(v, "token"), str(v, "status"), embeddedProblem(v)};
}

// What was presented for one authorisation, for the response and the clean-up.
struct Presented {
  Authorization authz;
  Challenge challenge;
  // HTTP-01 hands this to the solver as it is; DNS-01 publishes only its hash, in dnsValue.
  std::string keyAuthorization;
  std::string dnsName;  // DNS-01 only
  // Kept so that CleanUp names the same record value that Present was given.
  std::string dnsValue;
};

}  // namespace

// Hashes with SHA-256 and encodes the 32 bytes as base64url without padding, which gives 43
// characters.
std::string DNS01Value(std::string_view keyAuthorization) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(keyAuthorization.data(), keyAuthorization.size(), md, &len, EVP_sha256(), nullptr);
  return text::EncodeBase64(std::string_view(reinterpret_cast<const char*>(md), len), text::Base64::RawURL);
}

// Accepts both forms of the header: "120" gives 120000 ms, and an HTTP date gives the time left
// from `now`. Anything else counts as no header, so the caller falls back to its own waits.
std::optional<milliseconds> ParseRetryAfter(std::string_view value, text::Time now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  // This must come before the digit test: all_of is true for an empty range, and std::stol would
  // then throw.
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits, at most 999999999, fit even a 32-bit long, so std::stol cannot throw; a longer
    // number is treated as absent.
    if (value.size() > 9) return std::nullopt;
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string copy(value);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" makes the date unusable, not just a partial match.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  // A date already past means poll at once, which differs from nullopt, where the default waits
  // apply.
  if (at <= now) return milliseconds(0);
  return std::chrono::duration_cast<milliseconds>(at - now);
}

// Without Retry-After, and starting from 0, the waits are 1, 2, 4, 8, 10 and again 10 seconds.
milliseconds Client::NextPollWait(milliseconds previous, std::optional<milliseconds> retryAfter) {
  // The CA's wish is taken uncapped and may exceed kLongestPoll. It also becomes the caller's
  // `previous`: after 3 seconds, an answer without the header leads to a wait of 6.
  if (retryAfter) return *retryAfter;
  if (previous <= milliseconds(0)) return kFirstPoll;
  return std::min(previous * 2, kLongestPoll);
}

Client::Client(std::string directoryURL, PrivateKey key, std::string accountURL, Options options)
    : directoryURL_(std::move(directoryURL)),
      key_(std::move(key)),
      accountURL_(std::move(accountURL)),
      options_(std::move(options)),
      http_("", "", "", true) {}

// Reads the directory with one unsigned GET and does not contact the account. An empty accountURL
// is accepted, but then Register must succeed before a request signed with the account URL can be
// sent.
errs::Result<Client> Client::Open(const lifecycle::Context& ctx, std::string_view directoryURL, PrivateKey accountKey,
                                  std::string accountURL, Options options) {
  Client c(std::string(directoryURL), std::move(accountKey), std::move(accountURL), std::move(options));
  auto answer = c.http_.send(ctx, "GET", directoryURL, std::nullopt, std::nullopt);
  if (!answer.ok()) return transportError("GET", directoryURL, answer.error());
  if (answer->status != 200) {
    const errs::Error problem = ProblemFrom(answer->status, answer->body);
    return errs::Errorf(problem, "acme directory {}: {}", directoryURL, problem.text());
  }
  auto doc = parseObject("acme directory", answer->body);
  VYR_TRY(doc);
  Directory& d = c.directory_;
  d.newNonce = str(*doc, "newNonce");
  d.newAccount = str(*doc, "newAccount");
  d.newOrder = str(*doc, "newOrder");
  d.revokeCert = str(*doc, "revokeCert");
  d.keyChange = str(*doc, "keyChange");
  d.renewalInfo = str(*doc, "renewalInfo");
  if (const json::Value* meta = json::Find(*doc, "meta"); meta != nullptr && meta->is_object()) {
    d.termsOfService = str(*meta, "termsOfService");
    if (const json::Value* req = json::Find(*meta, "externalAccountRequired"); req != nullptr && req->is_boolean()) {
      d.externalAccountRequired = req->get<bool>();
    }
  }
  // Only these three are required. The other URLs may stay empty, as FetchRenewalInfo expects of a
  // CA without renewal information.
  if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty()) {
    return errs::Newf("acme directory {} lacks newNonce, newAccount or newOrder", directoryURL);
  }
  return c;
}

void Client::keepNonce(const drivers::http::Answer& answer) {
  std::string n = answer.header("replay-nonce");
  // An answer without the header leaves a nonce already held in place.
  if (!n.empty()) nonce_ = std::move(n);
}

errs::Result<std::string> Client::nonce(const lifecycle::Context& ctx) {
  // Taking the nonce also empties nonce_, because a CA accepts each nonce only once. If the send
  // then fails, the nonce is gone and the next call fetches another.
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  auto answer = http_.send(ctx, "HEAD", directory_.newNonce, std::nullopt, std::nullopt);
  if (!answer.ok()) return transportError("HEAD", directory_.newNonce, answer.error());
  if (answer->status != 200 && answer->status != 204) {
    return errs::Newf("HEAD {}: HTTP {}", directory_.newNonce, answer->status);
  }
  // Returned directly and not stored: the caller spends it at once, and nonce_ stays empty until
  // an answer to a POST refills it.
  std::string n = answer->header("replay-nonce");
  if (n.empty()) return errs::Newf("HEAD {}: no Replay-Nonce", directory_.newNonce);
  return n;
}

// False means the context ended before the wait was over; callers then report ctx.err(). A sleep
// function set in the options replaces the real wait.
bool Client::sleep(const lifecycle::Context& ctx, milliseconds d) const {
  if (options_.sleep) return options_.sleep(ctx, d);
  return ctx.sleepFor(d);
}

// Without a payload this is a signed read (POST-as-GET), which is how orders, authorizations and
// certificates are fetched. withJWK is for registration, when there is no account URL to sign
// under yet.
errs::Result<Client::Reply> Client::post(const lifecycle::Context& ctx, std::string_view url,
                                         std::optional<std::string_view> payload, bool withJWK) {
  if (!withJWK && accountURL_.empty()) return errs::New("acme: the account is not registered");
  for (int attempt = 0;; ++attempt) {
    // Inside the loop because the signature covers the nonce: a retry needs a new nonce and a new
    // signature, not the old body sent again.
    auto n = nonce(ctx);
    VYR_TRY(n);
    auto jws = SignJWS(key_, url, *n, withJWK ? std::string_view() : std::string_view(accountURL_), payload);
    VYR_TRY(jws);
    auto answer = http_.send(ctx, "POST", url, kJOSE, *jws);
    if (!answer.ok()) return transportError("POST", url, answer.error());
    // Done before the status is looked at, since error answers bring a nonce too; after badNonce,
    // the next attempt uses the one from that very answer.
    keepNonce(*answer);
    if (answer->status >= 200 && answer->status <= 299) {
      Reply reply{std::move(answer).value(), std::nullopt};
      reply.retryAfter = ParseRetryAfter(reply.answer.header("retry-after"), std::chrono::system_clock::now());
      return reply;
    }
    errs::Error problem = ProblemFrom(answer->status, answer->body);
    // Other problems, and a transport failure above, are returned at the first occurrence, as they
    // may have to do with more than a stale nonce.
    if (IsProblem(problem, "badNonce") && attempt < kBadNonceRetries) continue;
    return errs::Errorf(problem, "POST {}: {}", url, problem.text());
  }
}

// On success the client itself changes: accountURL_ is set and later requests are signed under it.
// The external account binding is added only when a key ID was given.
errs::Result<Registration> Client::Register(const lifecycle::Context& ctx, const AccountRequest& request) {
  json::Writer w;
  w.beginObject();
  if (!request.contact.empty()) w.member("contact", request.contact);
  w.member("termsOfServiceAgreed", request.termsOfServiceAgreed);
  if (!request.eabKid.empty()) {
    auto eab = ExternalAccountBinding(request.eabKid, request.eabHMACKey, key_.jwk(), directory_.newAccount);
    VYR_TRY(eab);
    w.key("externalAccountBinding").raw(*eab);
  }
  w.endObject();
  auto reply = post(ctx, directory_.newAccount, w.str(), true);
  if (!reply.ok()) return errs::Errorf(reply.error(), "account registration: {}", reply.error().text());
  Registration r;
  r.accountURL = reply->answer.header("location");
  // The account URL arrives only in this header, and without it no later request could be signed.
  if (r.accountURL.empty()) return errs::New("account registration: the CA sent no account URL");
  r.body = reply->answer.body;
  // An unreadable body merely leaves the status empty, because the account is identified by its
  // URL.
  if (auto doc = json::Parse(r.body); doc.ok()) r.status = str(*doc, "status");
  accountURL_ = r.accountURL;
  return r;
}

// The optional members are left out when unset instead of being sent empty.
errs::Result<Order> Client::NewOrder(const lifecycle::Context& ctx, const OrderRequest& request) {
  if (request.domains.empty()) return errs::New("new order: no domains");
  json::Writer w;
  w.beginObject().key("identifiers").beginArray();
  for (const auto& d : request.domains) w.beginObject().member("type", "dns").member("value", d).endObject();
  w.endArray();
  if (request.notAfter) w.member("notAfter", text::FormatRFC3339(*request.notAfter));
  if (!request.profile.empty()) w.member("profile", request.profile);
  if (!request.replaces.empty()) w.member("replaces", request.replaces);
  w.endObject();
  auto reply = post(ctx, directory_.newOrder, w.str());
  if (!reply.ok()) return errs::Errorf(reply.error(), "new order: {}", reply.error().text());
  auto doc = parseObject("order", reply->answer.body);
  VYR_TRY(doc);
  // The new order's URL is in the Location header, and polling needs it, hence the check for empty
  // below.
  Order o = readOrder(reply->answer.header("location"), *doc);
  if (o.url.empty()) return errs::New("new order: the CA sent no order URL");
  return o;
}

errs::Result<Order> Client::FetchOrder(const lifecycle::Context& ctx, std::string_view url) {
  auto reply = post(ctx, url, std::nullopt);
  VYR_TRY(reply);
  auto doc = parseObject("order", reply->answer.body);
  VYR_TRY(doc);
  return readOrder(std::string(url), *doc);
}

// For a wildcard, `domain` holds the bare name and `wildcard` carries the difference; Obtain puts
// "*." back only in its error text.
errs::Result<Authorization> Client::FetchAuthorization(const lifecycle::Context& ctx, std::string_view url) {
  auto reply = post(ctx, url, std::nullopt);
  VYR_TRY(reply);
  auto doc = parseObject("authorization", reply->answer.body);
  VYR_TRY(doc);
  Authorization a;
  a.url = std::string(url);
  a.status = str(*doc, "status");
  if (const json::Value* id = json::Find(*doc, "identifier"); id != nullptr) a.domain = str(*id, "value");
  if (const json::Value* w = json::Find(*doc, "wildcard"); w != nullptr && w->is_boolean()) a.wildcard = w->get<bool>();
  if (const json::Value* cs = json::Find(*doc, "challenges"); cs != nullptr && cs->is_array()) {
    for (const auto& c : *cs) {
      if (c.is_object()) a.challenges.push_back(readChallenge(c));
    }
  }
  return a;
}

errs::Result<Challenge> Client::Respond(const lifecycle::Context& ctx, std::string_view challengeURL) {
  // The empty JSON object tells the CA to start validating. Sending no payload would only read the
  // challenge.
  auto reply = post(ctx, challengeURL, "{}");
  VYR_TRY(reply);
  auto doc = parseObject("challenge", reply->answer.body);
  VYR_TRY(doc);
  return readChallenge(*doc);
}

// Polls while the order is in waitingStatus or "processing". An "invalid" order becomes an error,
// with the CA's reason if it sent one; other statuses are returned, so the caller must check for
// the one it needs.
errs::Result<Order> Client::pollOrder(const lifecycle::Context& ctx, Order order, std::string_view waitingStatus,
                                      std::optional<milliseconds> retryAfter) {
  milliseconds wait{0};
  while (order.status == waitingStatus || order.status == "processing") {
    // The first wait follows the Retry-After of the answer that led here, later ones that of the
    // latest poll.
    wait = NextPollWait(wait, retryAfter);
    if (!sleep(ctx, wait)) return errs::Errorf(ctx.err(), "order {}: {}", order.url, ctx.err().text());
    auto reply = post(ctx, order.url, std::nullopt);
    VYR_TRY(reply);
    auto doc = parseObject("order", reply->answer.body);
    VYR_TRY(doc);
    order = readOrder(order.url, *doc);
    retryAfter = reply->retryAfter;
  }
  if (order.status == "invalid") {
    if (!order.problem.ok())
      return errs::Errorf(order.problem, "order {} is invalid: {}", order.url, order.problem.text());
    return errs::Newf("order {} is invalid", order.url);
  }
  return order;
}

errs::Result<Order> Client::Finalize(const lifecycle::Context& ctx, const Order& order, std::string_view csrDER) {
  json::Writer w;
  w.beginObject().member("csr", text::EncodeBase64(csrDER, text::Base64::RawURL)).endObject();
  auto reply = post(ctx, order.finalize, w.str());
  if (!reply.ok()) return errs::Errorf(reply.error(), "finalize: {}", reply.error().text());
  auto doc = parseObject("order", reply->answer.body);
  VYR_TRY(doc);
  Order current = readOrder(order.url, *doc);
  // The order's own URL is where it is polled; the finalize answer may carry it anew.
  if (std::string loc = reply->answer.header("location"); !loc.empty()) current.url = loc;
  auto done = pollOrder(ctx, std::move(current), "processing", reply->retryAfter);
  VYR_TRY(done);
  // pollOrder stops at any status it does not wait for, so "ready" or an unknown one is turned
  // away here.
  if (done->status != "valid") return errs::Newf("order {} ended as {:?}", done->url, done->status);
  if (done->certificate.empty()) return errs::Newf("order {} is valid without a certificate URL", done->url);
  return done;
}

errs::Result<std::string> Client::DownloadCertificate(const lifecycle::Context& ctx, std::string_view url) {
  auto reply = post(ctx, url, std::nullopt);
  if (!reply.ok()) return errs::Errorf(reply.error(), "certificate download: {}", reply.error().text());
  // Keeps an answer with status 200 but other content from being passed on as a certificate.
  if (reply->answer.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return errs::Newf("certificate download {}: the answer holds no PEM certificate", url);
  }
  return std::move(reply->answer.body);
}

// Ties the CA's token to the account key: both challenge types prove this value, not the token
// alone.
std::string Client::KeyAuthorization(std::string_view token) const {
  return std::string(token) + "." + key_.thumbprint();
}

errs::Result<std::optional<RenewalInfo>> Client::FetchRenewalInfo(const lifecycle::Context& ctx,
                                                                  std::string_view certID) {
  // No renewal URL in the directory is not an error: the empty optional lets the caller tell this
  // from a failed request.
  if (directory_.renewalInfo.empty()) return std::optional<RenewalInfo>();
  // Leaves exactly one slash before the ID, whether or not the directory's URL ended in one.
  std::string url = drivers::http::TrimTrailingSlashes(directory_.renewalInfo);
  url += "/";
  url += certID;
  auto answer = http_.send(ctx, "GET", url, std::nullopt, std::nullopt);
  if (!answer.ok()) return transportError("GET", url, answer.error());
  if (answer->status != 200) {
    const errs::Error problem = ProblemFrom(answer->status, answer->body);
    return errs::Errorf(problem, "renewal information {}: {}", url, problem.text());
  }
  auto info = ParseRenewalInfo(answer->body);
  VYR_TRY(info);
  info->retryAfter = std::nullopt;
  if (auto ra = ParseRetryAfter(answer->header("retry-after"), std::chrono::system_clock::now())) {
    // Rounds down to whole seconds: 1500 ms becomes 1 s.
    info->retryAfter = std::chrono::duration_cast<std::chrono::seconds>(*ra);
  }
  return std::optional<RenewalInfo>(std::move(info).value());
}

errs::Result<IssuedCertificate> Client::Obtain(const lifecycle::Context& parent, const CertificateRequest& request) {
  if (request.certificateKey == nullptr) return errs::New("order: no certificate key");
  if (request.solvers.http == nullptr && request.solvers.dns == nullptr) return errs::New("order: no challenge solver");
  // One deadline spans the whole order, including the polling waits; without one, only the parent
  // can end it.
  const lifecycle::Context ctx = request.deadline ? lifecycle::Context::WithTimeout(parent, *request.deadline)
                                                  : lifecycle::Context::WithCancel(parent);

  auto order = NewOrder(ctx, request.order);
  VYR_TRY(order);

  std::vector<Presented> presented;
  auto cleanUp = [&]() -> errs::Error {
    // Not derived from the order's context: answers are withdrawn also after it ended.
    const auto cleanCtx = lifecycle::Context::WithTimeout(lifecycle::Context::Background(), options_.cleanUpTimeout);
    errs::Error first;
    // One failure does not stop the loop, so the remaining answers are still withdrawn; the first
    // error is the one reported. The timeout covers all the calls together.
    for (const auto& p : presented) {
      errs::Error err = p.challenge.type == "http-01"
                            ? request.solvers.http->CleanUp(cleanCtx, p.authz.domain, p.challenge.token,
                                                            p.keyAuthorization)
                            : request.solvers.dns->CleanUp(cleanCtx, p.authz.domain, p.dnsName, p.dnsValue);
      if (!err.ok() && first.ok()) first = errs::Errorf(err, "clean-up for {}: {}", p.authz.domain, err.text());
    }
    presented.clear();
    return first;
  };

  // Works in three passes: present every needed answer, tell the CA to check them, then wait for
  // the verdicts. A failure in the first pass thus comes before any challenge has been triggered.
  auto solveAll = [&]() -> errs::Error {
    for (const auto& url : order->authorizations) {
      auto authz = FetchAuthorization(ctx, url);
      VYR_TRY(authz);
      // Already proven to the CA, so there is nothing to present, answer or poll for this name.
      if (authz->status == "valid") continue;
      if (authz->status != "pending") {
        return errs::Newf("authorization of {} is {}", authz->domain, authz->status);
      }
      // HTTP-01 is preferred when its solver is set, but it cannot prove a wildcard. With both
      // solvers, a plain name uses http-01 and a wildcard dns-01; with only the HTTP solver, a
      // wildcard fails below.
      const bool useHTTP = request.solvers.http != nullptr && !authz->wildcard;
      const std::string wanted = useHTTP ? "http-01" : "dns-01";
      if (!useHTTP && request.solvers.dns == nullptr) {
        return errs::Newf("authorization of {}{}: no DNS-01 solver (a wildcard needs one)", authz->wildcard ? "*." : "",
                          authz->domain);
      }
      const auto it = std::find_if(authz->challenges.begin(), authz->challenges.end(),
                                   [&](const Challenge& c) { return c.type == wanted; });
      if (it == authz->challenges.end())
        return errs::Newf("authorization of {}: the CA offers no {} challenge", authz->domain, wanted);
      Presented p{*authz, *it, KeyAuthorization(it->token), "", ""};
      errs::Error err;
      if (useHTTP) {
        err = request.solvers.http->Present(ctx, p.authz.domain, p.challenge.token, p.keyAuthorization);
      } else {
        // The final dot makes the name absolute. A name and its wildcard share this record name
        // with different values, which is why clean-up passes the value as well.
        p.dnsName = "_acme-challenge." + p.authz.domain + ".";
        p.dnsValue = DNS01Value(p.keyAuthorization);
        err = request.solvers.dns->Present(ctx, p.authz.domain, p.dnsName, p.dnsValue);
      }
      if (!err.ok()) return errs::Errorf(err, "{} for {}: {}", wanted, p.authz.domain, err.text());
      // Recorded only after Present succeeded; the later passes and cleanUp work from this list.
      presented.push_back(std::move(p));
    }
    for (const auto& p : presented) {
      auto answered = Respond(ctx, p.challenge.url);
      VYR_TRY(answered);
    }
    for (const auto& p : presented) {
      // Each authorization starts its own series of waits, so the first poll comes after one
      // second.
      milliseconds wait{0};
      std::optional<milliseconds> retryAfter;
      for (;;) {
        wait = NextPollWait(wait, retryAfter);
        if (!sleep(ctx, wait))
          return errs::Errorf(ctx.err(), "authorization of {}: {}", p.authz.domain, ctx.err().text());
        auto reply = post(ctx, p.authz.url, std::nullopt);
        VYR_TRY(reply);
        auto doc = parseObject("authorization", reply->answer.body);
        VYR_TRY(doc);
        retryAfter = reply->retryAfter;
        const std::string status = str(*doc, "status");
        if (status == "valid") break;
        // Any status other than "valid" and these two is final and fails the order.
        if (status == "pending" || status == "processing") continue;
        // The failed challenge says why.
        errs::Error why;
        if (const json::Value* cs = json::Find(*doc, "challenges"); cs != nullptr && cs->is_array()) {
          for (const auto& c : *cs) {
            // Matched by URL, so that the reason comes from the challenge answered here and not
            // from another one offered.
            if (c.is_object() && str(c, "url") == p.challenge.url) why = embeddedProblem(c);
          }
        }
        if (!why.ok()) return errs::Errorf(why, "authorization of {} is {}: {}", p.authz.domain, status, why.text());
        return errs::Newf("authorization of {} is {}", p.authz.domain, status);
      }
    }
    return {};
  };

  const errs::Error solved = solveAll();
  // Runs after success and failure alike, and before finalizing, since the CA has finished its
  // checks by then.
  const errs::Error cleaned = cleanUp();
  if (!solved.ok()) {
    if (cleaned.ok()) return solved;
    // The solving error stays the cause; the clean-up error is added to the text only.
    return errs::Errorf(solved, "{} (and {})", solved.text(), cleaned.text());
  }

  // The copy from NewOrder predates the validation, so the status is read anew; it may still be
  // "pending" for a while, which pollOrder waits out.
  auto fresh = FetchOrder(ctx, order->url);
  VYR_TRY(fresh);
  auto ready = pollOrder(ctx, std::move(fresh).value(), "pending", std::nullopt);
  VYR_TRY(ready);
  if (ready->status != "ready" && ready->status != "valid") {
    return errs::Newf("order {} is {} after its authorizations", ready->url, ready->status);
  }
  Order finished = std::move(ready).value();
  // A "valid" order already has its certificate, so it goes straight to the download.
  if (finished.status == "ready") {
    // The CSR is built from the same domains as the order, because the CA requires the two to
    // match.
    auto csr = BuildCSR(*request.certificateKey, request.order.domains);
    VYR_TRY(csr);
    auto done = Finalize(ctx, finished, *csr);
    VYR_TRY(done);
    finished = std::move(done).value();
  }
  auto pem = DownloadCertificate(ctx, finished.certificate);
  VYR_TRY(pem);
  // A failed clean-up does not cost the caller the certificate: it travels along in the result.
  return IssuedCertificate{std::move(pem).value(), finished.url, finished.certificate, cleaned};
}

}  // namespace vyr::acme
