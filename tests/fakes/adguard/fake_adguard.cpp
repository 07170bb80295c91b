#include "tests/fakes/adguard/fake_adguard.hpp"

#include <algorithm>

namespace vyr::fakes {
namespace {

// The rewrite in a request body, or an answer the server gives for a body it cannot read.
std::optional<AdGuardRewrite> rewriteFrom(const Request& r, Response& refusal) {
  const auto j = r.json();
  if (!j || !j->is_object()) {
    refusal = Response::Text(400, "json.Decode: invalid character in request body\n");
    return std::nullopt;
  }
  AdGuardRewrite rw;
  for (auto [member, target] : {std::pair{"domain", &rw.domain}, std::pair{"answer", &rw.answer}}) {
    if (!j->contains(member)) continue;
    if (!(*j)[member].is_string()) {
      refusal = Response::Text(400, std::string("json.Decode: json: cannot unmarshal into field ") + member + "\n");
      return std::nullopt;
    }
    *target = (*j)[member].get<std::string>();
  }
  return rw;
}

}  // namespace

FakeAdGuard::FakeAdGuard(ServerOptions options) : server_(std::move(options)) {
  server_.route("GET", "/control/status", [this](const Request&) {
    return Response::Json(200, {{"dns_addresses", {"127.0.0.1"}},
                                {"dns_port", 53},
                                {"http_port", 3000},
                                {"protection_enabled", true},
                                {"dhcp_available", false},
                                {"running", running_},
                                {"version", version_},
                                {"language", "en"}});
  });
  server_.route("GET", "/control/dns_info", [this](const Request&) {
    return Response::Json(200, {{"upstream_dns", {"https://dns10.quad9.net/dns-query"}},
                                {"ratelimit", 20},
                                {"blocking_mode", "default"},
                                {"blocked_response_ttl", blockedResponseTTL_},
                                {"cache_size", 4194304}});
  });
  server_.route("GET", "/control/rewrite/list", [this](const Request&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& rw : rewrites_) list.push_back({{"domain", rw.domain}, {"answer", rw.answer}});
    return Response::Json(200, list);
  });
  server_.route("POST", "/control/rewrite/add", [this](const Request& r) {
    Response refusal;
    auto rw = rewriteFrom(r, refusal);
    if (!rw) return refusal;
    if (rw->domain.empty() || rw->answer.empty()) return Response::Text(400, "rewrite: domain and answer required\n");
    rewrites_.push_back(*rw);
    return Response::Empty(200);
  });
  server_.route("POST", "/control/rewrite/delete", [this](const Request& r) {
    Response refusal;
    auto rw = rewriteFrom(r, refusal);
    if (!rw) return refusal;
    std::erase(rewrites_, *rw);
    return Response::Empty(200);
  });
  server_.onStateDump([this] { return dump(); });
  server_.onStateLoad([this](const nlohmann::json& j) { return load(j); });
}

std::vector<AdGuardRewrite> FakeAdGuard::rewrites() const {
  auto lock = server_.lock();
  return rewrites_;
}

void FakeAdGuard::setRewrites(std::vector<AdGuardRewrite> rewrites) {
  auto lock = server_.lock();
  rewrites_ = std::move(rewrites);
}

void FakeAdGuard::setRunning(bool running) {
  auto lock = server_.lock();
  running_ = running;
}

void FakeAdGuard::setBlockedResponseTTL(std::int64_t seconds) {
  auto lock = server_.lock();
  blockedResponseTTL_ = seconds;
}

nlohmann::json FakeAdGuard::dump() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& rw : rewrites_) list.push_back({{"domain", rw.domain}, {"answer", rw.answer}});
  return {{"running", running_}, {"version", version_}, {"blocked_response_ttl", blockedResponseTTL_},
          {"rewrites", list}};
}

// {"running":bool, "version":text, "blocked_response_ttl":int, "rewrites":[{domain, answer}]},
// every member optional.
std::string FakeAdGuard::load(const nlohmann::json& j) {
  if (!j.is_object()) return "state must be an object";
  try {
    std::vector<AdGuardRewrite> rewrites = rewrites_;
    if (j.contains("rewrites")) {
      rewrites.clear();
      for (const auto& e : j.at("rewrites")) {
        rewrites.push_back({e.at("domain").get<std::string>(), e.at("answer").get<std::string>()});
      }
    }
    running_ = j.value("running", running_);
    version_ = j.value("version", version_);
    blockedResponseTTL_ = j.value("blocked_response_ttl", blockedResponseTTL_);
    rewrites_ = std::move(rewrites);
  } catch (const std::exception& e) {
    return std::string("invalid state: ") + e.what();
  }
  return "";
}

}  // namespace vyr::fakes
