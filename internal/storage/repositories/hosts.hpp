#pragma once
// Proxy hosts (always loaded with sites, overrides and security profile, list columns
// mirrored) and backend pools (with members by name). Updates replace overrides, site links
// and members as a whole inside one transaction; a row that is gone gives ErrNotFound.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/publishing.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::repositories {

namespace domain = core::domain;

// When the latest change to a host was stored: a write of any process to a host changes it,
// since a change is stored with the time it was made. (No tool removes hosts outside the
// server, so removals are not looked for.)
struct HostsStamp {
  std::optional<domain::Time> latest;

  bool operator==(const HostsStamp&) const = default;
};

class ProxyHostRepository {
 public:
  virtual ~ProxyHostRepository() = default;
  // Inserts the host, its site links (sites unchanged) and its overrides, in one transaction;
  // HTTP/2 is stored as held, off included.
  virtual errs::Error Create(domain::ProxyHost& host) = 0;
  // As Create, but HTTP/2 is stored as held, off included, instead of the column's default.
  virtual errs::Error CreateAsEntered(domain::ProxyHost& host) = 0;
  // One transaction: every column of the host row, its overrides replaced by `overrides`
  // (new ids, set on the passed records), its site links made exactly `sites`.
  virtual errs::Error Update(domain::ProxyHost& host, const std::vector<domain::Site>& sites,
                             std::vector<domain::ProxyHostOverride>& overrides) = 0;
  // The host with its links and overrides, in one transaction.
  virtual errs::Error Delete(std::uint64_t id) = 0;
  virtual errs::Result<domain::ProxyHost> FindByID(std::uint64_t id) = 0;
  // Ordered by host name.
  virtual errs::Result<std::vector<domain::ProxyHost>> FindAll() = 0;
  // True when another host (id other than `excludeID`) on the same custom port has `name` as
  // host name or alias (exact comparison).
  virtual errs::Result<bool> ExistsByAnyName(std::string_view name, std::int64_t customPort,
                                             std::uint64_t excludeID) = 0;
  // The number of hosts linked to the site (hosts published on all sites hold no link).
  virtual errs::Result<std::int64_t> CountBySite(std::uint64_t siteID) = 0;
  // The stamp of every host but `except`.
  virtual errs::Result<HostsStamp> Stamp(const std::vector<std::uint64_t>& except) = 0;
};

// The tables ProxyHostRepository::FindAll reads: the list changes only with one of them.
std::vector<std::string> ProxyHostListTables();

class BackendPoolRepository {
 public:
  virtual ~BackendPoolRepository() = default;
  // Inserts the pool and its members in one transaction.
  virtual errs::Error Create(domain::BackendPool& pool) = 0;
  // One transaction: old members deleted, the pool row written, `pool.Members` inserted anew.
  virtual errs::Error Update(domain::BackendPool& pool) = 0;
  virtual errs::Error Delete(std::uint64_t id) = 0;
  virtual errs::Result<domain::BackendPool> FindByID(std::uint64_t id) = 0;
  // Ordered by name, members by name.
  virtual errs::Result<std::vector<domain::BackendPool>> FindAll() = 0;
  virtual errs::Result<bool> ExistsByName(std::string_view name, std::uint64_t id) = 0;
  virtual errs::Result<std::int64_t> CountHosts(std::uint64_t poolID) = 0;
  // Pool id to the number of hosts using it; unused pools are absent.
  virtual errs::Result<std::map<std::uint64_t, std::int64_t>> CountHostsPerPool() = 0;
};

std::unique_ptr<ProxyHostRepository> NewProxyHostRepository(Database db);
std::unique_ptr<BackendPoolRepository> NewBackendPoolRepository(Database db);

}  // namespace vyr::storage::repositories
