/*
 * Checks, stores and deletes the three kinds of profile. Create and Update follow one path: check
 * the name, check or normalise the rest, fill the record, store it, and turn a name clash from the
 * store into the same "name taken" refusal the earlier check gives. VYR_TRY leaves at the first
 * error, so the order of the steps decides which fault a caller sees. Error profiles also plan
 * after a stored change, and a planning failure does not undo what was stored.
 */
#include "internal/core/services/profile_services.hpp"

#include "internal/core/errorpages/errorpages.hpp"
#include "internal/core/services/backend_options.hpp"
#include "internal/core/services/name_rule.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {
namespace {

// Compares after trimming and lower-casing, and falls back instead of refusing: for the WAF mode "
// LOG " gives "log", while "Detect" gives "block".
std::string OneOf(std::string_view given, std::string_view keep, std::string_view otherwise) {
  std::string v = text::ToLower(text::TrimSpace(given));
  return v == keep ? v : std::string(otherwise);
}

// Adapts a repository to the lookup CheckName expects. The callable holds a reference to `repo`
// and must not outlive it.
template <typename Repo>
NameExists ExistsIn(Repo& repo) {
  return [&repo](std::string_view n, std::uint64_t id) { return repo.ExistsByName(n, id); };
}

}  // namespace

std::string WAFMode(std::string_view given) { return OneOf(given, "log", "block"); }
std::string GeoBlockMode(std::string_view given) { return OneOf(given, "allow", "block"); }

// Walks the known cases in their own order and stops at the first fault, so an empty map reports
// the first case. Extra keys in `pages` are never reached and pass unchecked, whatever their size.
errs::Error ValidPages(const ErrorPages& pages) {
  for (const auto& c : errorpages::Cases()) {
    const std::string key(c.key);
    const auto it = pages.find(key);
    if (it == pages.end() || text::TrimSpace(it->second).empty())
      return Invalid("errors.errorprofile.page_missing", "case", key);
    // Measured on the page as it is stored and later served, blanks included.
    if (it->second.size() > kMaxErrorPageBytes) {
      // The limit itself is allowed: 15000 bytes pass, 15001 are refused.
      return Invalid("errors.errorprofile.page_too_large", "case", key, "size", it->second.size(), "max",
                     kMaxErrorPageBytes);
    }
  }
  return {};
}

// Neither object is owned; both must outlive the service.
ErrorProfileService::ErrorProfileService(storage::repositories::ErrorProfileRepository& profiles, Planner& planner)
    : profiles_(profiles), planner_(&planner) {}

// Returns the name to store, which may differ from the argument (" renamed " becomes "renamed").
// `id` is the profile being changed, so that keeping its own name is no clash; a new profile
// passes 0.
errs::Result<std::string> ErrorProfileService::validName(std::string_view name, std::uint64_t id) {
  return CheckName(name, id, ExistsIn(profiles_), "errors.errorprofile.name_taken");
}

errs::Result<std::vector<domain::ErrorProfile>> ErrorProfileService::List() { return profiles_.FindAll(); }

errs::Result<domain::ErrorProfile> ErrorProfileService::Get(std::uint64_t id) { return profiles_.FindByID(id); }

errs::Result<Planned<domain::ErrorProfile>> ErrorProfileService::Create(std::string_view name, const ErrorPages& pages,
                                                                        std::optional<std::uint64_t> copyFrom) {
  // The name is settled before a template is looked up, so a bad name is reported even when
  // `copyFrom` does not exist.
  auto checked = validName(name, 0);
  VYR_TRY(checked);
  ErrorPages chosen = pages;
  // Only a completely empty map asks for a template. A map with a single page counts as given, is
  // not filled up, and is refused below for its missing pages.
  if (chosen.empty()) {
    auto templ = copyFrom ? profiles_.FindByID(*copyFrom) : profiles_.FindStandard();
    VYR_TRY(templ);
    chosen = templ->Pages;
  }
  // Copied pages go through the same check as given ones, so a template with a missing page cannot
  // be copied.
  VYR_TRY(ValidPages(chosen));
  domain::ErrorProfile profile;
  profile.Name = std::move(*checked);
  // A copy of the standard profile is an ordinary one and can be deleted.
  profile.Standard = false;
  profile.SetPages(chosen);
  // The name check and this write are separate steps, so another writer can take the name in
  // between. The clash on the column is then reported like the earlier check would have done.
  VYR_TRY(TakenOnClash(profiles_.Create(profile), "error_profiles.name", "errors.errorprofile.name_taken", "name",
                       profile.Name));
  // Must follow the write so that the plan sees the new profile. Its error travels beside the
  // record instead of failing the call.
  errs::Error plan = planner_->Plan();
  return Planned<domain::ErrorProfile>{std::move(profile), std::move(plan)};
}

// Looks the profile up first, so an unknown ID is reported before any fault in the name or pages.
// Empty pages are refused here, not filled from a template. The Standard flag is left alone, so
// the standard profile can be edited too.
errs::Result<Planned<domain::ErrorProfile>> ErrorProfileService::Update(std::uint64_t id, std::string_view name,
                                                                        const ErrorPages& pages) {
  auto profile = profiles_.FindByID(id);
  VYR_TRY(profile);
  auto checked = validName(name, id);
  VYR_TRY(checked);
  VYR_TRY(ValidPages(pages));
  profile->Name = std::move(*checked);
  profile->SetPages(pages);
  VYR_TRY(TakenOnClash(profiles_.Update(*profile), "error_profiles.name", "errors.errorprofile.name_taken", "name",
                       profile->Name));
  errs::Error plan = planner_->Plan();
  return Planned<domain::ErrorProfile>{std::move(*profile), std::move(plan)};
}

errs::Error ErrorProfileService::Delete(std::uint64_t id) {
  auto profile = profiles_.FindByID(id);
  VYR_TRY(profile);
  // Holds even when no host uses it, because Create falls back to this profile for its pages.
  if (profile->Standard) return Invalid("errors.errorprofile.standard");
  auto count = profiles_.CountHosts(id);
  VYR_TRY(count);
  // Stops here while the count is above zero, so neither the deletion nor the plan runs.
  VYR_TRY(RefuseInUse(*count, "errors.errorprofile.in_use"));
  VYR_TRY(profiles_.Delete(id));
  return planner_->Plan();
}

ProfileService::ProfileService(storage::repositories::ProfileRepository& profiles) : profiles_(profiles) {}

// Both checks come before the first assignment, so a refused input leaves `profile` as it was.
errs::Error ProfileService::apply(domain::PerformanceProfile& profile, const ProfileInput& in) {
  auto name = CheckName(in.Name, profile.ID, ExistsIn(profiles_), "errors.profile.name_taken");
  VYR_TRY(name);
  VYR_TRY(ValidateOptions(in.Options));
  profile.Name = std::move(*name);
  profile.Description = text::TrimSpace(in.Description);
  // Replaces the whole option set at once. Options the input leaves at their defaults overwrite
  // earlier values.
  profile.Options() = in.Options;
  return {};
}

errs::Result<std::vector<domain::PerformanceProfile>> ProfileService::List() { return profiles_.FindAll(); }
errs::Result<domain::PerformanceProfile> ProfileService::Get(std::uint64_t id) { return profiles_.FindByID(id); }

errs::Result<domain::PerformanceProfile> ProfileService::Create(const ProfileInput& input) {
  domain::PerformanceProfile profile;
  VYR_TRY(apply(profile, input));
  VYR_TRY(TakenOnClash(profiles_.Create(profile), "performance_profiles.name", "errors.profile.name_taken", "name",
                       profile.Name));
  return profile;
}

errs::Result<domain::PerformanceProfile> ProfileService::Update(std::uint64_t id, const ProfileInput& input) {
  auto profile = profiles_.FindByID(id);
  VYR_TRY(profile);
  VYR_TRY(apply(*profile, input));
  VYR_TRY(TakenOnClash(profiles_.Update(*profile), "performance_profiles.name", "errors.profile.name_taken", "name",
                       profile->Name));
  return profile;
}

// No use count is taken here, unlike the other two kinds; the repository's answer is passed on as
// it is.
errs::Error ProfileService::Delete(std::uint64_t id) { return profiles_.Delete(id); }

SecurityProfileService::SecurityProfileService(storage::repositories::SecurityProfileRepository& profiles,
                                               storage::repositories::ProxyHostRepository& hosts)
    : profiles_(profiles), hosts_(hosts) {}

// Only the name can be refused. Modes and countries are normalised, and the switches are copied,
// so a switch left out of an update is turned off.
errs::Error SecurityProfileService::apply(domain::SecurityProfile& p, const SecurityProfileInput& in) {
  auto name = CheckName(in.Name, p.ID, ExistsIn(profiles_), "errors.security_profile.name_taken");
  VYR_TRY(name);
  p.Name = std::move(*name);
  p.Description = text::TrimSpace(in.Description);
  p.WAFEnabled = in.WAFEnabled;
  p.WAFMode = WAFMode(in.WAFMode);
  p.WAFSQLi = in.WAFSQLi;
  p.WAFXSS = in.WAFXSS;
  p.WAFLFI = in.WAFLFI;
  p.WAFScanners = in.WAFScanners;
  p.GeoBlockEnabled = in.GeoBlockEnabled;
  p.GeoBlockMode = GeoBlockMode(in.GeoBlockMode);
  // Trims the outer ends only: " de, at " is stored as "DE, AT", with the inner blank kept.
  p.GeoCountries = text::ToUpper(text::TrimSpace(in.GeoCountries));
  p.SecurityHeaders = in.SecurityHeaders;
  p.ForceHTTPS = in.ForceHTTPS;
  p.HSTS = in.HSTS;
  return {};
}

errs::Result<std::vector<domain::SecurityProfile>> SecurityProfileService::List() { return profiles_.FindAll(); }
errs::Result<domain::SecurityProfile> SecurityProfileService::Get(std::uint64_t id) { return profiles_.FindByID(id); }

errs::Result<domain::SecurityProfile> SecurityProfileService::Create(const SecurityProfileInput& input) {
  domain::SecurityProfile profile;
  VYR_TRY(apply(profile, input));
  VYR_TRY(TakenOnClash(profiles_.Create(profile), "security_profiles.name", "errors.security_profile.name_taken",
                       "name", profile.Name));
  return profile;
}

errs::Result<domain::SecurityProfile> SecurityProfileService::Update(std::uint64_t id,
                                                                     const SecurityProfileInput& input) {
  auto profile = profiles_.FindByID(id);
  VYR_TRY(profile);
  VYR_TRY(apply(*profile, input));
  VYR_TRY(TakenOnClash(profiles_.Update(*profile), "security_profiles.name", "errors.security_profile.name_taken",
                       "name", profile->Name));
  return profile;
}

errs::Error SecurityProfileService::Delete(std::uint64_t id) {
  // The hosts' foreign key would refuse it too, but only with the database's words.
  auto all = hosts_.FindAll();
  // If the hosts cannot be read, the deletion stops instead of taking the count as zero.
  VYR_TRY(all);
  std::int64_t count = 0;
  for (const auto& h : *all)
    if (h.SecurityProfileID == id) ++count;
  VYR_TRY(RefuseInUse(count, "errors.security_profile.in_use"));
  return profiles_.Delete(id);
}

}  // namespace vyr::core::services
