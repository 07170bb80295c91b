#pragma once
// The reusable profiles hosts point to: error profiles (the nine error pages; a new one
// copies another or the standard profile; the standard profile stays; changes plan),
// performance profiles (named backend options) and security profiles (WAF, geo blocking,
// security headers, HTTPS forcing). Performance and security profiles never plan.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/domain/publishing.hpp"
#include "internal/core/services/planned.hpp"
#include "internal/core/services/reconciliation_port.hpp"
#include "internal/errs/result.hpp"
#include "internal/storage/repositories/catalog.hpp"
#include "internal/storage/repositories/hosts.hpp"

namespace vyr::core::services {

// The most bytes of one error page, as stored and served.
inline constexpr std::size_t kMaxErrorPageBytes = 15000;

using ErrorPages = std::map<std::string, std::string>;

// All nine pages present and not blank, none larger than kMaxErrorPageBytes; other keys are
// not looked at.
errs::Error ValidPages(const ErrorPages& pages);

class ErrorProfileService {
 public:
  ErrorProfileService(storage::repositories::ErrorProfileRepository& profiles, Planner& planner);

  // The standard profile first, then by name.
  errs::Result<std::vector<domain::ErrorProfile>> List();
  errs::Result<domain::ErrorProfile> Get(std::uint64_t id);
  // Without pages, the pages of `copyFrom` or else of the standard profile.
  errs::Result<Planned<domain::ErrorProfile>> Create(std::string_view name, const ErrorPages& pages,
                                                     std::optional<std::uint64_t> copyFrom);
  errs::Result<Planned<domain::ErrorProfile>> Update(std::uint64_t id, std::string_view name, const ErrorPages& pages);
  errs::Error Delete(std::uint64_t id);

 private:
  errs::Result<std::string> validName(std::string_view name, std::uint64_t id);

  storage::repositories::ErrorProfileRepository& profiles_;
  Planner* planner_;
};

struct ProfileInput {
  std::string Name;
  std::string Description;
  domain::BackendOptions Options;
};

class ProfileService {
 public:
  explicit ProfileService(storage::repositories::ProfileRepository& profiles);

  errs::Result<std::vector<domain::PerformanceProfile>> List();
  errs::Result<domain::PerformanceProfile> Get(std::uint64_t id);
  errs::Result<domain::PerformanceProfile> Create(const ProfileInput& input);
  errs::Result<domain::PerformanceProfile> Update(std::uint64_t id, const ProfileInput& input);
  errs::Error Delete(std::uint64_t id);

 private:
  errs::Error apply(domain::PerformanceProfile& profile, const ProfileInput& input);

  storage::repositories::ProfileRepository& profiles_;
};

// The WAF and geo-blocking modes as hosts and security profiles store them: trimmed and
// lower-cased, "log" or "block" and "allow" or "block", anything else "block".
std::string WAFMode(std::string_view given);
std::string GeoBlockMode(std::string_view given);

struct SecurityProfileInput {
  std::string Name;
  std::string Description;
  bool WAFEnabled = false;
  std::string WAFMode;  // log or block; anything else blocks
  bool WAFSQLi = false;
  bool WAFXSS = false;
  bool WAFLFI = false;
  bool WAFScanners = false;
  bool GeoBlockEnabled = false;
  std::string GeoBlockMode;  // allow or block; anything else blocks
  std::string GeoCountries;
  bool SecurityHeaders = false;
  bool ForceHTTPS = false;
  bool HSTS = false;
};

class SecurityProfileService {
 public:
  // The host repository tells which hosts still use a profile.
  SecurityProfileService(storage::repositories::SecurityProfileRepository& profiles,
                         storage::repositories::ProxyHostRepository& hosts);

  errs::Result<std::vector<domain::SecurityProfile>> List();
  errs::Result<domain::SecurityProfile> Get(std::uint64_t id);
  errs::Result<domain::SecurityProfile> Create(const SecurityProfileInput& input);
  errs::Result<domain::SecurityProfile> Update(std::uint64_t id, const SecurityProfileInput& input);
  // Refused with errors.security_profile.in_use {count} while hosts name the profile.
  errs::Error Delete(std::uint64_t id);

 private:
  errs::Error apply(domain::SecurityProfile& profile, const SecurityProfileInput& input);

  storage::repositories::SecurityProfileRepository& profiles_;
  storage::repositories::ProxyHostRepository& hosts_;
};

}  // namespace vyr::core::services
