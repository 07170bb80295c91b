#pragma once
// A fake network peer for tests: an HTTP(S) server on loopback that dispatches requests to the
// handlers a peer registers, checks basic authentication, logs every request, and can inject
// faults (a status and body, a delay, a dropped connection) per method and path. The peer's
// state lives in the peer; handlers run one at a time under the server's lock, so peers need
// no locking of their own (use `lock()` when a test reads or seeds the state).
//
// Control endpoints (no authentication, not logged), for stand-alone use:
//   GET /_fake/state    the peer's state as JSON      PUT /_fake/state   replace the state
//   GET /_fake/log      the request log as JSON       DELETE /_fake/log  clear it
//   POST /_fake/faults  add a fault (JSON, see Fault)  DELETE /_fake/faults clear all faults
// plus the control endpoints a peer adds of its own (`control`).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::fakes {

struct UploadedFile {
  std::string field;
  std::string fileName;
  std::string contentType;
  std::string content;
};

struct Request {
  std::string method;
  std::string path;                                // as sent, still percent-encoded, without the query
  std::string query;                               // the raw query text after "?"
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::map<std::string, std::string> headers;      // names in lower case
  std::string body;
  std::vector<UploadedFile> files;    // parts of a multipart/form-data body
  std::vector<std::string> captures;  // decoded regex groups of the route

  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
  std::optional<std::string> param(std::string_view name) const;
  // The body as JSON; nullopt when it does not parse.
  std::optional<nlohmann::json> json() const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Response Json(int status, const nlohmann::json& body);
  static Response Text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  static Response Empty(int status);
};

using Handler = std::function<Response(const Request&)>;

// A fault hits requests of one method ("*" for any) and exact path (without query).
struct Fault {
  int status = 0;  // answer this status and body instead of the handler; 0 = handler
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::chrono::milliseconds delay{0};  // wait before answering (cut short when the server stops)
  bool drop = false;                   // close the connection without any answer
  int times = 0;                       // how many requests it hits; 0 = until cleared

  // {"method","path","status","body","content_type","delay_ms","drop","times"}
  static std::optional<std::pair<std::pair<std::string, std::string>, Fault>> FromJSON(const nlohmann::json& j);
};

struct LoggedRequest {
  std::string method;
  std::string path;  // as sent
  std::string query;
  std::map<std::string, std::string> headers;
  std::string body;
  bool authorized = false;
  int remotePort = 0;  // the client's port: requests that share a connection share it
  nlohmann::json toJSON() const;
};

// A self-signed certificate and its key in PEM form, for TLS fakes.
struct TLSIdentity {
  std::string certificatePEM;
  std::string privateKeyPEM;
};
// A fresh EC P-256 certificate for "localhost" and 127.0.0.1, valid for a day.
TLSIdentity SelfSignedIdentity();

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 = any free port
  // Basic-authentication credentials the peer accepts; with both empty every request passes.
  std::string user;
  std::string password;
  std::optional<TLSIdentity> tls;
};

class FakeServer {
 public:
  explicit FakeServer(ServerOptions options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Routes: `pathPattern` is a regular expression matched against the whole raw path; its
  // groups arrive decoded in Request::captures. The first matching route wins. Register all
  // routes before start().
  void route(std::string method, std::string pathPattern, Handler handler);
  // The peer's own authentication scheme instead of basic authentication (a bearer token, a
  // request signature); runs under the lock.
  void onAuthorize(std::function<bool(const Request&)> fn);
  // The answers the peer gives to a request without valid credentials and to a path it does
  // not know (defaults: 401 "Unauthorized", 404 "404 page not found").
  void onUnauthorized(std::function<Response(const Request&)> fn);
  void onNotFound(std::function<Response(const Request&)> fn);
  // State dump and load for the control endpoints; both run under the lock. `load` returns
  // an error text, or "" on success.
  void onStateDump(std::function<nlohmann::json()> fn);
  void onStateLoad(std::function<std::string(const nlohmann::json&)> fn);
  // A control endpoint of the peer's own at the exact path `path` below "/_fake/" (no
  // authentication, not logged); runs under the lock. Register before start().
  void control(std::string method, std::string path, Handler handler);

  // Binds and serves on a thread of its own; false when the address cannot be bound.
  bool start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string url() const;

  void addFault(std::string method, std::string path, Fault fault);
  void clearFaults();

  std::vector<LoggedRequest> requests() const;
  void clearLog();
  // Logged requests that could change state (anything but GET and HEAD).
  std::size_t writeCount() const;

  // Holds the peer's state lock: handlers do not run while it is held.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(stateMu_); }

  struct Impl;

 private:
  friend struct Impl;
  ServerOptions options_;
  int port_ = 0;
  mutable std::mutex stateMu_;
  std::unique_ptr<Impl> impl_;
};

// A peer built around a FakeServer (the AdGuard Home fake, the RouterOS fake, ...).
class FakePeer {
 public:
  virtual ~FakePeer() = default;
  virtual FakeServer& server() = 0;
};

// Runs a fake as a program: options --port N (0 = any free port), --user U, --password P,
// --host H (default 127.0.0.1) and --tls (a fresh self-signed certificate); prints
// "listening on <url>" and serves until SIGINT or SIGTERM. Returns the process status.
int RunStandalone(int argc, char** argv, std::string_view name,
                  const std::function<std::unique_ptr<FakePeer>(ServerOptions)>& make);
// The URL of the first "listening on <url>" line of a program's output, or "" when none.
std::string ListeningURL(std::string_view output);

}  // namespace vyr::fakes
