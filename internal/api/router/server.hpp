#pragma once
// Serves one Handler over plain HTTP/1.1 on an IPv4 "host:port". The adapter answers a
// body over the limit with 413 itself, turns any exception of a handler into a 500, maps
// HEAD to GET, and on shut-down lets in-flight requests finish.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/api/router/http.hpp"
#include "internal/errs/error.hpp"

namespace vyr::api {

struct ServerOptions {
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
  std::size_t threads = 4;
  // A client must send a whole request within this time, and a kept-alive connection with
  // no request is closed after it, so slow clients cannot hold the server.
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{60};
  std::chrono::seconds handlerTimeout{600};
  // The body of the adapter's own answers (413 and 500), from the API's error model.
  std::function<Response(int status)> errorResponse;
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

}  // namespace vyr::api
