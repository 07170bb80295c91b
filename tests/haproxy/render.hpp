#pragma once
// Turns the fake Data Plane API's committed state into what a real node would run: the
// shipped base configuration (packaging/haproxy/haproxy.cfg) with VYR's binds and backends
// written the way the API writes them, the map files, certificates (the set-up's fallback
// among them), error pages and pinned CAs, all under one directory. Paths the generated
// objects and the base configuration name on the node (/etc/haproxy/maps, certs, general,
// /run/haproxy) are moved there, and the node's listeners become the options' ones.

#include <string>

#include "tests/fakes/dataplane/state.hpp"

namespace vyr::tests::haproxy {

struct RenderOptions {
  std::string dir;         // existing directory that receives everything
  std::string baseConfig;  // the text of packaging/haproxy/haproxy.cfg
  std::string httpBind = "127.0.0.1:80";
  std::string httpsBind = "127.0.0.1:443";
  std::string standardPorts = "80 443";
  std::string initAddr = "none";
  // Binds without an address listen here instead of on every address.
  std::string bindAddress = "127.0.0.1";
  // Refuse to share a port with another running HAProxy (parallel tests) rather than split
  // its traffic with it.
  bool exclusivePorts = false;
  // When set, one more plain listener of "vyr_in" that takes the client's address from a
  // PROXY protocol header: the way tests send requests from addresses outside loopback.
  std::string proxyProtocolBind;
};

// Writes <dir>/haproxy.cfg, <dir>/maps/, <dir>/certs/, <dir>/general/ and returns the path of
// haproxy.cfg, or "" with `error` set.
std::string Render(const fakes::dataplane::State& state, const RenderOptions& options, std::string& error);

// The backend and bind lines alone, with node paths as they are (for reading).
std::string RenderSections(const fakes::dataplane::Configuration& config, std::string& error);

// `haproxy -c -f <cfg>`: empty when HAProxy accepts the file, else its output.
std::string Check(const std::string& cfgPath);

// The HAProxy executable, or "" when none is installed.
std::string HAProxyPath();

}  // namespace vyr::tests::haproxy
