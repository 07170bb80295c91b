#pragma once
// Orders a stop request against the listeners' start: a listener starts only while no stop was
// asked for, and a stop reaches every listener that did start, whenever the signal arrives.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/router/server.hpp"
#include "internal/errs/result.hpp"

namespace vyr::app {

class ShutdownGate {
 public:
  // Starts `server` on host:port unless a stop came first; false, and nothing started, when one
  // did. A listen failure is returned as it is.
  errs::Result<bool> Start(api::Server& server, const std::string& host, std::uint16_t port);
  // The signal watcher's stop: no listener starts after it, and every started one is shut down
  // gracefully, in the order they started. Only the first call does anything.
  void Stop();
  // The end of Run: waits for a stop under way, then no stop touches the listeners any more.
  void Close();

 private:
  std::mutex mu_;  // guards closed_, stopping_ and started_
  std::condition_variable stopped_;
  bool closed_ = false;    // a stop came (or Run ended): nothing starts any more
  bool stopping_ = false;  // a stop is shutting the listeners down
  std::vector<api::Server*> started_;
};

}  // namespace vyr::app
