/*
 * Answers the AdGuard Home control routes from a rewrite list and a few settings held in memory.
 * Each route is a lambda that captures the object and reads its members at request time, so a
 * setter's change shows in the next answer. Bodies that carry a rewrite are decoded by one helper,
 * and what an add or update would store is then checked and lower-cased before it reaches the
 * list. The setters and the getter take the server's lock, and the dump and load callbacks turn
 * the same members into JSON and back.
 */
#include "tests/fakes/adguard/fake_adguard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace vyr::fakes {
namespace {

// The rewrite in a request body, or an answer the server gives for a body it cannot read.
std::optional<AdGuardRewrite> rewriteFrom(const Request& r, Response& refusal) {
  const auto j = r.json();
  // On nullopt the caller must return refusal as its answer. On success refusal is left as it was
  // passed in.
  if (!j || !j->is_object()) {
    refusal = Response::Text(400, "json.Decode: invalid character in request body\n");
    return std::nullopt;
  }
  // A member the body leaves out keeps its default: "" for domain and answer, true for enabled.
  // Missing text is therefore not an error here; refusalOf catches it for adds and updates, while
  // a delete just compares with "".
  AdGuardRewrite rw;
  for (auto [member, target] : {std::pair{"domain", &rw.domain}, std::pair{"answer", &rw.answer}}) {
    if (!j->contains(member)) continue;
    // The answer names the member at fault, so {"domain":5} gives "cannot unmarshal into field
    // domain".
    if (!(*j)[member].is_string()) {
      refusal = Response::Text(400, std::string("json.Decode: json: cannot unmarshal into field ") + member + "\n");
      return std::nullopt;
    }
    *target = (*j)[member].get<std::string>();
  }
  if (j->contains("enabled")) {
    if (!(*j)["enabled"].is_boolean()) {
      refusal = Response::Text(400, "json.Decode: json: cannot unmarshal into field enabled\n");
      return std::nullopt;
    }
    rw.enabled = (*j)["enabled"].get<bool>();
  }
  return rw;
}

bool isAddress(const std::string& s) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Labels of letters, digits, "-" and "_", at most 63 each, 253 in all.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      // A dot must end a label that has characters. In "a..b" the first dot resets the count from
      // 1 to 0 and the second finds 0, so the name is refused; a leading dot fails the same way.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    // The count goes up before the comparison, so the 63rd character of a label passes and the
    // 64th fails.
    if (++label > 63) return false;
  }
  // One trailing dot is allowed: "host." ends with label 0 but its last character is the dot.
  return label > 0 || s.back() == '.';
}

// What the server refuses to store as a rewrite, or "".
std::string refusalOf(const AdGuardRewrite& rw) {
  if (rw.domain.empty() || rw.answer.empty()) return "rewrite: domain and answer required\n";
  if (rw.answer == "A" || rw.answer == "AAAA" || isAddress(rw.answer) || isHostName(rw.answer)) return "";
  return "rewrite: invalid answer " + rw.answer + "\n";
}

AdGuardRewrite normalized(AdGuardRewrite rw) {
  // Just the domain is folded, so App.Example.COM is stored as app.example.com while the answer
  // keeps its case. The lambda takes unsigned char because tolower is undefined for negative
  // values.
  std::transform(rw.domain.begin(), rw.domain.end(), rw.domain.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return rw;
}

bool sameRewrite(const AdGuardRewrite& a, const AdGuardRewrite& b) {
  // Leaves enabled out, unlike AdGuardRewrite's own ==, so a switched-off rewrite is still found
  // by a body that does not mention the switch.
  return a.domain == b.domain && a.answer == b.answer;
}

}  // namespace

FakeAdGuard::FakeAdGuard(ServerOptions options) : server_(std::move(options)) {
  server_.route("GET", "/control/status", [this](const Request&) {
    return Response::Json(200, {{"dns_addresses", {"127.0.0.1"}},
                                {"dns_port", 53},
                                {"http_port", 3000},
                                {"protection_enabled", true},
                                {"protection_disabled_duration", 0},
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
    for (const auto& rw : rewrites_) {
      nlohmann::json e = {{"domain", rw.domain}, {"answer", rw.answer}};
      if (listsEnabled_) e["enabled"] = rw.enabled;
      list.push_back(std::move(e));
    }
    return Response::Json(200, list);
  });
  server_.route("POST", "/control/rewrite/add", [this](const Request& r) {
    Response refusal;
    auto rw = rewriteFrom(r, refusal);
    if (!rw) return refusal;
    if (const std::string refusal = refusalOf(*rw); !refusal.empty()) return Response::Text(400, refusal);
    // No search for an equal rewrite comes first: adding the same body twice stores two entries,
    // and one delete then removes both.
    rewrites_.push_back(normalized(*rw));
    return Response::Empty(200);
  });
  server_.route("POST", "/control/rewrite/delete", [this](const Request& r) {
    Response refusal;
    auto rw = rewriteFrom(r, refusal);
    if (!rw) return refusal;
    std::erase_if(rewrites_, [&](const AdGuardRewrite& have) { return sameRewrite(have, *rw); });
    return Response::Empty(200);
  });
  server_.route("PUT", "/control/rewrite/update", [this](const Request& r) {
    const auto j = r.json();
    if (!j || !j->is_object() || !j->contains("target") || !j->contains("update")) {
      return Response::Text(400, "json.Decode: invalid character in request body\n");
    }
    Response refusal;
    Request part = r;
    // Each half is put into a copy of the request as its whole body, so rewriteFrom decodes it
    // with the same rules and refusals as an add. A target of 5 becomes the body "5" and is
    // refused as no object.
    part.body = (*j)["target"].dump();
    auto target = rewriteFrom(part, refusal);
    if (!target) return refusal;
    part.body = (*j)["update"].dump();
    auto update = rewriteFrom(part, refusal);
    if (!update) return refusal;
    // Has to be read from the JSON, because rw.enabled is true both when the body says so and when
    // it says nothing.
    const bool keepsEnabled = !(*j)["update"].is_object() || !(*j)["update"].contains("enabled");
    if (const std::string why = refusalOf(*update); !why.empty()) return Response::Text(400, why);
    // Finds the first match, so with duplicates one update changes one entry, in its place in the
    // list.
    auto it = std::find_if(rewrites_.begin(), rewrites_.end(),
                           [&](const AdGuardRewrite& have) { return sameRewrite(have, *target); });
    if (it == rewrites_.end()) return Response::Text(400, "target rule not found\n");
    // An update that leaves `enabled` out keeps the rewrite's switch as it was.
    if (keepsEnabled) update->enabled = it->enabled;
    *it = normalized(*update);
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
  // Stored as given, without refusalOf or normalized, so the list can hold entries an add would
  // refuse or fold.
  rewrites_ = std::move(rewrites);
}

void FakeAdGuard::setRunning(bool running) {
  auto lock = server_.lock();
  running_ = running;
}

void FakeAdGuard::setListsEnabled(bool on) {
  auto lock = server_.lock();
  listsEnabled_ = on;
}

void FakeAdGuard::setBlockedResponseTTL(std::int64_t seconds) {
  auto lock = server_.lock();
  blockedResponseTTL_ = seconds;
}

nlohmann::json FakeAdGuard::dump() const {
  // Writes enabled whatever listsEnabled_ says; that setting shapes the list route and is not part
  // of the dumped state.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& rw : rewrites_)
    list.push_back({{"domain", rw.domain}, {"answer", rw.answer}, {"enabled", rw.enabled}});
  return {
      {"running", running_}, {"version", version_}, {"blocked_response_ttl", blockedResponseTTL_}, {"rewrites", list}};
}

// {"running":bool, "version":text, "blocked_response_ttl":int, "rewrites":[{domain, answer, enabled}]},
// every member optional.
std::string FakeAdGuard::load(const nlohmann::json& j) {
  if (!j.is_object()) return "state must be an object";
  try {
    // Works on a copy and assigns it last. An entry without a domain throws while just the copy
    // has changed, so the served list stays as it was; without "rewrites" the copy puts the same
    // list back.
    std::vector<AdGuardRewrite> rewrites = rewrites_;
    if (j.contains("rewrites")) {
      rewrites.clear();
      for (const auto& e : j.at("rewrites")) {
        rewrites.push_back({e.at("domain").get<std::string>(), e.at("answer").get<std::string>(),
                            e.value("enabled", true)});
      }
    }
    // An absent member falls back to the current value, so a partial object changes just what it
    // names. A value of the wrong type throws and comes back as the "invalid state" text.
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
