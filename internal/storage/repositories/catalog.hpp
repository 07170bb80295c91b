#pragma once
// Repositories of the named records (certificates, ACME accounts, DNS-provider credentials,
// IP groups, the three profile kinds), events and the two single-row settings records.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/domain/certificates.hpp"
#include "internal/core/domain/publishing.hpp"
#include "internal/core/domain/topology.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::repositories {

namespace domain = core::domain;
using storage::ErrNotFound;

// The operations every named record kind has.
template <typename T>
class NamedRepository {
 public:
  virtual ~NamedRepository() = default;
  virtual errs::Result<std::vector<T>> FindAll() = 0;
  virtual errs::Result<T> FindByID(std::uint64_t id) = 0;
  virtual errs::Error Create(T& rec) = 0;
  // Writes every column of the stored row; a row that is gone gives ErrNotFound.
  virtual errs::Error Update(T& rec) = 0;
  virtual errs::Error Delete(std::uint64_t id) = 0;
  // True when a row other than `id` has exactly `name`.
  virtual errs::Result<bool> ExistsByName(std::string_view name, std::uint64_t id) = 0;
};

// Ordered by name, each with its ACME account and DNS-provider credential.
class CertificateRepository : public NamedRepository<domain::Certificate> {
 public:
  virtual errs::Result<std::int64_t> CountHosts(std::uint64_t id) = 0;
};

class ACMEAccountRepository : public NamedRepository<domain::ACMEAccount> {
 public:
  virtual errs::Result<std::int64_t> CountCertificates(std::uint64_t id) = 0;
};

class DNSProviderCredentialRepository : public NamedRepository<domain::DNSProviderCredential> {
 public:
  virtual errs::Result<std::int64_t> CountCertificates(std::uint64_t id) = 0;
};

class IPGroupRepository : public NamedRepository<domain::IPGroup> {
 public:
  // Hosts that name the group directly or in a path rule, each counted once.
  virtual errs::Result<std::int64_t> CountHosts(std::uint64_t id) = 0;
};

using ProfileRepository = NamedRepository<domain::PerformanceProfile>;
using SecurityProfileRepository = NamedRepository<domain::SecurityProfile>;

// Standard profile first, then by name; Pages decoded on every load.
class ErrorProfileRepository : public NamedRepository<domain::ErrorProfile> {
 public:
  virtual errs::Result<domain::ErrorProfile> FindStandard() = 0;
  virtual errs::Result<std::int64_t> CountHosts(std::uint64_t id) = 0;
};

class EventRepository {
 public:
  virtual ~EventRepository() = default;
  // Newest first; empty type, site 0 and a false flag match all; limit 0 or below: no limit.
  virtual errs::Result<std::vector<domain::Event>> FindAll(std::string_view type, std::uint64_t siteID,
                                                           bool unconfirmedOnly, std::int64_t limit) = 0;
  virtual errs::Result<domain::Event> FindByID(std::uint64_t id) = 0;
  virtual errs::Error Create(domain::Event& event) = 0;
  // No such event: ErrNotFound (confirming twice succeeds).
  virtual errs::Error Confirm(std::uint64_t id) = 0;
  // At most 50 unsent events, oldest first.
  virtual errs::Result<std::vector<domain::Event>> Unalerted() = 0;
  // A missing event is no error.
  virtual errs::Error Alerted(std::uint64_t id) = 0;
  virtual errs::Result<std::map<std::string, std::int64_t>> CountPerType() = 0;
};

// Row 1, created with the defaults on first read (safe when two first reads meet).
template <typename T>
class SettingsRepository {
 public:
  virtual ~SettingsRepository() = default;
  virtual errs::Result<T> Fetch() = 0;
  virtual errs::Error Save(T& settings) = 0;
};
using AlertRepository = SettingsRepository<domain::AlertSettings>;
using BackupRepository = SettingsRepository<domain::BackupSettings>;

std::unique_ptr<CertificateRepository> NewCertificateRepository(Database db);
std::unique_ptr<ACMEAccountRepository> NewACMEAccountRepository(Database db);
std::unique_ptr<DNSProviderCredentialRepository> NewDNSProviderCredentialRepository(Database db);
std::unique_ptr<IPGroupRepository> NewIPGroupRepository(Database db);
std::unique_ptr<ProfileRepository> NewProfileRepository(Database db);
std::unique_ptr<SecurityProfileRepository> NewSecurityProfileRepository(Database db);
std::unique_ptr<ErrorProfileRepository> NewErrorProfileRepository(Database db);
std::unique_ptr<EventRepository> NewEventRepository(Database db);
std::unique_ptr<AlertRepository> NewAlertRepository(Database db);
std::unique_ptr<BackupRepository> NewBackupRepository(Database db);

}  // namespace vyr::storage::repositories
