#include "internal/api/router/server.hpp"

#include <restinio/all.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <strings.h>

namespace vyr::api {
namespace {

using traits_t = restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t>;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that keeps malformed escapes as written instead of failing the request.
std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::multimap<std::string, std::string> parseQuery(std::string_view q) {
  std::multimap<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = unescape(part.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : unescape(part.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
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
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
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

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  std::mutex mu;
  std::unique_ptr<restinio::running_server_instance_t<restinio::http_server_t<traits_t>>> running;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
  std::condition_variable finishedCv;
  bool finished = false;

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

  restinio::request_handling_status_t handle(const restinio::request_handle_t& r) {
    Request req;
    Response resp;
    try {
      const auto& h = r->header();
      req.method = std::string(h.method().c_str());
      if (req.method == "HEAD") {
        req.method = "GET";
        req.head = true;
      }
      req.rawPath = std::string(h.path());
      req.path = unescape(h.path(), false);
      req.rawQuery = std::string(h.query());
      req.query = parseQuery(h.query());
      h.for_each_field([&](const restinio::http_header_field_t& f) {
        req.headers.emplace(std::string(f.name()), std::string(f.value()));
      });
      req.remoteIP = r->remote_endpoint().address().to_string();
      req.remotePort = r->remote_endpoint().port();
      if (r->body().size() > options.maxBodyBytes) {
        resp = errorResponse(413);
      } else {
        req.body = r->body();
        resp = call(req);
      }
    } catch (...) {
      resp = errorResponse(500);
    }
    send(r, req.head, resp);
    return restinio::request_accepted();
  }

  static void send(const restinio::request_handle_t& r, bool head, const Response& resp) {
    restinio::http_status_line_t line{restinio::http_status_code_t{static_cast<std::uint16_t>(resp.status)},
                                      reasonPhrase(resp.status)};
    if (head) {
      auto b = r->create_response<restinio::user_controlled_output_t>(line);
      for (const auto& [k, v] : resp.headers) {
        if (::strcasecmp(k.c_str(), "Content-Length") != 0) b.append_header(k, v);
      }
      b.set_content_length(resp.body.size());
      b.done();
      return;
    }
    auto b = r->create_response(line);
    for (const auto& [k, v] : resp.headers) {
      if (::strcasecmp(k.c_str(), "Content-Length") != 0) b.append_header(k, v);
    }
    b.set_body(resp.body);
    b.done();
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
}

Server::~Server() { Shutdown(); }

errs::Error Server::Start(const std::string& host, std::uint16_t port) {
  std::lock_guard lock(impl_->mu);
  Impl* impl = impl_.get();
  auto settings = restinio::server_settings_t<traits_t>{};
  settings.port(port)
      .protocol(restinio::asio_ns::ip::tcp::v4())
      .read_next_http_message_timelimit(impl->options.readTimeout)
      .write_http_response_timelimit(impl->options.writeTimeout)
      .handle_request_timeout(impl->options.handlerTimeout)
      // The library closes the connection without an answer above its own cap; keep it well
      // above ours so that the 413 above is what clients see.
      .max_pipelined_requests(1)
      .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}.max_body_size(
          impl->options.maxBodyBytes * 4 + 1024 * 1024))
      .request_handler([impl](restinio::request_handle_t r) { return impl->handle(r); });
  if (!host.empty()) settings.address(host);
  try {
    impl->running = restinio::run_async<traits_t>(restinio::own_io_context(), std::move(settings),
                                                  impl->options.threads);
  } catch (const std::exception& e) {
    std::string what = e.what();
    for (auto& c : what) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return errs::New("listen tcp " + host + ":" + std::to_string(port) + ": " + what);
  }
  impl->port = port;
  return {};
}

std::uint16_t Server::Port() const { return impl_->port; }

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->finishedCv.wait(lock, [&] { return impl_->finished || !impl_->running; });
}

void Server::Shutdown() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->running) return;
  if (impl_->stopped.exchange(true)) {
    // Another thread is stopping the server: return only once it is down, so that a caller
    // may destroy the server right after.
    impl_->finishedCv.wait(lock, [&] { return impl_->finished; });
    return;
  }
  auto* running = impl_->running.get();
  lock.unlock();
  running->stop();
  running->wait();
  lock.lock();
  impl_->finished = true;
  impl_->finishedCv.notify_all();
}

}  // namespace vyr::api
