/*
 * Holds the rules the handlers share: how ids, query numbers and JSON bodies are read, how replies
 * are filled in, and how changes are tied to audit entries. Text is checked strictly, and what
 * does not fit becomes a 400 before a service is called. Updates are guarded by
 * RefuseChangedMeanwhile, which reads updated_at from the same body the handler binds and compares
 * it with the stored time.
 */
#include "internal/api/controllers/conventions.hpp"

#include <charconv>

#include "internal/api/apierr/apierr.hpp"
#include "internal/api/controllers/audit_log.hpp"
#include "internal/api/controllers/binding.hpp"
#include "internal/api/middlewares/auth.hpp"
#include "internal/json/limited.hpp"
#include "internal/lifecycle/kill_point.hpp"
#include "internal/text/timefmt.hpp"

namespace vyr::api::controllers {

// Accepts digits only, so signs, blanks and hex are refused, while leading zeros pass: "007" gives
// 7. Values too large for 64 bits fail in from_chars.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, unsigned bits) {
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // With 32 bits, 4294967295 shifts to 0 and passes, while 4294967296 shifts to 1 and is refused.
  // The test for bits < 64 must come first, because shifting a 64-bit value by 64 is undefined.
  if (bits < 64 && v >> bits) return std::nullopt;
  return v;
}

errs::Result<std::uint64_t> ParamID(const Context& c) {
  auto id = ParseUnsigned(c.req.param("id"), 32);
  if (!id) return apierr::New(400, "errors.api.invalid_id");
  return *id;
}

errs::Result<std::optional<std::uint64_t>> QueryNumber(const Context& c, std::string_view name, unsigned bits) {
  auto raw = c.req.queryValue(name);
  // An absent parameter and an empty one, as in "?limit=", both mean no value; only text that is
  // no number is a 400.
  if (!raw || raw->empty()) return std::optional<std::uint64_t>();
  auto v = ParseUnsigned(*raw, bits);
  if (!v) return apierr::New(400, "errors.api.invalid_param", "param", name);
  return std::optional<std::uint64_t>(*v);
}

// Parses the body a second time, apart from BindJSON, so request types need no member for it.
// Absent and null both give no value, and a value that is not a string is a 400.
errs::Result<std::optional<std::string>> LoadedMember(const Context& c, std::string_view name) {
  VYR_ASSIGN_OR_RETURN(auto body, JSONBody(c));
  const json::Value* loaded = body.is_object() ? json::Find(body, name) : nullptr;
  if (loaded == nullptr || loaded->is_null()) return std::optional<std::string>();
  if (!loaded->is_string()) return InvalidBody();
  return std::optional<std::string>(loaded->get<std::string>());
}

errs::Error ChangedMeanwhile() { return apierr::New(409, "errors.api.changed_meanwhile"); }

errs::Result<storage::LoadedVersion> RefuseChangedMeanwhile(const Context& c, const core::domain::RecordDesc& table,
                                                            std::uint64_t id,
                                                            const std::chrono::system_clock::time_point* stored) {
  VYR_ASSIGN_OR_RETURN(auto loaded, LoadedMember(c, "updated_at"));
  // A client that sends no updated_at opts out of the check and gets an empty version.
  if (!loaded) return storage::LoadedVersion();
  auto when = text::ParseRFC3339(*loaded);
  if (!when) return InvalidBody();
  // Any difference refuses the change, not just an older time. A null stored time skips this
  // comparison, yet the version returned below still carries the client's time.
  if (stored && *when != *stored) return ChangedMeanwhile();
  return storage::LoadedUpdatedAt(table, id, *when);
}

errs::Error ReplyJSON(Context& c, int status, std::string body) {
  c.resp.status = status;
  c.resp.set("Content-Type", "application/json");
  c.resp.body = std::move(body);
  return {};
}

errs::Error ReplyNoContent(Context& c) {
  c.resp.status = 204;
  c.resp.body.clear();
  return {};
}

void Record(const Context& c, AuditLog* audit, std::string_view action, std::string_view entity, std::uint64_t entityID,
            std::string beforeJSON, std::string afterJSON) {
  // A null audit log turns recording off without an error.
  if (!audit) return;
  audit->Record(middlewares::CurrentUser(c), action, entity, entityID, std::move(beforeJSON), std::move(afterJSON),
                c.req.remoteIP);
}

core::services::Transaction AuditTransaction(AuditLog& audit, std::string_view action, std::string_view entity) {
  // The step name is copied into the function, for example "audit:committed:delete:certificate",
  // so the views passed in may end first. The audit log is held by reference and must outlive the
  // returned function.
  return [&audit, step = "audit:committed:" + std::string(action) + ":" +
                         std::string(entity)](const std::function<errs::Error()>& change) -> errs::Error {
    // A failed change returns here, so the kill point is reached only after the transaction has
    // succeeded.
    VYR_TRY(audit.InTransaction(change));
    lifecycle::KillPoint(step);
    return {};
  };
}

core::services::DeletionAudit DeletionEntry(const Context& c, AuditLog* audit, std::string_view entity,
                                            std::string beforeJSON) {
  // The after state is empty because a deleted record has none; only the id is filled in.
  return EntryFor<std::uint64_t>(c, audit, "delete", entity, std::move(beforeJSON), [](std::uint64_t id) {
    return EntryState{id, {}};
  });
}

errs::Error InvalidBody() { return apierr::New(400, "errors.api.invalid_body"); }

errs::Result<json::Value> JSONBody(const Context& c) {
  std::string type = c.req.header("Content-Type").value_or("");
  // Parameters are cut off first, so "Application/JSON; charset=utf-8" becomes "application/json".
  // Without a semicolon find gives npos and the whole text stays.
  type = type.substr(0, type.find(';'));
  for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  // "application/problem+json" is accepted, "text/json" is not.
  bool isJSON = type == "application/json" ||
                (type.starts_with("application/") && type.size() > 5 && type.ends_with("+json"));
  if (!isJSON || c.req.body.empty()) return InvalidBody();
  // Every body is an object (or null); at 4 MiB a tree of tiny values would cost ~40x that.
  auto parsed = json::Parse(c.req.body, json::ParseLimits{kMaxBodyValues, json::ParseLimits::Top::ObjectOrNull});
  if (!parsed) return InvalidBody();
  return std::move(parsed).value();
}

errs::Error ReadMember(const json::Value& o, std::string_view name, std::vector<std::string>& out) {
  const json::Value* v = json::Find(o, name);
  if (!v) return {};
  if (!v->is_array()) return InvalidBody();
  // Collected in a local list, so out keeps its old content when a later item is refused. A null
  // item becomes an empty string and keeps its place.
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (item.is_null()) list.emplace_back();
    else if (item.is_string()) list.push_back(item.get<std::string>());
    else return InvalidBody();
  }
  out = std::move(list);
  return {};
}

}  // namespace vyr::api::controllers
