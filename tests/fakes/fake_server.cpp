// Debian builds cpp-httplib as a library with these three options; the header must see the
// same configuration as the compiled library.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#ifndef CPPHTTPLIB_BROTLI_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#endif
#include <httplib.h>

#include "tests/fakes/fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <regex>
#include <thread>

namespace vyr::fakes {
namespace {

// Lets header names and the auth scheme compare without regard to case. The cast to unsigned char
// matters because `std::tolower` is undefined for negative values, which a signed char gives for
// bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives the value of one hex digit, or -1 for any other character, which percentDecode takes as
// "not an escape".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each valid %XX escape with its byte and copies everything else as it stands, so a
// malformed or cut-off escape survives unchanged: "a%2Fb" becomes "a/b", while "a%2" and "%zz"
// stay as they are. A "+" is not turned into a space.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so i + 2 has to be a valid index: for "%41", 0 + 2 < 3
    // holds.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Shifts in six bits per character and emits a byte whenever eight are ready. Decoding ends at the
// first character outside the alphabet, including "=" padding, and returns what it has so far.
std::string decodeBase64(std::string_view in) {
  std::string out;
  int val = 0;
  // Counts the bits on hand minus eight, so zero or more means a whole byte is available. For
  // "TWE=": T gives -2, W gives 4 and emits 1238 >> 4 = 77 ('M'), leaving -4; E gives 2 and emits
  // 'a'; "=" ends the loop.
  int bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else break;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      // The mask drops the higher bits, which belong to bytes already emitted and are never
      // cleared from `val`.
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

// Goes by the method alone, so OPTIONS counts as a write too.
bool isWrite(std::string_view method) { return method != "GET" && method != "HEAD"; }

// Ends the request's connection without an answer: the client sees the peer go away.
void dropConnection(const httplib::Request& req) {
  // A TLS request carries its SSL object, which leads straight to the socket. The socket is shut
  // down and not closed, because the HTTP library still owns the descriptor and closes it later.
  if (req.ssl != nullptr) {
    ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
    return;
  }
  // A plain request exposes only its two port numbers, so the process's descriptors are searched
  // for the socket that has them.
  rlimit lim{};
  int maxFd = 4096;
  // Descriptor numbers stay below the soft limit, which makes it the natural end of the scan; a
  // limit of 65536 or more, or an unlimited one, leaves the bound at 4096.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536) maxFd = static_cast<int>(lim.rlim_cur);
  for (int fd = 0; fd < maxFd; ++fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t ll = sizeof local;
    socklen_t pl = sizeof peer;
    // Fails for descriptors that are not sockets; the peer lookup below also rules out sockets
    // without a connection, such as the listening one.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto portOf = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    // The order of the ports matters when the client lives in the same process: its socket has the
    // same pair swapped, and only the server's end matches here.
    if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// A handler with the method and whole-path pattern that select it; dispatch tries routes in the
// order they were registered.
struct Route {
  std::string method;
  std::regex pattern;
  std::string patternText;
  Handler handler;
};

// One queued fault. Its `times` counts down in place as requests use it up.
struct FaultEntry {
  std::string method;
  std::string path;
  Fault fault;
};

}  // namespace

// Lowers only the name asked for, relying on serve having stored the keys in lower case.
std::string Request::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Tells an absent parameter (nullopt) from one sent empty (""). When a name is repeated this
// yields just one of its values; read `params` to see them all.
std::optional<std::string> Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// An empty body does not parse either, so it also gives nullopt.
std::optional<nlohmann::json> Request::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Response Response::Json(int status, const nlohmann::json& body) {
  Response r;
  r.status = status;
  // The `replace` handler swaps invalid UTF-8 for the replacement character. With the default
  // handler `dump` would throw, for instance when the request log holds a binary body.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.contentType = "application/json";
  return r;
}

Response Response::Text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

// Clearing the default content type is what makes serve send no content at all; an empty body
// alone would still go out with a type.
Response Response::Empty(int status) {
  Response r;
  r.status = status;
  r.contentType.clear();
  return r;
}

// Returns ((method, path), fault). Only "path" is required and a missing method means "*"; a field
// of the wrong type makes `value` or `get` throw, which rejects the whole fault.
std::optional<std::pair<std::pair<std::string, std::string>, Fault>> Fault::FromJSON(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) return std::nullopt;
  try {
    Fault f;
    const std::string method = j.value("method", std::string("*"));
    const std::string path = j["path"].get<std::string>();
    f.status = j.value("status", 0);
    f.body = j.value("body", std::string());
    f.contentType = j.value("content_type", f.contentType);
    f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
    f.drop = j.value("drop", false);
    f.times = j.value("times", 0);
    return std::make_pair(std::make_pair(method, path), f);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The client's port is not part of the JSON; tests that need it read `remotePort` from requests().
nlohmann::json LoggedRequest::toJSON() const {
  nlohmann::json j = nlohmann::json::object();
  j["method"] = method;
  j["path"] = path;
  j["query"] = query;
  j["headers"] = headers;
  j["body"] = body;
  j["authorized"] = authorized;
  return j;
}

// Two mutexes divide the work: the owner's state lock covers the peer's handlers and hooks, while
// `mu` covers the faults, the log and `stopping`. serve releases one before it takes the other.
// Routes, controls and the `authorize` hook are looked up without a lock, so they must be in place
// before the server runs.
struct FakeServer::Impl {
  FakeServer* owner = nullptr;
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  std::atomic<bool> listenEnded{false};
  std::vector<Route> routes;
  std::function<Response(const Request&)> unauthorized = [](const Request&) {
    Response r = Response::Text(401, "Unauthorized\n");
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Restricted\"");
    return r;
  };
  std::function<Response(const Request&)> notFound = [](const Request&) {
    return Response::Text(404, "404 page not found\n");
  };
  std::function<nlohmann::json()> dump = [] { return nlohmann::json::object(); };
  // Empty unless the peer sets it; a PUT of the state then answers 405.
  std::function<std::string(const nlohmann::json&)> load;
  std::map<std::pair<std::string, std::string>, Handler> controls;  // (method, path) → handler

  mutable std::mutex mu;  // faults and log
  std::condition_variable stopCv;
  bool stopping = false;
  std::vector<FaultEntry> faults;
  std::vector<LoggedRequest> log;

  std::function<bool(const Request&)> authorize;

  // A peer's own scheme replaces the basic check entirely. The state lock taken for it is released
  // on return, which dispatch depends on, since the mutex is not recursive.
  bool authorized(const Request& r) const {
    if (authorize) {
      auto lock = owner->lock();
      return authorize(r);
    }
    const ServerOptions& o = owner->options_;
    if (o.user.empty() && o.password.empty()) return true;
    const std::string h = r.header("authorization");
    // The scheme name is matched in any case, and its six characters include the space, so the
    // credentials start at index 6.
    if (h.size() < 6 || lower(h.substr(0, 6)) != "basic ") return false;
    return decodeBase64(h.substr(6)) == o.user + ":" + o.password;
  }

  // Picks the first matching fault in the order they were added and uses up one of its hits, all
  // under one lock so that parallel requests cannot share a hit.
  std::optional<Fault> takeFault(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if ((it->method == "*" || it->method == method) && it->path == path) {
        // Copied before the erase below, which would destroy the entry.
        Fault f = it->fault;
        // With times = 2 the first hit leaves 1 and the second reaches 0 and removes the entry. A
        // fault that starts at 0 skips the countdown and stays until cleared.
        if (it->fault.times > 0 && --it->fault.times == 0) faults.erase(it);
        return f;
      }
    }
    return std::nullopt;
  }

  // Waits `d` unless the server stops first.
  void pause(std::chrono::milliseconds d) {
    // The wait gives up `mu` while it sleeps, so other requests can still log and take faults
    // during a delay.
    std::unique_lock<std::mutex> lock(mu);
    stopCv.wait_for(lock, d, [this] { return stopping; });
  }

  // The log and fault branches take no lock here because the owner's methods they call lock `mu`
  // themselves. The built-in endpoints are tested first, so a peer's control with the same method
  // and path is reached only where no branch above has returned.
  Response control(const Request& r) {
    if (r.path == "/_fake/state" && r.method == "GET") {
      auto lock = owner->lock();
      return Response::Json(200, dump());
    }
    if (r.path == "/_fake/state" && r.method == "PUT") {
      if (!load) return Response::Text(405, "state cannot be loaded\n");
      auto j = r.json();
      if (!j) return Response::Text(400, "invalid JSON\n");
      // Taken after parsing and held through both load and dump, so the answer shows the state
      // just loaded with no handler running in between.
      auto lock = owner->lock();
      const std::string err = load(*j);
      if (!err.empty()) return Response::Text(400, err + "\n");
      return Response::Json(200, dump());
    }
    if (r.path == "/_fake/log" && r.method == "GET") {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& e : owner->requests()) list.push_back(e.toJSON());
      return Response::Json(200, list);
    }
    if (r.path == "/_fake/log" && r.method == "DELETE") {
      owner->clearLog();
      return Response::Empty(204);
    }
    if (r.path == "/_fake/faults" && r.method == "POST") {
      auto j = r.json();
      auto parsed = j ? Fault::FromJSON(*j) : std::nullopt;
      if (!parsed) return Response::Text(400, "a fault needs at least a path\n");
      owner->addFault(parsed->first.first, parsed->first.second, parsed->second);
      return Response::Empty(204);
    }
    if (r.path == "/_fake/faults" && r.method == "DELETE") {
      owner->clearFaults();
      return Response::Empty(204);
    }
    if (auto it = controls.find({r.method, r.path}); it != controls.end()) {
      auto lock = owner->lock();
      return it->second(r);
    }
    return Response::Text(404, "unknown control endpoint\n");
  }

  // Finds the route and runs its handler under the state lock. Handlers must not call `lock()`
  // themselves, as that would deadlock.
  Response dispatch(const Request& r) {
    bool pathKnown = false;
    for (const auto& route : routes) {
      std::smatch m;
      if (!std::regex_match(r.path, m, route.pattern)) continue;
      // Remembered so that a known path with the wrong method ends in 405 and not 404. The search
      // goes on, because a later route may have the same path with the right method.
      pathKnown = true;
      // HEAD is also served by GET routes.
      if (route.method != r.method && !(route.method == "GET" && r.method == "HEAD")) continue;
      Request withCaptures = r;
      // Decoding happens after the match, so an escaped slash cannot split a segment: with the
      // pattern "/x/([^/]+)", "/x/a%2Fb" matches and captures "a/b". Group 0 is the whole path and
      // is skipped; a group that took no part gives "".
      for (std::size_t i = 1; i < m.size(); ++i) withCaptures.captures.push_back(percentDecode(m[i].str()));
      auto lock = owner->lock();
      try {
        return route.handler(withCaptures);
      } catch (const std::exception& e) {
        // A throwing handler becomes a 500 carrying its message, so the test sees the cause in the
        // answer.
        return Response::Text(500, std::string("fake peer failed: ") + e.what() + "\n");
      }
    }
    if (pathKnown) return Response::Text(405, "Method Not Allowed\n");
    auto lock = owner->lock();
    return notFound(r);
  }

  // Runs on the library's worker threads, possibly several at once. Control requests bypass
  // everything; others are checked, logged, matched against the faults and then answered.
  void serve(const httplib::Request& hreq, httplib::Response& hres) {
    Request r;
    r.method = hreq.method;
    const auto q = hreq.target.find('?');
    // Taken from the raw target, since the library's own path is already decoded. Without a "?"
    // `q` is npos and the whole target is the path.
    r.path = hreq.target.substr(0, q);
    if (q != std::string::npos) r.query = hreq.target.substr(q + 1);
    for (const auto& [k, v] : hreq.params) r.params.emplace(k, v);
    // When a header is repeated, the last value seen replaces the earlier ones.
    for (const auto& [k, v] : hreq.headers) r.headers[lower(k)] = v;
    r.body = hreq.body;
    for (const auto& [field, f] : hreq.files) r.files.push_back({f.name, f.filename, f.content_type, f.content});

    Response res;
    bool drop = false;
    if (r.path.starts_with("/_fake/")) {
      res = control(r);
    } else {
      const bool ok = authorized(r);
      {
        std::lock_guard<std::mutex> lock(mu);
        // Logged before any fault or answer, so delayed, dropped and refused requests appear in
        // the log too.
        log.push_back({r.method, r.path, r.query, r.headers, r.body, ok, hreq.remote_port});
      }
      std::optional<Fault> fault = takeFault(r.method, r.path);
      // No state lock is held here, so a delayed request does not hold up the others.
      if (fault && fault->delay.count() > 0) pause(fault->delay);
      if (fault && fault->drop) {
        drop = true;
      } else if (fault && fault->status != 0) {
        // A fault's status wins over the authorization result: even a request with bad credentials
        // gets the injected answer. A fault with only a delay falls through to the normal handling
        // below.
        res = Response::Text(fault->status, fault->body, fault->contentType);
      } else if (!ok) {
        auto lock = owner->lock();
        res = unauthorized(r);
      } else {
        res = dispatch(r);
      }
    }
    if (drop) {
      dropConnection(hreq);
      // The socket is already shut down, so this status is not meant to reach the client; the
      // close header ends keep-alive on the library's side.
      hres.status = 500;
      hres.set_header("Connection", "close");
      return;
    }
    hres.status = res.status;
    for (const auto& [k, v] : res.headers) hres.set_header(k, v);
    // Skipped only when both are empty, as Response::Empty leaves them. A body without a type is
    // sent as plain bytes.
    if (!res.body.empty() || !res.contentType.empty()) {
      hres.set_content(res.body, res.contentType.empty() ? "application/octet-stream" : res.contentType);
    }
  }
};

FakeServer::FakeServer(ServerOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
}

FakeServer::~FakeServer() { stop(); }

// An invalid pattern makes `std::regex` throw here, at registration.
void FakeServer::route(std::string method, std::string pathPattern, Handler handler) {
  // Braced initializers are evaluated left to right, so the regex is built from `pathPattern`
  // before the next element moves it away.
  impl_->routes.push_back({std::move(method), std::regex(pathPattern), std::move(pathPattern), std::move(handler)});
}

void FakeServer::onAuthorize(std::function<bool(const Request&)> fn) { impl_->authorize = std::move(fn); }
void FakeServer::onUnauthorized(std::function<Response(const Request&)> fn) { impl_->unauthorized = std::move(fn); }
void FakeServer::onNotFound(std::function<Response(const Request&)> fn) { impl_->notFound = std::move(fn); }
void FakeServer::onStateDump(std::function<nlohmann::json()> fn) { impl_->dump = std::move(fn); }
void FakeServer::onStateLoad(std::function<std::string(const nlohmann::json&)> fn) { impl_->load = std::move(fn); }
void FakeServer::control(std::string method, std::string path, Handler handler) {
  // Registering the same method and path again replaces the earlier handler.
  impl_->controls[{std::move(method), std::move(path)}] = std::move(handler);
}

// Returns only once the server accepts requests, so callers can use url() right away. It also
// fails when the TLS certificate or key does not parse.
bool FakeServer::start() {
  if (impl_->http) return true;
  if (options_.tls) {
    // The BIOs read the option strings in place without copying them, and are freed once both
    // objects are parsed.
    BIO* cb = BIO_new_mem_buf(options_.tls->certificatePEM.data(),
                              static_cast<int>(options_.tls->certificatePEM.size()));
    BIO* kb = BIO_new_mem_buf(options_.tls->privateKeyPEM.data(), static_cast<int>(options_.tls->privateKeyPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO_free(kb);
    if (cert == nullptr || key == nullptr) {
      // Either one may be null here; OpenSSL's free functions accept that.
      X509_free(cert);
      EVP_PKEY_free(key);
      return false;
    }
    impl_->http = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's TLS context holds its own references, so these are released.
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    impl_->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl_->http;
  if (!s.is_valid()) return false;
  s.set_tcp_nodelay(true);
  // Short keep-alive so that stop() never waits long for an idle connection, but many
  // requests per connection, as a real node allows (the library's default closes after 5).
  s.set_keep_alive_timeout(1);
  s.set_keep_alive_max_count(500);
  // Unlike ".", this class also matches line breaks, which a decoded path may contain. The single
  // handler thus gets every path, and dispatch does the real routing.
  const std::string any = R"([\s\S]*)";
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  // The library passes HEAD requests to the GET handlers, so HEAD needs no registration of its
  // own.
  s.Get(any, h);
  s.Post(any, h);
  s.Put(any, h);
  s.Patch(any, h);
  s.Delete(any, h);
  s.Options(any, h);
  if (options_.port == 0) {
    // Binding happens before the thread starts, so the chosen port is known and a failure can be
    // returned to the caller.
    port_ = s.bind_to_any_port(options_.host);
    if (port_ <= 0) return false;
  } else {
    if (!s.bind_to_port(options_.host, options_.port)) return false;
    port_ = options_.port;
  }
  impl_->listenEnded = false;
  impl_->thread = std::thread([this] {
    impl_->http->listen_after_bind();
    // Ends the wait below if listening fails at once; otherwise start() would loop forever.
    impl_->listenEnded = true;
  });
  // stop() only reaches a server that is already running; wait until it is.
  while (!s.is_running() && !impl_->listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// Can be called repeatedly, and the destructor does so. Do not hold `lock()` while calling it: a
// handler waiting for that lock would keep the join from finishing.
void FakeServer::stop() {
  if (!impl_ || !impl_->http) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set under `mu` so that a pause between checking the flag and going to sleep cannot miss the
    // wake-up.
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->http->stop();
  // The thread uses the server object, so it must end before the reset below destroys it.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->http.reset();
}

// With `port` 0 in the options the real port is known only after start(), so call this afterwards.
std::string FakeServer::url() const {
  return std::string(options_.tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port_);
}

void FakeServer::addFault(std::string method, std::string path, Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back({std::move(method), std::move(path), std::move(fault)});
}

void FakeServer::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

// Returns a copy, which stays valid while further requests are logged.
std::vector<LoggedRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

void FakeServer::clearLog() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

// Refused, faulted and dropped requests count as well, since the log holds them all; control
// requests do not.
std::size_t FakeServer::writeCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                [](const LoggedRequest& r) { return isWrite(r.method); }));
}

}  // namespace vyr::fakes
