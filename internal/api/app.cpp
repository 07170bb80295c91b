/*
 * Assembles the web application and answers requests with it. New registers the global steps, then
 * the API routes, then the catch-all for unknown endpoints and last the console files; this order
 * decides which step wraps which and what wins a path. A request runs through answer, where the
 * router dispatches it and an error becomes the error body. Admit judges a request by its head
 * alone and sets limits such as body size and node-call holder. The callbacks point at the
 * services in Deps and at the application itself, so both must outlive the server using them.
 */
#include "internal/api/app.hpp"

#include "internal/api/apierr/apierr.hpp"
#include "internal/api/controllers/account_controller.hpp"
#include "internal/api/controllers/apikey_controller.hpp"
#include "internal/api/controllers/audit_controller.hpp"
#include "internal/api/controllers/auth_controller.hpp"
#include "internal/api/controllers/backup_controller.hpp"
#include "internal/api/controllers/cert_controller.hpp"
#include "internal/api/controllers/dns_record_controller.hpp"
#include "internal/api/controllers/error_profile_controller.hpp"
#include "internal/api/controllers/event_controller.hpp"
#include "internal/api/controllers/failover_controller.hpp"
#include "internal/api/controllers/health.hpp"
#include "internal/api/controllers/ipgroup_controller.hpp"
#include "internal/api/controllers/metrics_controller.hpp"
#include "internal/api/controllers/node_controller.hpp"
#include "internal/api/controllers/pool_controller.hpp"
#include "internal/api/controllers/profile_controller.hpp"
#include "internal/api/controllers/proxy_host_controller.hpp"
#include "internal/api/controllers/security_profile_controller.hpp"
#include "internal/api/controllers/settings_controller.hpp"
#include "internal/api/controllers/site_controller.hpp"
#include "internal/api/controllers/sync_controller.hpp"
#include "internal/api/controllers/system_controller.hpp"
#include "internal/api/controllers/user_controller.hpp"
#include "internal/api/docs/docs.hpp"
#include "internal/api/middlewares/access_log.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/api/middlewares/rate_limit.hpp"
#include "internal/api/middlewares/steps.hpp"
#include "internal/core/services/identity/api_key.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/version/release.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

namespace vyr::api {

namespace {

using namespace controllers;
namespace services = core::services;

// A year in seconds, 365 * 86400.
constexpr long kConsoleMaxAge = 31536000;

// Pages of the console revalidate on every load (their ETag names the build); the
// content-hashed files below /assets/ keep the file server's long cache time. Console files
// may run scripts from the console's own origin only: nothing inline, nothing injected.
Step consoleHeaders() {
  return [](Context& c, const Next& next) -> errs::Error {
    // The headers are set after next so that they replace what the file server put on its answer.
    // If next fails, VYR_TRY returns here and the error answer stays without the policy.
    VYR_TRY(next());
    c.resp.set("Content-Security-Policy", "script-src 'self'");
    if (!c.req.path.starts_with("/assets/")) {
      c.resp.set("Cache-Control", "no-cache");
      // The ETag alone should decide whether a page is current; a date would offer browsers a
      // second, weaker validator.
      c.resp.headers.erase("Last-Modified");
      c.resp.set("ETag", "\"" + std::string(version::kVersion) + "-" + std::string(version::kBuild) + "\"");
    }
    return {};
  };
}

// Validates a presented key and tells the limiter what it found, so that its table can tell
// stored keys from made-up ones; a failed look-up tells it nothing.
middlewares::KeyCheck keyCheck(services::APIKeyService& apiKeys, std::shared_ptr<middlewares::RateLimiter> limiter) {
  return [keys = &apiKeys, limiter = std::move(limiter)](std::string_view key) -> errs::Result<middlewares::KeyOwner> {
    auto valid = keys->Validate(key);
    if (limiter) {
      const bool unmatched = !valid && errs::Is(valid.error(), services::ErrAPIKeyInvalid());
      // A valid key and the key of an inactive user are noted as stored, ErrAPIKeyInvalid as made
      // up. Another error, such as a failed read, proves neither and is not noted.
      if (valid || unmatched || errs::Is(valid.error(), services::ErrUserInactive())) {
        limiter->NoteKey(services::identity::HashAPIKey(key), !unmatched);
      }
    }
    if (!valid) return valid.error();
    return middlewares::KeyOwner{std::move(valid->Owner), std::move(valid->Key)};
  };
}

middlewares::TokenCheck tokenCheck(services::AuthService& auth) {
  return [auth = &auth](std::string_view token) { return auth->ValidateToken(token); };
}

// Supplies the detail text for answers made without a route. A status without a case here reads
// "Internal Server Error", so a new one needs its own line.
const char* reasonText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}

}  // namespace

std::shared_ptr<const Application> New(const Deps& deps) {
  auto logger = deps.Logger ? deps.Logger : logging::Default();
  auto app = std::make_shared<Application>();
  Router& r = app->router_;

  // Global steps, for every request.
  r.Use("/", middlewares::Recover());
  // Stands ahead of the limiter and the login so that it also records the requests they refuse.
  if (deps.AccessLog) r.Use("/", middlewares::AccessLog(logger));
  r.Use("/", middlewares::SecurityHeaders());
  std::shared_ptr<middlewares::RateLimiter> limiter;
  // Zero or less leaves the limiter null; keyCheck tests for that and skips its notes.
  if (deps.APIKeyRateLimitPerMinute > 0) {
    limiter = std::make_shared<middlewares::RateLimiter>(deps.APIKeyRateLimitPerMinute);
  }
  // The limiter counts ahead of Authenticate and so cannot yet know whether a key is stored;
  // keyCheck tells it afterwards through NoteKey.
  r.Use("/", middlewares::APIKeyRateLimit(limiter));
  r.Use("/", middlewares::Authenticate(keyCheck(deps.APIKeys, limiter), tokenCheck(deps.Auth)));
  // Finds the caller outside the chain of steps, for Admit and CallerOf, with the same two checks
  // that Authenticate uses, so both agree on who is calling.
  app->callerOf_ = [keys = keyCheck(deps.APIKeys, limiter), tokens = tokenCheck(deps.Auth)](const Request& req) {
    return middlewares::Identify(req, keys, tokens).user;
  };
  app->auth_ = &deps.Auth;
  // Created ahead of its routes because the step below, the host routes and makeKeptAnswers_ must
  // share one controller and its kept list.
  auto hosts = std::make_shared<ProxyHostController>(deps.Hosts, deps.ProxyNodes, deps.Audit, deps.Database);
  // Whoever sends a change sees it in its next host list (which others may get a moment late).
  r.Use("/", [hosts](Context& c, const Next& next) -> errs::Error {
    // The writer is noted after next, since a note taken earlier would precede the commit it
    // stands for. A failed change is noted too, and its error passes on untouched.
    errs::Error err = next();
    if (c.req.method != "GET") {
      if (const core::domain::User* user = middlewares::CurrentUser(c)) hosts->NoteWriter(user->ID);
    }
    return err;
  });

  // Outside the /api/v1 group: no login or permission guard.
  if (deps.Metrics) MetricsController::Routes(r, std::make_shared<MetricsController>(*deps.Metrics, deps.MetricsToken));
  docs::RegisterRoutes(r);

  Group api = r.group("/api/v1");
  // Reaches the server through AdmitOn, which copies the trait into Admission::immediate.
  RouteTraits answeredAtOnce;
  answeredAtOnce.immediate = true;
  api.Get("/health", {}, Health, answeredAtOnce);
  SystemController::Routes(api, std::make_shared<SystemController>(deps.System));
  AuthController::Routes(api, std::make_shared<AuthController>(deps.Auth, deps.Audit));
  AccountController::Routes(api, std::make_shared<AccountController>(deps.Account));
  UserController::Routes(api, std::make_shared<UserController>(deps.Users, deps.Audit));
  APIKeyController::Routes(api, std::make_shared<APIKeyController>(deps.APIKeys, deps.Audit));
  SiteController::Routes(api, std::make_shared<SiteController>(deps.Sites, deps.Audit));
  ProxyNodeController::Routes(api, std::make_shared<ProxyNodeController>(deps.ProxyNodes, deps.Audit));
  DNSNodeController::Routes(api, std::make_shared<DNSNodeController>(deps.DNSNodes, deps.Audit));
  FailoverController::Routes(api, std::make_shared<FailoverController>(deps.Failover, deps.Planner, deps.Reconciler));
  DNSRecordController::Routes(api, std::make_shared<DNSRecordController>(deps.DNSRecords));
  PoolController::Routes(api, std::make_shared<PoolController>(deps.Pools, deps.Audit));
  ProxyHostController::Routes(api, hosts);
  app->makeKeptAnswers_ = [hosts] { hosts->KeepList(); };
  SyncController::Routes(api, std::make_shared<SyncController>(deps.Sync));
  CertController::Routes(api, std::make_shared<CertController>(deps.Certs, deps.ACME, deps.Providers, deps.Audit));
  EventController::Routes(api, std::make_shared<EventController>(deps.Events));
  // Without an audit log these paths fall to the catch-all below and answer 404.
  if (deps.Audit) AuditController::Routes(api, std::make_shared<AuditController>(deps.Audit));
  IPGroupController::Routes(api, std::make_shared<IPGroupController>(deps.IPGroups));
  ProfileController::Routes(api, std::make_shared<ProfileController>(deps.Profiles));
  ErrorProfileController::Routes(api, std::make_shared<ErrorProfileController>(deps.ErrorProfiles));
  SecurityProfileController::Routes(api, std::make_shared<SecurityProfileController>(deps.SecurityProfiles));
  BackupController::Routes(api, std::make_shared<BackupController>(deps.Backup));
  SettingsController::Routes(api, std::make_shared<SettingsController>(deps.Export, deps.Alarm));

  // Whatever reaches this point below /api/v1 is no endpoint, whatever its method.
  api.Use([](Context&, const Next&) { return apierr::New(404, "errors.api.unknown_endpoint"); });

  if (deps.FrontendFS) {
    r.Add("GET", "/*", {consoleHeaders()},
          ServeFiles(deps.FrontendFS, FileServerOptions{"index.html", kConsoleMaxAge, "index.html"}));
  }
  return app;
}

Response Application::answer(Request& req) const {
  Response resp;
  Context c(req, resp);
  if (errs::Error err = router_.Dispatch(c); !err.ok()) {
    // A kept body may have been attached before a later step failed; dropping it makes the error
    // body the one that is sent.
    resp.shared.reset();
    apierr::Handler(c, err);
  }
  return resp;
}

Response Application::Serve(Request& req) const {
  Response resp = answer(req);
  // Direct callers get a plain string. The text is copied, not moved, because other requests may
  // share the same kept body.
  if (resp.shared) resp.body = std::exchange(resp.shared, nullptr)->plain;
  return resp;
}

Response Application::ErrorResponse(int status) const {
  Response resp;
  // No step runs for these answers, so the headers are set by hand.
  middlewares::SetSecurityHeaders(resp);
  Request req;
  Context c(req, resp);
  // The plain error resolves to errors.api.internal with 500; 413 becomes an HTTPError and so
  // errors.api.http with its reason as detail.
  apierr::Handler(c, status == 500 ? errs::New("internal") : NewHTTPError(status, reasonText(status)));
  return resp;
}

Admission AdmitOn(const Router& routes, const Request& head, const CallerCheck& callerOf) {
  Admission a;
  const RouteTraits* traits = routes.TraitsFor(head.method, head.path);
  a.immediate = traits && traits->immediate;
  // Only requests with a body or a node call need to know their caller.
  const bool hasBody = head.header("Content-Length").value_or("0") != "0" || head.header("Transfer-Encoding");
  const bool callsNodes = traits && traits->waitsOnNodes;
  // Leaves early to spare the check of a key or token. A Transfer-Encoding header counts as a body
  // because a chunked request states no length, while "Content-Length: 0" counts as none.
  if (!hasBody && !callsNodes) return a;
  const std::optional<core::domain::User> caller = callerOf ? callerOf(head) : std::nullopt;
  a.anonymous = !caller;
  // An unknown path has no traits, but its caller has been judged by now, so the rule for
  // anonymous bodies still holds.
  if (!traits) return a;
  a.waitsOnNodes = traits->waitsOnNodes;
  a.operation = traits->operation;
  a.hashesPasswords = traits->hashesPasswords;
  if (callsNodes) a.holder = caller ? "user:" + std::to_string(caller->ID) : "address:" + head.remoteIP;
  // Route, known caller and permission must all agree; otherwise maxBodyBytes keeps its default
  // and the usual limit applies.
  if (traits->largeBodyBytes > 0 && caller && caller->HasPermission(traits->largeBodyPermission)) {
    a.maxBodyBytes = traits->largeBodyBytes;
    a.bodyToFile = true;
  }
  return a;
}

Admission Application::Admit(const Request& head, std::optional<std::uint64_t>) const {
  Admission a = AdmitOn(router_, head, callerOf_);
  // A caller without a user may still bring a browser proof; the first name found goes to the
  // server as knownAs.
  if (a.anonymous && auth_) {
    const auto known = KnownBrowserNames(head, *auth_);
    if (!known.empty()) a.knownAs = known.front();
  }
  return a;
}

std::vector<std::pair<std::string, std::string>> RequestCookies(const Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  auto [from, to] = req.headers.equal_range("Cookie");
  for (auto it = from; it != to; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view pair = trim(rest.substr(0, end));
      // Moves on before the checks below, so that their continue cannot meet the same pair again.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const auto eq = pair.find('=');
      // Drops a pair without "=" or with an empty name, but keeps "empty=" with an empty value.
      // The first "=" splits, so "d=x=y" gives d and "x=y".
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string_view value = trim(pair.substr(eq + 1));
      // The length test leaves a lone quote as it is, since that one character is both front and
      // back.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.emplace_back(std::string(trim(pair.substr(0, eq))), std::string(value));
    }
  }
  return out;
}

std::vector<std::string> KnownBrowserNames(const Request& req, core::services::AuthService& auth) {
  std::vector<std::string> names;
  for (const auto& [name, value] : RequestCookies(req)) {
    // Matches by prefix because a browser can hold proofs of several users. Values without an
    // owner do not count toward the eight; once eight names are found, the rest are skipped
    // without a look-up.
    if (!name.starts_with(core::services::AuthService::kBrowserProofCookie) || names.size() >= 8) continue;
    if (auto owner = auth.BrowserProofOwner(value)) names.push_back(std::move(*owner));
  }
  return names;
}

std::optional<core::domain::User> Application::CallerOf(const Request& req) const {
  return callerOf_ ? callerOf_(req) : std::nullopt;
}

bool Application::HoldsPermission(const Request& req, const std::string& permission) const {
  auto caller = CallerOf(req);
  return caller && caller->HasPermission(permission);
}

namespace {

// The user name a sign-in names, as sign-in reads it, so that guesses at one name are counted
// together.
std::string SignInName(const Request& req) {
  // Other requests give an empty name, and Options then leaves the password caller unnamed.
  if (req.method != "POST" || req.path != "/api/v1/auth/login") return {};
  // Malformed JSON gives a discarded value instead of an exception; that is no object, so it ends
  // in an empty name as well.
  auto doc = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  auto it = doc.find("username");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Application::MakeKeptAnswers() const {
  if (makeKeptAnswers_) makeKeptAnswers_();
}

ServerOptions Application::Options() const {
  ServerOptions o;
  o.errorResponse = [this](int status) { return ErrorResponse(status); };
  o.admit = [this](const Request& head, std::optional<std::uint64_t> declared) { return Admit(head, declared); };
  o.passwordCaller = [this](const Request& req) {
    PasswordCaller caller;
    const std::string name = SignInName(req);
    if (name.empty()) return caller;
    caller.name = "user:" + name;
    if (auth_) {
      const auto known = KnownBrowserNames(req, *auth_);
      // A proof counts just for the name being tried; one for another user of the same browser
      // does not.
      caller.known = std::find(known.begin(), known.end(), name) != known.end();
    }
    return caller;
  };
  return o;
}

Handler Application::AsHandler() const {
  // Uses answer rather than Serve, so a kept body reaches the server still shared, without the
  // copy that Serve makes.
  return [this](Request& req) { return answer(req); };
}

}  // namespace vyr::api
