#pragma once
// Readiness and stopping told to the service manager over its notification socket (the
// datagram socket systemd names in NOTIFY_SOCKET for a unit of Type=notify).

#include <string_view>

namespace vyr::app {

// Sends one state line such as "READY=1"; without NOTIFY_SOCKET, or when sending fails,
// nothing happens: the service runs the same with or without a service manager.
void NotifyServiceManager(std::string_view state);

}  // namespace vyr::app
