#pragma once
// What the fake Data Plane API holds: the committed configuration and its version, open
// transactions with their staged copies, runtime maps (in memory and in their files),
// certificate and general-file storage, runtime server states and canned statistics. The
// state's JSON form is the stand-alone program's dump and seed format and the input of the
// haproxy.cfg renderer in tests/haproxy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/drivers/haproxy/base_config.hpp"

namespace vyr::fakes::dataplane {

// The fake node carries the base configuration VYR relies on.
using drivers::haproxy::kCertificateDir;
using drivers::haproxy::kFrontend;
using drivers::haproxy::kGeneralFileDir;
using drivers::haproxy::kMapsDir;

// A backend or frontend: its body as written through the API ("name" included), its
// children in order (servers of a backend, binds of a frontend) and, for backends, the two
// HTTP rule lists.
struct Section {
  nlohmann::json body = nlohmann::json::object();
  std::vector<nlohmann::json> children;
  nlohmann::json requestRules = nlohmann::json::array();
  nlohmann::json responseRules = nlohmann::json::array();

  std::string name() const;
  nlohmann::json* child(std::string_view name);
};

struct Configuration {
  std::vector<Section> backends;
  std::vector<Section> frontends;

  Section* backend(std::string_view name);
  Section* frontend(std::string_view name);
  const Section* backend(std::string_view name) const;
  const Section* frontend(std::string_view name) const;
};

struct Transaction {
  std::string id;
  std::int64_t version = 0;           // the configuration version it was opened at
  std::string status = "in_progress";  // "in_progress" or "failed"
  Configuration staged;
};

struct MapEntry {
  std::string key;
  std::string value;
};

struct RuntimeMap {
  std::string id;
  std::string file;                    // full path on the node
  std::vector<MapEntry> entries;       // in the running process
  std::vector<MapEntry> fileEntries;   // in the map file (written by force_sync)

  // The name under which the API addresses the map: the file's last path element.
  std::string name() const;
};

struct StoredFile {
  std::string name;
  std::string content;
};

struct ServerState {
  std::string backend;
  std::string server;
  std::string adminState;
};

struct State {
  std::int64_t version = 1;
  Configuration committed;
  std::vector<Transaction> transactions;
  std::vector<RuntimeMap> maps;
  std::vector<StoredFile> certificates;
  std::vector<StoredFile> generalFiles;
  std::vector<ServerState> serverStates;
  // Canned native statistics (the elements of `stats`); when absent each committed
  // backend reports status "UP" and zero counters.
  std::optional<nlohmann::json> stats;
  std::string apiVersion = "v3.0.0";
  std::string haproxyVersion = "2.6.12-1+deb12u4";
  std::int64_t nextTransaction = 1;

  // A node whose base configuration is in place: its frontend without binds and its maps,
  // all empty.
  static State Initial();

  Transaction* transaction(std::string_view id);
  RuntimeMap* map(std::string_view nameOrId);
  static StoredFile* file(std::vector<StoredFile>& files, std::string_view name);

  nlohmann::json toJSON() const;
  // Replaces nothing on failure; returns an error text or "".
  static std::string FromJSON(const nlohmann::json& j, State& out);
};

}  // namespace vyr::fakes::dataplane
