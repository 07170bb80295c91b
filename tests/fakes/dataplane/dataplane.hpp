#pragma once
// A fake HAProxy Data Plane API v3 for driver tests, in-process or as the stand-alone
// program vyr_fake_dataplane. It keeps the configuration version; transactions stage a copy
// that nothing else sees until commit, and a commit is refused (409) once the version has
// moved on; direct changes take the current `version`. It serves backends with their
// ordered servers and both rule lists, frontend binds, runtime maps (entries reach the map
// file only with force_sync=true), SSL-certificate and general-file storage, runtime server
// admin states and canned native statistics. Basic authentication, the request log, fault
// injection and the JSON state dump come from the shared FakeServer. Another writer can be
// played on request: POST /_fake/version_moves {"times": N} moves the configuration version on
// just before each of the next N commits (of a transaction or of a versioned direct change),
// which the API then refuses with 409 as the real one does. Bodies are checked against the API's
// models (models.hpp), and the answers carry the real API's statuses: 202 for a configuration
// change (in a transaction or, with a Reload-ID, directly) and for a storage replace, an empty
// list for the children of a section that does not exist, 409 for removing a stored file
// that the configuration still names.

#include <functional>
#include <optional>
#include <string>

#include "tests/fakes/dataplane/state.hpp"
#include "tests/fakes/fake_server.hpp"

namespace vyr::fakes::dataplane {

// Judges a configuration about to be committed, as the real API has HAProxy check it:
// "" accepts, any other text refuses the commit with 400 and that message.
using CommitCheck = std::function<std::string(const State& candidate)>;
// Runs under the state lock before every API request is handled, so that a test can change
// the state at an exact point of a request sequence (another writer moving the version on).
using RequestHook = std::function<void(const Request& request, State& state)>;

class DataplaneFake final : public FakePeer {
 public:
  explicit DataplaneFake(ServerOptions options, CommitCheck check = {});

  FakeServer& server() override { return server_; }
  // The live state; hold server().lock() while touching it.
  State& state() { return state_; }
  // A copy taken under the lock.
  State snapshot() const;
  void setCommitCheck(CommitCheck check);
  void setRequestHook(RequestHook hook);
  // Another writer moves the version on before each of the next `times` commits.
  void moveVersionBeforeCommits(int times);
  // Strict (the default): a body member the API's model lacks or that the API ignores is
  // refused with 422, so that a test sees what the real API would drop in silence, and values
  // are held as newer releases hold them (models.hpp). Lenient: such members are dropped and
  // listed in State::dropped, and values are checked as the released API checks them.
  void setStrict(bool strict);

 private:
  void addRoutes();
  void on(const std::string& method, const std::string& pattern, Handler handler);
  static bool commits(const Request& r);
  // The published model's check of the body of `operation` ("POST /services/haproxy/..."): a
  // refusal, or nothing (members the API drops or ignores are then dropped and listed in
  // State::dropped when lenient).
  std::optional<Response> admit(std::string_view operation, const Request& request, nlohmann::json& body);

  FakeServer server_;
  State state_ = State::Initial();
  CommitCheck check_;
  RequestHook hook_;
  int versionMoves_ = 0;
  bool strict_ = true;
};

}  // namespace vyr::fakes::dataplane
