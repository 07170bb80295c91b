#pragma once
// A fake MikroTik RouterOS REST API under "/rest": the system resource and the static DNS
// entries (list, read, create by PUT, change by PATCH, delete), behind basic authentication.
// Values travel as texts, as the device sends them; TTLs are kept in seconds and shown as
// RouterOS durations ("1d", "5m", "1h30m"); an entry created without a TTL gets "1d".

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace vyr::fakes {

struct RouterOSEntry {
  std::string id;  // "*1", "*2", ... assigned by the device
  std::string name;
  std::string type = "A";
  std::string address;
  std::string cname;
  std::int64_t ttlSeconds = 86400;
  std::string comment;
  bool disabled = false;
  bool operator==(const RouterOSEntry&) const = default;
};

// The RouterOS text form of a TTL: weeks, days, hours, minutes, seconds, zero parts left out.
std::string RouterOSDuration(std::int64_t seconds);
// The other form a device prints: whole days before a clock ("1d02:03:04", "00:05:00").
std::string RouterOSClockDuration(std::int64_t seconds);

class FakeRouterOS final : public FakePeer {
 public:
  explicit FakeRouterOS(ServerOptions options);
  FakeServer& server() override { return server_; }
  bool start() { return server_.start(); }
  // The REST API's base, the endpoint URL a node is configured with.
  std::string url() const { return server_.url() + "/rest"; }

  // State, read and written under the server's lock.
  std::vector<RouterOSEntry> entries() const;
  // Adds an entry as an operator would; the id is assigned and returned.
  std::string addEntry(RouterOSEntry entry);
  void setVersion(std::string version);
  // Prints TTLs in the clock form from now on.
  void setClockDurations(bool on);
  // Switches an entry off or on, as an operator would on the device.
  void setDisabled(const std::string& id, bool disabled);

 private:
  nlohmann::json dump() const;
  std::string load(const nlohmann::json& j);
  std::string nextId();

  FakeServer server_;
  std::vector<RouterOSEntry> entries_;
  std::uint64_t lastId_ = 0;
  std::string version_ = "7.15.3 (stable)";
  bool clockDurations_ = false;
};

}  // namespace vyr::fakes
