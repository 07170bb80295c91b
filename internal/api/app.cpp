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

#include <utility>

namespace vyr::api {

namespace {

using namespace controllers;
namespace services = core::services;

constexpr long kConsoleMaxAge = 31536000;

// Pages of the console revalidate on every load (their ETag names the build); the
// content-hashed files below /assets/ keep the file server's long cache time. Console files
// may run scripts from the console's own origin only: nothing inline, nothing injected.
Step consoleHeaders() {
  return [](Context& c, const Next& next) -> errs::Error {
    VYR_TRY(next());
    c.resp.set("Content-Security-Policy", "script-src 'self'");
    if (!c.req.path.starts_with("/assets/")) {
      c.resp.set("Cache-Control", "no-cache");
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
  if (deps.AccessLog) r.Use("/", middlewares::AccessLog(logger));
  r.Use("/", middlewares::SecurityHeaders());
  std::shared_ptr<middlewares::RateLimiter> limiter;
  if (deps.APIKeyRateLimitPerMinute > 0) {
    limiter = std::make_shared<middlewares::RateLimiter>(deps.APIKeyRateLimitPerMinute);
  }
  r.Use("/", middlewares::APIKeyRateLimit(limiter));
  r.Use("/", middlewares::Authenticate(keyCheck(deps.APIKeys, limiter), tokenCheck(deps.Auth)));
  app->callerOf_ = [keys = keyCheck(deps.APIKeys, limiter), tokens = tokenCheck(deps.Auth)](const Request& req) {
    return middlewares::Identify(req, keys, tokens).user;
  };

  // Outside the /api/v1 group: no login or permission guard.
  if (deps.Metrics) MetricsController::Routes(r, std::make_shared<MetricsController>(*deps.Metrics, deps.MetricsToken));
  docs::RegisterRoutes(r);

  Group api = r.group("/api/v1");
  api.Get("/health", {}, Health);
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
  auto hosts = std::make_shared<ProxyHostController>(deps.Hosts, deps.ProxyNodes, deps.Audit, deps.Database);
  ProxyHostController::Routes(api, hosts);
  app->makeKeptAnswers_ = [hosts] { hosts->KeepList(); };
  SyncController::Routes(api, std::make_shared<SyncController>(deps.Sync));
  CertController::Routes(api, std::make_shared<CertController>(deps.Certs, deps.ACME, deps.Providers, deps.Audit));
  EventController::Routes(api, std::make_shared<EventController>(deps.Events));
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
    resp.shared.reset();
    apierr::Handler(c, err);
  }
  return resp;
}

Response Application::Serve(Request& req) const {
  Response resp = answer(req);
  if (resp.shared) resp.body = std::exchange(resp.shared, nullptr)->plain;
  return resp;
}

Response Application::ErrorResponse(int status) const {
  Response resp;
  middlewares::SetSecurityHeaders(resp);
  Request req;
  Context c(req, resp);
  apierr::Handler(c, status == 500 ? errs::New("internal") : NewHTTPError(status, reasonText(status)));
  return resp;
}

Admission AdmitOn(const Router& routes, const Request& head, const CallerCheck& callerOf) {
  Admission a;
  const RouteTraits* traits = routes.TraitsFor(head.method, head.path);
  // Only requests with a body or a node call need to know their caller.
  const bool hasBody = head.header("Content-Length").value_or("0") != "0" || head.header("Transfer-Encoding");
  const bool callsNodes = traits && traits->waitsOnNodes;
  if (!hasBody && !callsNodes) return a;
  const std::optional<core::domain::User> caller = callerOf ? callerOf(head) : std::nullopt;
  a.anonymous = !caller;
  if (!traits) return a;
  a.waitsOnNodes = traits->waitsOnNodes;
  a.operation = traits->operation;
  a.hashesPasswords = traits->hashesPasswords;
  if (callsNodes) a.holder = caller ? "user:" + std::to_string(caller->ID) : "address:" + head.remoteIP;
  if (traits->largeBodyBytes > 0 && caller && caller->HasPermission(traits->largeBodyPermission)) {
    a.maxBodyBytes = traits->largeBodyBytes;
    a.bodyToFile = true;
  }
  return a;
}

Admission Application::Admit(const Request& head, std::optional<std::uint64_t>) const {
  return AdmitOn(router_, head, callerOf_);
}

std::optional<core::domain::User> Application::CallerOf(const Request& req) const {
  return callerOf_ ? callerOf_(req) : std::nullopt;
}

bool Application::HoldsPermission(const Request& req, const std::string& permission) const {
  auto caller = CallerOf(req);
  return caller && caller->HasPermission(permission);
}

namespace {

// The user name a sign-in names, so that guesses at one name queue as one source.
std::string SignInName(const Request& req) {
  if (req.method != "POST" || req.path != "/api/v1/auth/login") return {};
  auto doc = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return {};
  auto it = doc.find("username");
  return it != doc.end() && it->is_string() ? "user:" + it->get<std::string>() : std::string();
}

}  // namespace

void Application::MakeKeptAnswers() const {
  if (makeKeptAnswers_) makeKeptAnswers_();
}

ServerOptions Application::Options() const {
  ServerOptions o;
  o.errorResponse = [this](int status) { return ErrorResponse(status); };
  o.admit = [this](const Request& head, std::optional<std::uint64_t> declared) { return Admit(head, declared); };
  o.passwordName = SignInName;
  return o;
}

Handler Application::AsHandler() const {
  return [this](Request& req) { return answer(req); };
}

}  // namespace vyr::api
