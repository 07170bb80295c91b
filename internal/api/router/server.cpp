#include "internal/api/router/server.hpp"

#include "internal/api/router/fair_queue.hpp"
#include "internal/api/router/gzip.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vyr::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

Response plainError(int status) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.body = reasonPhrase(status);
  return r;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Errors of accept() that mean "out of descriptors or buffers for now", not "stop".
bool isResourceShortage(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// Bytes of request bodies held in memory at once, over every connection and per client
// address, so that neither many connections nor one address can take all of it.
class BodyBudget {
 public:
  BodyBudget(std::size_t bytes, std::size_t perAddress) : available_(bytes), perAddress_(perAddress) {}
  // `limit`: the share of `address` when it is not the usual per-address one.
  bool take(const std::string& address, std::size_t n, std::size_t limit = 0) {
    std::lock_guard lock(mu_);
    std::size_t& held = held_[address];
    if (n > available_ || held + n > (limit ? limit : perAddress_)) {
      if (held == 0) held_.erase(address);
      return false;
    }
    available_ -= n;
    held += n;
    return true;
  }
  void give(const std::string& address, std::size_t n) {
    std::lock_guard lock(mu_);
    available_ += n;
    auto it = held_.find(address);
    if (it != held_.end() && (it->second -= std::min(it->second, n)) == 0) held_.erase(it);
  }

 private:
  std::mutex mu_;  // guards available_ and held_
  std::size_t available_;
  std::size_t perAddress_;
  std::map<std::string, std::size_t> held_;
};

// A string body that grows as its bytes arrive: the declared length reserves nothing, so a
// client that declares much and sends little holds little.
struct GrowingStringBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& declared, error_code& ec) {
      if (declared) declared_ = *declared;
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t n = net::buffer_size(buffers);
      const std::size_t old = body_.size();
      // Doubling, but never beyond the declared length: the memory held stays within twice
      // what has arrived and within what the client announced.
      if (old + n > body_.capacity()) {
        std::size_t want = std::max(old + n, 2 * body_.capacity());
        if (declared_) want = std::max<std::size_t>(old + n, std::min<std::uint64_t>(want, *declared_));
        body_.reserve(want);
      }
      body_.resize(old + n);
      ec = {};
      return net::buffer_copy(net::buffer(body_.data() + old, n), buffers);
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::optional<std::uint64_t> declared_;
  };
};

// Node-calling requests each holder has running or waiting.
class HolderCounts {
 public:
  bool take(const std::string& holder, std::size_t limit) {
    if (holder.empty()) return true;
    std::lock_guard lock(mu_);
    std::size_t& n = held_[holder];
    if (n >= limit) return false;
    ++n;
    return true;
  }
  void give(const std::string& holder) {
    if (holder.empty()) return;
    std::lock_guard lock(mu_);
    auto it = held_.find(holder);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }

 private:
  std::mutex mu_;  // guards held_
  std::map<std::string, std::size_t> held_;
};

class Connection;

bool isParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::end_of_stream).category();
  return ec.category() == category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Everything the listener and its connections share.
struct ServerState {
  Handler handler;
  ServerOptions options;

  // State shared by the connections. Declared before the I/O context: the context's
  // destruction may destroy connections, which still reach these.
  std::mutex connMu;  // guards idle, live and maxConnections
  std::condition_variable connCv;
  std::list<std::weak_ptr<Connection>> idle;  // oldest first
  std::size_t live = 0;
  std::size_t maxConnections = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> nodeRequests{0};
  std::atomic<std::size_t> operationRequests{0};
  std::atomic<std::size_t> ordinaryRequests{0};
  std::unique_ptr<FairQueue> passwordQueue;
  HolderCounts holders;
  std::unique_ptr<BodyBudget> budget;
  std::unique_ptr<BodyBudget> anonymousBudget;
  std::string spoolDir;

  std::mutex mu;  // guards running, finished and stopRequested; Start sets port under it
  std::condition_variable finishedCv;
  bool running = false;
  bool finished = false;
  bool stopRequested = false;
  std::uint16_t port = 0;

  net::io_context io;
  std::optional<net::strand<net::io_context::executor_type>> acceptStrand;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> backoff;
  std::chrono::milliseconds backoffDelay{0};
  std::unique_ptr<net::thread_pool> handlerPool;
  std::unique_ptr<net::thread_pool> nodePool;
  std::unique_ptr<net::thread_pool> operationPool;
  std::unique_ptr<net::thread_pool> passwordPool;
  std::unique_ptr<net::thread_pool> streamPool;
  std::vector<std::thread> threads;

  // Node answers decode into large trees on the node and operation threads; once freed, the
  // allocator keeps their pages. They go back to the system when the last such request is
  // done, and at most once a second while they keep coming.
  std::atomic<std::int64_t> lastTrim{0};
  void returnFreedMemory(bool lastInFlight) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t last = lastTrim.load();
    if (!lastInFlight && now - last < 1000) return;
    if (!lastTrim.compare_exchange_strong(last, now)) return;  // another thread trims
    ::malloc_trim(0);
  }

  Response errorResponse(int status) {
    if (options.errorResponse) {
      try {
        return options.errorResponse(status);
      } catch (...) {
      }
    }
    return plainError(status);
  }

  Response call(Request& req) {
    try {
      return handler(req);
    } catch (...) {
      return errorResponse(500);
    }
  }

  Admission admit(const Request& head, std::optional<std::uint64_t> declared) {
    Admission a;
    if (options.admit) {
      try {
        a = options.admit(head, declared);
      } catch (...) {
        a = Admission{};
      }
    }
    if (a.maxBodyBytes == 0) a.maxBodyBytes = options.maxBodyBytes;
    if (a.anonymous) {
      a.maxBodyBytes = std::min(a.maxBodyBytes, options.anonymousBodyBytes);
      a.bodyToFile = false;
    } else {
      a.knownAs.clear();
    }
    return a;
  }

  void accept();
  void onAccept(const error_code& ec, tcp::socket socket);
  // Makes room for one more connection by closing the oldest idle one; false when none is idle.
  bool closeOldestIdle();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) {
    error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remoteIP_ = remote.address().to_string();
      remotePort_ = remote.port();
    }
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  ~Connection() {
    releaseRequest();
    std::lock_guard lock(srv_.connMu);
    if (listed_) srv_.idle.erase(idleIt_);
    --srv_.live;
    srv_.connCv.notify_all();
  }

  void start() { readHead(); }

  // Closes the connection when it is still waiting for a request (runs on its strand).
  void closeIfIdle() {
    if (!waiting_) return;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Takes the connection off the idle list; the caller holds connMu.
  void unlistLocked() {
    if (listed_) srv_.idle.erase(idleIt_);
    listed_ = false;
  }

  void postCloseIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->closeIfIdle(); });
  }

 private:
  // Waiting for a request counts as idle: the oldest idle connection gives way to a new one
  // when the server is full, and shut-down closes them all.
  bool markIdle() {
    std::lock_guard lock(srv_.connMu);
    if (srv_.stopping) return false;
    srv_.idle.push_back(weak_from_this());
    idleIt_ = std::prev(srv_.idle.end());
    listed_ = true;
    return true;
  }
  void markBusy() {
    std::lock_guard lock(srv_.connMu);
    if (listed_) srv_.idle.erase(idleIt_);
    listed_ = false;
  }

  void readHead() {
    if (!markIdle()) return closeQuietly();
    waiting_ = true;
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(srv_.options.maxHeaderBytes));
    // The limit depends on the route and the caller: checked once the head is known.
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(srv_.options.readTimeout);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = shared_from_this()](const error_code& ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(const error_code& ec) {
    waiting_ = false;
    markBusy();
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return replyError(requestLineTooLong() ? 414 : 431);
      }
      if (isParseError(ec)) return replyError(400);
      return closeQuietly();
    }
    const auto& h = head_->get();
    std::string_view target(h.target().data(), h.target().size());
    if (target.size() > srv_.options.maxTargetBytes) return replyError(414);

    req_ = Request{};
    req_.received = std::chrono::steady_clock::now();
    req_.method = std::string(h.method_string());
    if (req_.method == "HEAD") {
      req_.method = "GET";
      req_.head = true;
    }
    req_.setTarget(target);
    for (const auto& f : h) req_.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    req_.remoteIP = remoteIP_;
    req_.remotePort = remotePort_;
    keepAlive_ = h.keep_alive();
    http10_ = h.version() < 11;

    auto declared = head_->content_length();
    admission_ = srv_.admit(req_, declared ? std::optional<std::uint64_t>(*declared) : std::nullopt);
    if (declared && *declared > admission_.maxBodyBytes) return replyError(413);
    if (!admission_.anonymous) {
      budget_ = srv_.budget.get();
      budgetKey_ = remoteIP_;
      budgetLimit_ = 0;
    } else if (!admission_.knownAs.empty()) {
      budget_ = srv_.budget.get();
      budgetKey_ = "known:" + admission_.knownAs;
      budgetLimit_ = srv_.options.anonymousBodyPerNetwork;
    } else {
      budget_ = srv_.anonymousBudget.get();
      budgetKey_ = AddressPrefix(remoteIP_);
      budgetLimit_ = 0;
    }
    if (head_->is_done()) return dispatch();

    // Who is not signed in has a short time for the whole body.
    if (admission_.anonymous) stream_.expires_after(srv_.options.anonymousBodyTimeout);
    if (admission_.bodyToFile) return startFileBody();
    memBody_.emplace(std::move(*head_));
    head_.reset();
    memBody_->body_limit(admission_.maxBodyBytes);
    continueIfExpected([self = shared_from_this()] { self->readMemBody(); });
  }

  void readMemBody() {
    http::async_read_some(stream_, buffer_, *memBody_,
                          [self = shared_from_this()](const error_code& ec, std::size_t) { self->onMemBody(ec); });
  }

  // The limit was hit before the request line ended (the parser has no target yet).
  bool requestLineTooLong() const { return !head_ || head_->get().target().empty(); }

  // A client that asked to be told before sending its body is told now.
  template <typename Then>
  void continueIfExpected(Then then) {
    auto it = req_.headers.find("Expect");
    if (it == req_.headers.end() || ::strcasecmp(it->second.c_str(), "100-continue") != 0) return then();
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(srv_.options.writeTimeout);
    net::async_write(stream_, net::buffer(kContinue),
                     [self = shared_from_this(), then = std::move(then)](const error_code& ec, std::size_t) {
                       if (ec) return self->closeQuietly();
                       self->stream_.expires_after(self->srv_.options.readTimeout);
                       then();
                     });
  }

  // The budget is charged for the bytes received so far, as they arrive (the memory they
  // take is at most twice that, see GrowingStringBody).
  void onMemBody(const error_code& ec) {
    if (ec) return bodyFailed(ec);
    const std::size_t held = memBody_->get().body().size();
    if (held > leased_) {
      if (!budget_->take(budgetKey_, held - leased_, budgetLimit_)) return replyError(503);
      leased_ = held;
    }
    if (!memBody_->is_done()) return readMemBody();
    req_.body = std::move(memBody_->get().body());
    memBody_.reset();
    dispatch();
  }

  void startFileBody() {
    std::string tmpl = srv_.spoolDir + "/vyr-body-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return replyError(500);
    ::close(fd);
    req_.bodyFile = tmpl;
    fileBody_.emplace(std::move(*head_));
    head_.reset();
    fileBody_->body_limit(admission_.maxBodyBytes);
    error_code ec;
    fileBody_->get().body().open(req_.bodyFile.c_str(), beast::file_mode::write, ec);
    if (ec) return replyError(500);
    continueIfExpected([self = shared_from_this()] { self->readFileBody(); });
  }

  void readFileBody() {
    stream_.expires_after(srv_.options.readTimeout);
    http::async_read_some(stream_, buffer_, *fileBody_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      if (ec) return self->bodyFailed(ec);
      if (!self->fileBody_->is_done()) return self->readFileBody();
      self->fileBody_->get().body().close();
      self->fileBody_.reset();
      self->dispatch();
    });
  }

  void bodyFailed(const error_code& ec) {
    if (ec == http::error::body_limit) return replyError(413);
    if (isParseError(ec)) return replyError(400);
    closeQuietly();
  }

  void dispatch() {
    if (srv_.stopping) keepAlive_ = false;
    if (admission_.hashesPasswords) return queuePasswordWork();
    if (admission_.immediate) {
      resp_ = srv_.call(req_);
      return write();
    }
    if (!admission_.waitsOnNodes) {
      // Their memory is small and comes and goes: nothing to give back to the system.
      srv_.ordinaryRequests.fetch_add(1);
      return runApart(*srv_.handlerPool, srv_.ordinaryRequests, 0, {}, false);
    }
    // Views and operations have pools and per-holder shares of their own.
    const bool op = admission_.operation;
    std::string holder = admission_.holder.empty() ? std::string() : admission_.holder + (op ? "#operation" : "#view");
    if (!srv_.holders.take(holder, srv_.options.nodeRequestsPerHolder)) return replyTooMany(std::chrono::seconds(1));
    auto& counted = op ? srv_.operationRequests : srv_.nodeRequests;
    const std::size_t workers = op ? srv_.options.operationWorkers : srv_.options.nodeWorkers;
    if (counted.fetch_add(1) >= 2 * workers) {
      counted.fetch_sub(1);
      srv_.holders.give(holder);
      return replyError(503);
    }
    runApart(op ? *srv_.operationPool : *srv_.nodePool, counted, 0, std::move(holder));
  }

  // The body has been read: the connection may stay open for the next request.
  void replyTooMany(std::chrono::seconds retryAfter) {
    resp_ = srv_.errorResponse(429);
    resp_.set("Retry-After", std::to_string(std::max<std::int64_t>(retryAfter.count(), 1)));
    write();
  }

  void queuePasswordWork() {
    PasswordCaller caller;
    if (srv_.options.passwordCaller) {
      try {
        caller = srv_.options.passwordCaller(req_);
      } catch (...) {
        caller = PasswordCaller{};
      }
    }
    caller.known = caller.known && !caller.name.empty();
    // Addresses are cheap to change within a network: the network is the source, unless the
    // caller's browser is known to have signed in as the named user before.
    const std::string source = caller.known ? "known:" + caller.name : AddressPrefix(remoteIP_);
    auto job = [self = shared_from_this(), source, name = caller.name,
                work = net::make_work_guard(srv_.io)](bool nameCounted) {
      self->resp_ = self->srv_.call(self->req_);
      const int status = self->resp_.status;
      // Only a refused sign-in (401) counts against the source; a success forgets its failures.
      self->srv_.passwordQueue->Done(source, nameCounted ? name : std::string(),
                                     status == 401 || (status >= 200 && status < 300), status == 401);
      net::post(self->stream_.get_executor(), [self] { self->write(); });
    };
    auto verdict = srv_.passwordQueue->Push(source, caller.name, caller.known, std::move(job));
    if (!verdict.queued) {
      return replyTooMany(verdict.retryAfter.count() > 0 ? verdict.retryAfter : srv_.options.passwordRetryAfter);
    }
    if (verdict.startWorker) {
      net::post(*srv_.passwordPool, [&srv = srv_] {
        lowerPriority(srv.options.passwordNice);
        while (auto job = srv.passwordQueue->Next()) (*job)();
      });
    }
  }

  // `nice` above 0 lowers the calling pool thread's CPU priority by that much, once.
  static void lowerPriority(int nice) {
    static thread_local bool lowered = false;
    if (nice > 0 && !lowered) {
      // On Linux the nice value belongs to the thread; threads it starts inherit it.
      const auto self = static_cast<id_t>(gettid());
      (void)setpriority(PRIO_PROCESS, self, std::min(getpriority(PRIO_PROCESS, self) + nice, 19));
      lowered = true;
    }
  }

  // Runs the handler on `pool`; `counted` already holds this request and is released when the
  // handler is done. The answer is written back on the connection's own strand.
  // The work guard keeps the serving threads running until the answer is posted back: with
  // nothing else pending (during shut-down) they would otherwise return and leave it unwritten.
  // `nice` above 0 lowers the pool thread's CPU priority by that much before its first handler.
  // `holder` is given back to the per-holder counts when the handler is done. `trim`: freed
  // memory may go back to the system afterwards.
  void runApart(net::thread_pool& pool, std::atomic<std::size_t>& counted, int nice = 0, std::string holder = {},
                bool trim = true) {
    net::post(pool, [self = shared_from_this(), &counted, nice, holder = std::move(holder), trim,
                     work = net::make_work_guard(srv_.io)] {
      lowerPriority(nice);
      self->resp_ = self->srv_.call(self->req_);
      const bool last = counted.fetch_sub(1) == 1;
      self->srv_.holders.give(holder);
      ServerState& srv = self->srv_;
      net::post(self->stream_.get_executor(), [self] { self->write(); });
      if (trim) srv.returnFreedMemory(last);
    });
  }

  void replyError(int status) {
    keepAlive_ = false;
    resp_ = srv_.errorResponse(status);
    write();
  }

  void write() {
    if (srv_.stopping) keepAlive_ = false;
    // A streamed answer goes out as its pieces come, compressed piece by piece.
    if (resp_.stream) return startStream();
    try {
      CompressAnswer(req_, resp_, srv_.options.compressMinBytes);
    } catch (...) {
      // An encoder that cannot start leaves the answer as it is.
    }
    bool noBody = resp_.status == 204 || resp_.status == 304 || (resp_.status >= 100 && resp_.status < 200);
    writeHead(noBody ? HeadBody::None : HeadBody::Length);
    std::array<net::const_buffer, 2> bufs{net::buffer(out_), net::const_buffer()};
    if (!noBody && !req_.head) bufs[1] = net::buffer(resp_.sentBody());
    stream_.expires_after(srv_.options.writeTimeout);
    net::async_write(stream_, bufs,
                     [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
  }

  enum class HeadBody { None, Length, Chunked, UntilClose };

  // The status line and header fields into out_.
  void writeHead(HeadBody body) {
    if (body == HeadBody::UntilClose) keepAlive_ = false;
    out_.clear();
    out_.reserve(256);
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(resp_.status);
    out_ += ' ';
    out_ += reasonPhrase(resp_.status);
    out_ += "\r\n";
    for (const auto& [k, v] : resp_.headers) {
      if (::strcasecmp(k.c_str(), "Content-Length") == 0 || ::strcasecmp(k.c_str(), "Connection") == 0 ||
          ::strcasecmp(k.c_str(), "Transfer-Encoding") == 0) {
        continue;
      }
      out_ += k;
      out_ += ": ";
      out_ += v;
      out_ += "\r\n";
    }
    if (body == HeadBody::Length) {
      out_ += "Content-Length: ";
      out_ += std::to_string(resp_.sentBody().size());
      out_ += "\r\n";
    } else if (body == HeadBody::Chunked) {
      out_ += "Transfer-Encoding: chunked\r\n";
    }
    if (!keepAlive_) out_ += "Connection: close\r\n";
    else if (http10_) out_ += "Connection: keep-alive\r\n";
    out_ += "\r\n";
  }

  // A streamed answer is produced on a stream thread: the next piece is made while the last
  // one is written, and waits for it before it goes: two pieces in memory per stream, however long.
  void startStream() {
    // Chosen before the head is written, so that HEAD and GET carry the same header fields.
    try {
      streamGzip_ = CompressStream(req_, resp_);
    } catch (...) {
      // An encoder that cannot start leaves the answer as it is.
    }
    if (req_.head) {
      streamGzip_.reset();  // no body to compress
      writeHead(HeadBody::Chunked);
      stream_.expires_after(srv_.options.writeTimeout);
      net::async_write(stream_, net::buffer(out_),
                       [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
      return;
    }
    net::post(*srv_.streamPool,
              [self = shared_from_this(), work = net::make_work_guard(srv_.io)] { self->runStream(); });
  }

  // Starts writing `bytes` on the connection's strand (from a stream thread).
  std::future<error_code> startWrite(std::string bytes) {
    struct Pending {
      std::string bytes;
      std::promise<error_code> done;
    };
    auto pending = std::make_shared<Pending>();
    pending->bytes = std::move(bytes);
    auto outcome = pending->done.get_future();
    net::post(stream_.get_executor(), [self = shared_from_this(), pending] {
      self->stream_.expires_after(self->srv_.options.writeTimeout);
      net::async_write(self->stream_, net::buffer(pending->bytes),
                       [pending](const error_code& ec, std::size_t) { pending->done.set_value(ec); });
    });
    return outcome;
  }

  // The outcome of a write begun by startWrite (none begun: no error). The wait is bounded
  // beyond the write's own time-out, so a stream thread is never held by a server that has
  // stopped running its handlers.
  error_code awaitWrite(std::future<error_code>& outcome) {
    if (!outcome.valid()) return {};
    if (outcome.wait_for(srv_.options.writeTimeout + std::chrono::seconds(5)) != std::future_status::ready) {
      return net::error::timed_out;
    }
    return outcome.get();
  }

  void runStream() {
    const bool chunked = !http10_;
    bool started = false;
    error_code failed;
    std::future<error_code> inFlight;
    // Bytes of the body as they go on the wire (compressed already, when they are).
    auto send = [&](std::string_view bytes, bool last) -> bool {
      if (failed) return false;
      if (bytes.empty() && !last) return true;
      std::string frame;
      if (!started) {
        writeHead(chunked ? HeadBody::Chunked : HeadBody::UntilClose);
        frame = out_;
        started = true;
      }
      if (chunked && !bytes.empty()) {
        char size[20];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        frame.append(size, static_cast<std::size_t>(n));
      }
      frame.append(bytes);
      if (chunked && !bytes.empty()) frame += "\r\n";
      if (chunked && last) frame += "0\r\n\r\n";
      failed = awaitWrite(inFlight);
      if (!failed) inFlight = startWrite(std::move(frame));
      return !failed;
    };
    auto write = [&](std::string_view piece) -> bool {
      if (!streamGzip_) return send(piece, false);
      return send(streamGzip_->Add(piece), false);
    };
    bool ok = false;
    try {
      ok = resp_.stream(write);
      // What the producer holds (a listing's place among the few allowed) goes before the
      // client can see the answer end: a client that asks again at once must find it free.
      resp_.stream = nullptr;
      if (ok && !failed) ok = send(streamGzip_ ? streamGzip_->Finish() : std::string(), true);
    } catch (...) {
      resp_.stream = nullptr;
      ok = false;
    }
    if (!failed) failed = awaitWrite(inFlight);
    streamGzip_.reset();
    if (!ok && !started && !failed) {
      net::post(stream_.get_executor(), [self = shared_from_this()] {
        self->resp_ = self->srv_.errorResponse(500);
        self->write();
      });
      return;
    }
    if (!ok) keepAlive_ = false;
    // A failed answer must not look complete: the connection ends without the last chunk.
    const error_code outcome = !ok && !failed ? error_code(net::error::operation_aborted) : failed;
    net::post(stream_.get_executor(), [self = shared_from_this(), outcome] { self->onWritten(outcome); });
  }

  void onWritten(const error_code& ec) {
    auto then = std::move(resp_.afterWritten);
    releaseRequest();
    if (then) then();
    if (ec) return closeQuietly();
    if (!keepAlive_) return lingerAndClose();
    readHead();
  }

  // The request's body memory and temporary file go as soon as its answer is out.
  void releaseRequest() {
    if (leased_) budget_->give(budgetKey_, leased_);
    leased_ = 0;
    memBody_.reset();
    fileBody_.reset();
    if (!req_.bodyFile.empty()) ::unlink(req_.bodyFile.c_str());
    req_ = Request{};
    resp_ = Response{};
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
  }

  // After an answer that ends the connection, read and drop what the client still sends for
  // a moment, so that closing does not reset the answer away before the client has read it.
  void lingerAndClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    drained_ = 0;
    drainBuf_ = std::make_unique<char[]>(kDrainChunk);
    drain();
  }
  void drain() {
    stream_.expires_after(std::chrono::seconds(2));
    auto onRead = [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > 256 * 1024) return self->closeQuietly();
      self->drain();
    };
    stream_.async_read_some(net::buffer(drainBuf_.get(), kDrainChunk), std::move(onRead));
  }

  void closeQuietly() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  ServerState& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<GrowingStringBody>> memBody_;
  std::optional<http::request_parser<http::file_body>> fileBody_;
  Request req_;
  Response resp_;
  Admission admission_;
  std::string out_;
  std::unique_ptr<GzipEncoder> streamGzip_;  // a streamed answer's encoder, when it goes compressed
  std::string remoteIP_;
  std::uint16_t remotePort_ = 0;
  std::size_t leased_ = 0;
  // Where the body's bytes are charged: the budget, whom they count against, and that one's
  // share (0: the budget's own per-address share).
  BodyBudget* budget_ = nullptr;
  std::string budgetKey_;
  std::size_t budgetLimit_ = 0;
  bool keepAlive_ = false;
  bool http10_ = false;
  bool waiting_ = false;
  bool listed_ = false;
  std::list<std::weak_ptr<Connection>>::iterator idleIt_;
  // Only connections on their way out hold one.
  static constexpr std::size_t kDrainChunk = 4096;
  std::unique_ptr<char[]> drainBuf_;
  std::size_t drained_ = 0;
};

// The connection cap when none is configured: the descriptor limit less a reserve for the
// database, temporary files, node calls and the emergency listener.
std::size_t defaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 65536;
  auto soft = static_cast<std::size_t>(rl.rlim_cur);
  std::size_t reserve = std::max<std::size_t>(256, soft / 4);
  if (soft <= reserve + 16) return 16;
  return std::min<std::size_t>(soft - reserve, 65536);
}

void ServerState::accept() {
  acceptor->async_accept(net::make_strand(io),
                         [this](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void ServerState::onAccept(const error_code& ec, tcp::socket socket) {
  if (stopping || !acceptor->is_open()) return;
  if (ec) {
    if (isResourceShortage(ec)) {
      // Out of descriptors: try again shortly, longer each time, instead of giving up.
      backoffDelay = std::clamp(backoffDelay * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      backoff->expires_after(backoffDelay);
      backoff->async_wait([this](const error_code& e) {
        if (!e && !stopping) accept();
      });
      // Idle connections are the first to give their descriptors back.
      closeOldestIdle();
      return;
    }
    return accept();
  }
  backoffDelay = std::chrono::milliseconds(0);
  bool admitted = true;
  {
    std::unique_lock lock(connMu);
    if (live >= maxConnections) {
      lock.unlock();
      admitted = closeOldestIdle();
      lock.lock();
    }
    if (admitted) ++live;
  }
  if (!admitted) {
    error_code ignored;
    socket.close(ignored);
    return accept();
  }
  std::make_shared<Connection>(*this, std::move(socket))->start();
  accept();
}

bool ServerState::closeOldestIdle() {
  std::lock_guard lock(connMu);
  // An expired entry belongs to a connection being destroyed; its destructor removes it.
  for (auto& w : idle) {
    if (auto c = w.lock()) {
      c->unlistLocked();
      c->postCloseIfIdle();
      return true;
    }
  }
  return false;
}

}  // namespace

struct Server::Impl : ServerState {};

std::string AddressPrefix(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    v4.s_addr &= htonl(0xFFFFFF00u);
  } else {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(std::begin(kMapped), std::end(kMapped), v6.s6_addr)) {
      std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
      v4.s_addr &= htonl(0xFFFFFF00u);
    } else {
      std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
      char out[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, &v6, out, sizeof out);
      return std::string(out) + "/64";
    }
  }
  char out[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4, out, sizeof out);
  return std::string(out) + "/24";
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  if (impl_->options.threads == 0) impl_->options.threads = 1;
  if (impl_->options.handlerWorkers == 0) impl_->options.handlerWorkers = 1;
  if (impl_->options.nodeWorkers == 0) impl_->options.nodeWorkers = 1;
  if (impl_->options.operationWorkers == 0) impl_->options.operationWorkers = 1;
  if (impl_->options.passwordWorkers == 0) impl_->options.passwordWorkers = 1;
  if (impl_->options.streamWorkers == 0) impl_->options.streamWorkers = 1;
}

Server::~Server() { Shutdown(); }

errs::Error Server::Start(const std::string& host, std::uint16_t port) {
  std::lock_guard lock(impl_->mu);
  Impl* impl = impl_.get();
  auto fail = [&](const std::string& what) {
    return errs::New("listen tcp " + host + ":" + std::to_string(port) + ": " + lower(what));
  };
  error_code ec;
  auto address = host.empty() ? net::ip::address_v4::any() : net::ip::make_address_v4(host, ec);
  if (ec) {
    tcp::resolver resolver(impl->io);
    auto found = resolver.resolve(tcp::v4(), host, std::to_string(port), ec);
    if (ec || found.empty()) return fail(ec ? ec.message() : "no address");
    address = found.begin()->endpoint().address().to_v4();
  }
  impl->acceptStrand.emplace(net::make_strand(impl->io));
  impl->acceptor.emplace(*impl->acceptStrand);
  tcp::endpoint endpoint(address, port);
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    impl->acceptor.reset();
    return fail(ec.message());
  }
  impl->port = impl->acceptor->local_endpoint(ec).port();
  impl->backoff.emplace(*impl->acceptStrand);
  impl->maxConnections = impl->options.maxConnections ? impl->options.maxConnections : defaultMaxConnections();
  impl->budget = std::make_unique<BodyBudget>(impl->options.bodyMemoryBytes, impl->options.bodyMemoryPerAddress);
  impl->anonymousBudget = std::make_unique<BodyBudget>(impl->options.anonymousBodyMemory,
                                                       impl->options.anonymousBodyPerNetwork);
  {
    const auto& o = impl->options;
    FairQueueLimits limits;
    limits.workers = o.passwordWorkers;
    limits.queue = o.passwordQueue;
    limits.perSource = o.passwordPerSource;
    // Guesses at one name from sources that have failed cannot fill the line either.
    limits.perName = 2 * o.passwordPerSource;
    limits.keptForNew = std::min(o.passwordKeptForNew, o.passwordQueue / 2);
    limits.keptForKnown = std::min(o.passwordKeptForKnown, o.passwordQueue / 4);
    limits.freeFailures = o.passwordFreeFailures;
    limits.maxBackoff = o.passwordMaxBackoff;
    impl->passwordQueue = std::make_unique<FairQueue>(limits);
  }
  impl->spoolDir = impl->options.spoolDir;
  if (impl->spoolDir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    impl->spoolDir = tmp && *tmp ? tmp : "/tmp";
  }
  impl->handlerPool = std::make_unique<net::thread_pool>(impl->options.handlerWorkers);
  impl->nodePool = std::make_unique<net::thread_pool>(impl->options.nodeWorkers);
  impl->operationPool = std::make_unique<net::thread_pool>(impl->options.operationWorkers);
  impl->passwordPool = std::make_unique<net::thread_pool>(impl->options.passwordWorkers);
  impl->streamPool = std::make_unique<net::thread_pool>(impl->options.streamWorkers);
  net::post(*impl->acceptStrand, [impl] { impl->accept(); });
  for (std::size_t i = 0; i < impl->options.threads; ++i) {
    impl->threads.emplace_back([impl] {
      for (;;) {
        try {
          impl->io.run();
          return;
        } catch (...) {
          // A handler's exception must not end a serving thread.
        }
      }
    });
  }
  impl->running = true;
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->finishedCv.wait(lock, [&] { return impl_->finished || !impl_->running; });
}

void Server::Shutdown() {
  Impl* impl = impl_.get();
  std::unique_lock lock(impl->mu);
  if (!impl->running) return;
  if (impl->stopRequested) {
    // Another thread is stopping the server: return only once it is down, so that a caller
    // may destroy the server right after.
    impl->finishedCv.wait(lock, [&] { return impl->finished; });
    return;
  }
  impl->stopRequested = true;
  lock.unlock();

  impl->stopping = true;
  net::post(*impl->acceptStrand, [impl] {
    error_code ec;
    impl->acceptor->close(ec);
    impl->backoff->cancel();
  });
  {
    std::unique_lock connLock(impl->connMu);
    for (auto& w : impl->idle) {
      if (auto c = w.lock()) c->postCloseIfIdle();
    }
    impl->connCv.wait_for(connLock, impl->options.handlerTimeout, [&] { return impl->live == 0; });
  }
  impl->io.stop();
  for (auto& t : impl->threads) t.join();
  impl->threads.clear();
  impl->handlerPool->join();
  impl->nodePool->join();
  impl->operationPool->join();
  impl->passwordPool->join();
  impl->streamPool->join();

  lock.lock();
  impl->finished = true;
  impl->finishedCv.notify_all();
}

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace vyr::api
