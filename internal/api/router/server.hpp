#pragma once
// Serves one Handler over plain HTTP/1.1 on an IPv4 "host:port". The adapter reads a
// request's head before its body, so a declared body over the route's limit is answered 413
// unread; it answers malformed requests (400, 414, 431) itself, turns any exception of a
// handler into a 500, maps HEAD to GET, and on shut-down lets in-flight requests finish.
// Descriptor exhaustion never stops the listener: accepting backs off and goes on, and the
// number of connections is capped below the descriptor limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/router/http.hpp"
#include "internal/errs/error.hpp"

namespace vyr::api {

// How the server takes one request, decided from its head before the body is read.
struct Admission {
  std::size_t maxBodyBytes = 0;  // 0: ServerOptions::maxBodyBytes
  bool bodyToFile = false;       // stream the body to a temporary file (Request::bodyFile)
  bool waitsOnNodes = false;     // run on the pool for requests that wait on remote nodes
  bool operation = false;        // with waitsOnNodes: an operation, run on the pool kept for those
  bool hashesPasswords = false;  // run on the pool for requests that hash passwords
  // Answered at once on the thread that read it, never behind another request's handler; only
  // for a handler that cannot block (the health check).
  bool immediate = false;
  // A caller who is not signed in: a small body that must arrive quickly, held in the small
  // share of body memory kept for such callers (counted per client network)...
  bool anonymous = false;
  // ...unless it brings proof that its browser signed in as this user before: such bodies
  // are held beside the signed-in callers', counted per user name.
  std::string knownAs;
  // Whom node-calling requests count against (a user, else the client address); empty: nobody.
  std::string holder;
};

// `head` holds everything but the body; `declaredBodyBytes` is the Content-Length, absent for
// a chunked body.
using Admit = std::function<Admission(const Request& head, std::optional<std::uint64_t> declaredBodyBytes)>;

// Who a password request is from, read from the whole request.
struct PasswordCaller {
  std::string name;    // the user name it names; empty: none
  bool known = false;  // it brings proof that its browser signed in as `name` before
};

struct ServerOptions {
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
  // Threads that read and write the requests and answer the immediate ones.
  std::size_t threads = 8;
  // Threads that run the ordinary requests' handlers, apart from the reading threads: a busy
  // or slow handler then never holds up an immediate request such as the health check.
  std::size_t handlerWorkers = 8;
  // Requests that wait on nodes run on their own threads, so slow nodes cannot hold up the
  // rest; beyond `nodeWorkers` running and as many again waiting, they are answered 503.
  std::size_t nodeWorkers = 16;
  // Operations (backup, restore, clean-up, node tests, test alerts) have threads of their
  // own that views cannot take, with as many places again to wait.
  std::size_t operationWorkers = 4;
  // Node-calling requests one holder may have running or waiting, per kind (views,
  // operations); beyond that the holder is answered 429.
  std::size_t nodeRequestsPerHolder = 8;
  // Requests that hash passwords (Argon2id: 64 MiB and about 0.1 s of several cores each) run
  // on fewer threads than `threads`, so a burst of sign-ins cannot stall the other requests;
  // beyond `passwordWorkers` running and `passwordQueue` waiting they are answered 429 with
  // Retry-After `passwordRetryAfter`.
  // The waiting line is fair. A source is a client network (the address's /24 or /64), or,
  // for a caller known to have signed in as the named user before, that user: each holds at
  // most `passwordPerSource` places, `passwordKeptForNew` of the places are only for sources
  // holding none and `passwordKeptForKnown` only for known callers, who are served first.
  // Sources that have failed hold at most twice `passwordPerSource` places per user name,
  // and a source whose sign-ins keep failing (401) is told to wait.
  std::size_t passwordWorkers = 2;
  std::size_t passwordQueue = 16;
  std::size_t passwordPerSource = 4;
  std::size_t passwordKeptForNew = 4;
  std::size_t passwordKeptForKnown = 4;
  std::size_t passwordFreeFailures = 5;
  std::chrono::seconds passwordMaxBackoff{30};
  std::chrono::seconds passwordRetryAfter{1};
  // The user name a password request names (from its body) and whether the caller is known;
  // absent: no name, nobody known.
  std::function<PasswordCaller(const Request&)> passwordCaller;
  // The hashing threads (and the threads Argon2 starts from them) run this much nicer, so
  // when every core is busy the request threads are served first and hashing takes the rest.
  int passwordNice = 10;
  // Threads that write streamed answers (Response::stream); more streams than this wait
  // for a free one.
  std::size_t streamWorkers = 4;
  // 0: the descriptor limit less a reserve for files, the database and node calls.
  std::size_t maxConnections = 0;
  // Bodies held in memory at once, over all connections, and by one client address; they are
  // charged as their bytes arrive, and a body that does not fit is 503.
  std::size_t bodyMemoryBytes = 128 * 1024 * 1024;
  std::size_t bodyMemoryPerAddress = 16 * 1024 * 1024;
  // Callers that are not signed in send small bodies (a sign-in) and must send them quickly.
  // Their bodies share a budget of their own, apart from `bodyMemoryBytes`, so that they can
  // never take what signed-in callers need; one client network holds at most its share of it,
  // and one known user name (Admission::knownAs) as much of `bodyMemoryBytes`.
  std::size_t anonymousBodyBytes = 64 * 1024;
  std::size_t anonymousBodyMemory = 4 * 1024 * 1024;
  std::size_t anonymousBodyPerNetwork = 256 * 1024;
  std::chrono::seconds anonymousBodyTimeout{10};
  // JSON answers of at least this size are sent gzip-compressed to clients that accept it.
  std::size_t compressMinBytes = 1024;
  // Request line and header fields together; a longer request line is 414, longer fields 431.
  std::size_t maxHeaderBytes = 64 * 1024;
  std::size_t maxTargetBytes = 8 * 1024;
  // Where bodies streamed to files are written; empty: $TMPDIR, else /tmp.
  std::string spoolDir;
  // A client must send a whole request within this time, and a kept-alive connection with
  // no request is closed after it, so slow clients cannot hold the server. A body streamed to
  // a file must keep arriving: each read of it gets this time anew.
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{60};
  // How long shut-down waits for in-flight requests.
  std::chrono::seconds handlerTimeout{600};
  // The body of the adapter's own answers (400, 413, 414, 431, 500, 503), from the API's
  // error model.
  std::function<Response(int status)> errorResponse;
  // Absent: every request gets `maxBodyBytes` in memory and runs with the ordinary ones.
  Admit admit;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; returns at once. The error names the address on failure.
  errs::Error Start(const std::string& host, std::uint16_t port);
  // The port actually bound (useful with port 0).
  std::uint16_t Port() const;
  // Blocks until Shutdown has completed.
  void Wait();
  // Stops accepting, lets in-flight requests finish, closes idle connections. Idempotent,
  // callable from any thread; every caller returns once the server is down.
  void Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The network a client address belongs to, for the bounds kept per client: its /24 for IPv4
// (IPv4-mapped IPv6 included), its /64 for IPv6, as "192.0.2.0/24" or "2001:db8:1:2::/64". Text
// that is no address is returned unchanged.
std::string AddressPrefix(std::string_view ip);

// Raises the soft limit on open descriptors to the hard limit (start-up calls it once).
void RaiseDescriptorLimit();

}  // namespace vyr::api
