/*
 * Validates, stores and lists backend pools. Create and Update both pass their input through
 * apply, which fills a pool record in memory, and then write it inside StoreAudited together with
 * the caller's audit. Errors return at once, so planning is reached only after the store has
 * succeeded. Delete first refuses a pool that hosts still use. List joins the pools with their
 * host counts for the JSON view.
 */
#include "internal/core/services/pool_service.hpp"

#include <algorithm>
#include <set>

#include "internal/core/domain/json.hpp"
#include "internal/core/services/backend_options.hpp"
#include "internal/core/services/hostnames.hpp"
#include "internal/core/services/name_rule.hpp"
#include "internal/core/services/path_rules.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/core/services/view_json.hpp"
#include "internal/json/writer.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {
namespace {

constexpr std::int64_t kDefaultWeight = 100;
constexpr std::int64_t kMaxWeight = 256;
constexpr std::int64_t kMaxMaxConn = 1000000;
constexpr std::int64_t kMaxPort = 65535;

bool ValidBalance(const std::string& b) { return b == "roundrobin" || b == "leastconn" || b == "source"; }

// Checks one member and returns it normalised, with name and address trimmed. The name is checked
// first because the later port, weight and connection errors use it to tell the operator which
// member is meant.
errs::Result<domain::BackendPoolMember> ValidateMember(const MemberInput& in) {
  domain::BackendPoolMember m;
  m.Name = text::TrimSpace(in.Name);
  if (m.Name.empty()) return Invalid("errors.pool.member_name_required");
  m.Address = text::TrimSpace(in.Address);
  if (!IsAddress(m.Address)) return Invalid("errors.common.address_invalid", "address", m.Address);
  if (in.Port < 1 || in.Port > kMaxPort) return Invalid("errors.pool.member_port_range", "name", m.Name);
  m.Port = in.Port;
  // Zero means "not given" and becomes 100, so a member cannot be stored with weight 0; -1 and 257
  // are refused.
  m.Weight = in.Weight == 0 ? kDefaultWeight : in.Weight;
  if (m.Weight < 1 || m.Weight > kMaxWeight) return Invalid("errors.pool.member_weight_range", "name", m.Name);
  // Zero is accepted here and stored as it is, unlike a zero weight.
  if (in.MaxConn < 0 || in.MaxConn > kMaxMaxConn) return Invalid("errors.pool.member_maxconn_range", "name", m.Name);
  m.MaxConnections = in.MaxConn;
  m.Backup = in.Backup;
  m.Maintenance = in.Maintenance;
  return m;
}

}  // namespace

std::string ToJSON(const PoolView& view) {
  return RecordWith(view.Pool, [&](json::Writer& w) { w.member("host_count", view.HostCount); });
}

void WriteJSON(json::Writer& w, const PoolView& view) { w.raw(ToJSON(view)); }

PoolService::PoolService(storage::repositories::BackendPoolRepository& pools, Planner& planner)
    : pools_(pools), planner_(&planner) {}

// Fills `pool` from the input. Fields are assigned from the name onwards while protocol and
// options are still unchecked, so after an error the record may be half changed and must be
// discarded, as Create and Update do by returning.
errs::Error PoolService::apply(domain::BackendPool& pool, const PoolInput& in) {
  auto name = CheckName(
      in.Name, pool.ID, [this](std::string_view n, std::uint64_t id) { return pools_.ExistsByName(n, id); },
      "errors.pool.name_taken");
  VYR_TRY(name);
  const std::string balance = in.Balance.empty() ? "roundrobin" : in.Balance;
  if (!ValidBalance(balance)) return Invalid("errors.pool.balance_invalid", "balance", in.Balance);
  if (in.Members.empty()) return Invalid("errors.pool.members_required");
  std::vector<domain::BackendPoolMember> members;
  std::set<std::string> names;
  for (const auto& given : in.Members) {
    auto member = ValidateMember(given);
    VYR_TRY(member);
    // Names are compared after trimming and with case kept: "web" and " web " clash, "web" and
    // "Web" do not.
    if (!names.insert(member->Name).second) return Invalid("errors.pool.member_duplicate", "name", member->Name);
    members.push_back(std::move(*member));
  }
  // all_of is true for an empty list, so the members_required check above has to come first to
  // give the right error.
  if (std::all_of(members.begin(), members.end(), [](const auto& m) { return m.Backup; }))
    return Invalid("errors.pool.all_backup");
  const std::string uri = text::TrimSpace(in.HealthCheckURI);
  // The check URI is written into the node's configuration; it must arrive there unchanged.
  if (!KeptLiteral(uri)) return Invalid("errors.pool.health_check_uri_chars");
  pool.Name = std::move(*name);
  pool.Description = text::TrimSpace(in.Description);
  pool.Balance = balance;
  pool.HealthCheck = in.HealthCheck;
  pool.HealthCheckURI = uri;
  pool.Members = std::move(members);
  std::string protocol = text::TrimSpace(in.BackendProtocol);
  if (protocol.empty()) protocol = "http";
  if (protocol != "http" && protocol != "https") return Invalid("errors.common.target_protocol");
  pool.BackendProtocol = protocol;
  // An absent value means false on an update too; the pool's earlier setting is not kept.
  pool.BackendTLSVerify = in.BackendTLSVerify.value_or(false);
  VYR_TRY(ValidateOptions(in.Options));
  pool.Options() = in.Options;
  return {};
}

errs::Result<std::vector<PoolView>> PoolService::List() {
  auto all = pools_.FindAll();
  VYR_TRY(all);
  auto counts = pools_.CountHostsPerPool();
  VYR_TRY(counts);
  std::vector<PoolView> out;
  out.reserve(all->size());
  for (auto& pool : *all) {
    // A pool missing from the counts is shown with 0 hosts. The lookup needs pool.ID, so it comes
    // before the pool is moved into the view.
    const auto it = counts->find(pool.ID);
    const std::int64_t n = it == counts->end() ? 0 : it->second;
    out.push_back(PoolView{std::move(pool), n});
  }
  return out;
}

errs::Result<domain::BackendPool> PoolService::Get(std::uint64_t id) { return pools_.FindByID(id); }

errs::Result<Planned<domain::BackendPool>> PoolService::Create(const PoolInput& input,
                                                               const ChangeAudit<domain::BackendPool>& audit) {
  domain::BackendPool pool;
  VYR_TRY(apply(pool, input));
  VYR_ASSIGN_OR_RETURN(auto stored, StoreAudited(audit, [&]() -> errs::Result<domain::BackendPool> {
                         // The name check in apply can pass for two requests at the same time; a
                         // clash on the name column while storing is then reported with the same
                         // name_taken error.
                         VYR_TRY(TakenOnClash(pools_.Create(pool), "backend_pools.name", "errors.pool.name_taken",
                                              "name", pool.Name));
                         return pool;
                       }));
  errs::Error plan = planner_->PlanChanges();
  return Planned<domain::BackendPool>{std::move(stored), std::move(plan)};
}

errs::Result<Planned<domain::BackendPool>> PoolService::Update(std::uint64_t id, const PoolInput& input,
                                                               const ChangeAudit<domain::BackendPool>& audit) {
  auto pool = pools_.FindByID(id);
  VYR_TRY(pool);
  // Applied to the loaded record, so the ID stays and the name check can tell this pool from
  // others.
  VYR_TRY(apply(*pool, input));
  VYR_ASSIGN_OR_RETURN(auto stored, StoreAudited(audit, [&]() -> errs::Result<domain::BackendPool> {
                         VYR_TRY(TakenOnClash(pools_.Update(*pool), "backend_pools.name", "errors.pool.name_taken",
                                              "name", pool->Name));
                         return *pool;
                       }));
  errs::Error plan = planner_->PlanChanges();
  return Planned<domain::BackendPool>{std::move(stored), std::move(plan)};
}

errs::Error PoolService::Delete(std::uint64_t id, const DeletionAudit& audit) {
  // Counted before the deletion, so a pool in use is refused with nothing removed or audited.
  auto count = pools_.CountHosts(id);
  VYR_TRY(count);
  VYR_TRY(RefuseInUse(*count, "errors.pool.in_use"));
  VYR_TRY(StoreAudited(audit, [&]() -> errs::Result<std::uint64_t> {
    VYR_TRY(pools_.Delete(id));
    // The ID is handed back because no pool record is left to return.
    return id;
  }));
  return planner_->PlanChanges();
}

}  // namespace vyr::core::services
