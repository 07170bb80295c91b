/*
 * Puts starts and the stop in one order through a shared mutex, while the shutdowns themselves run
 * outside it.
 */
#include "cmd/app/shutdown_gate.hpp"

namespace vyr::app {

errs::Result<bool> ShutdownGate::Start(api::Server& server, const std::string& host, std::uint16_t port) {
  // Held through server.Start, so that a Stop arriving meanwhile waits and then finds the listener
  // in started_.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  VYR_TRY(server.Start(host, port));
  started_.push_back(&server);
  return true;
}

void ShutdownGate::Stop() {
  std::vector<api::Server*> servers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    stopping_ = true;
    servers = started_;
  }
  for (auto* s : servers) s->Shutdown();
  std::lock_guard lock(mu_);
  stopping_ = false;
  stopped_.notify_all();
}

void ShutdownGate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  stopped_.wait(lock, [&] { return !stopping_; });
  started_.clear();
}

}  // namespace vyr::app
