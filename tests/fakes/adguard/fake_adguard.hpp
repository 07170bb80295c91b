#pragma once
// A fake AdGuard Home control API: status, DNS information and the DNS rewrite list, behind
// basic authentication. Rewrites keep the order they were added in; an add stores the domain
// in lower case and refuses an answer that is neither an address, a host name nor "A"/"AAAA";
// a delete removes every rewrite equal to the body (domain and answer compared exactly) and
// succeeds also when none matched, as the server does. Like current servers it lists each
// rewrite's `enabled` (older ones, which do not, can be played) and switches one on or off
// through the update call, whose update keeps the switch when it leaves `enabled` out.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace vyr::fakes {

struct AdGuardRewrite {
  std::string domain;
  std::string answer;
  bool enabled = true;
  bool operator==(const AdGuardRewrite&) const = default;
};

class FakeAdGuard final : public FakePeer {
 public:
  explicit FakeAdGuard(ServerOptions options);
  FakeServer& server() override { return server_; }
  bool start() { return server_.start(); }
  std::string url() const { return server_.url(); }

  // State, read and written under the server's lock.
  std::vector<AdGuardRewrite> rewrites() const;
  void setRewrites(std::vector<AdGuardRewrite> rewrites);
  void setRunning(bool running);
  void setBlockedResponseTTL(std::int64_t seconds);
  // Lists `enabled` with each rewrite, as servers that can switch rewrites off do (the
  // default); off plays an older server.
  void setListsEnabled(bool on);

 private:
  nlohmann::json dump() const;
  std::string load(const nlohmann::json& j);

  FakeServer server_;
  std::vector<AdGuardRewrite> rewrites_;
  bool running_ = true;
  std::string version_ = "v0.107.52";
  std::int64_t blockedResponseTTL_ = 10;
  bool listsEnabled_ = true;
};

}  // namespace vyr::fakes
