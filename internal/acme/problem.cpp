/*
 * Turns an error answer of an ACME server into an errs::Error and back into one line of text.
 * ProblemFrom parses the body into a Problem, fills in a fallback detail, passes the details
 * through Sanitised and hands the Problem over to the error. Callers then reach it through
 * AsProblem, or branch on its kind with IsProblem.
 */
#include "internal/acme/problem.hpp"

#include <memory>

#include "internal/drivers/http/answer_text.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/json/reader.hpp"

namespace vyr::acme {
namespace {

// Applies to each detail separately, so text() can grow longer than this when there are several
// subproblems.
constexpr std::size_t kMaxDetail = 300;

// "urn:ietf:params:acme:error:badNonce" gives "badNonce"; a type outside that namespace, such as
// "about:blank", stays whole.
std::string shorten(std::string_view type) {
  if (type.starts_with(kErrorNamespace)) type.remove_prefix(kErrorNamespace.size());
  return std::string(type);
}

// A missing member and one of another JSON type both read as "", so a malformed field cannot make
// the parsing fail.
std::string stringMember(const json::Value& v, std::string_view name) {
  const json::Value* m = json::Find(v, name);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

std::string Problem::shortType() const { return shorten(type); }

std::string Problem::text() const {
  // With detail "stale nonce", type "urn:ietf:params:acme:error:badNonce" and status 400 the
  // result is "stale nonce (badNonce, HTTP 400)".
  std::string out = detail.empty() ? std::string("acme error") : detail;
  out += " (" + (type.empty() ? std::string("no type") : shortType());
  if (status != 0) out += ", HTTP " + std::to_string(status);
  out += ")";
  for (const auto& sub : subproblems) {
    out += "; ";
    if (!sub.identifier.empty()) out += sub.identifier + ": ";
    out += sub.detail + " (" + shorten(sub.type) + ")";
  }
  return out;
}

errs::Error ProblemFrom(long status, std::string_view body) {
  auto p = std::make_shared<Problem>();
  p->status = status;
  auto doc = json::Parse(body);
  // A body that fails this test leaves type and detail empty, which is what selects the fallback
  // detail below; the status is kept either way.
  if (doc.ok() && doc->is_object()) {
    p->type = stringMember(*doc, "type");
    p->detail = stringMember(*doc, "detail");
    if (const json::Value* subs = json::Find(*doc, "subproblems"); subs != nullptr && subs->is_array()) {
      for (const auto& s : *subs) {
        // Entries that are not objects are dropped one by one, so the remaining subproblems still
        // get through.
        if (!s.is_object()) continue;
        Subproblem sub{stringMember(s, "type"), stringMember(s, "detail"), ""};
        // The identifier is itself an object; only its "value" is kept.
        if (const json::Value* id = json::Find(s, "identifier"); id != nullptr)
          sub.identifier = stringMember(*id, "value");
        p->subproblems.push_back(std::move(sub));
      }
    }
  }
  // Whoever chose the directory URL must not read another service's answers through the
  // certificate's last error: no body, and the CA's own texts short and clean.
  if (p->type.empty() && p->detail.empty()) p->detail = "not an ACME problem document";
  // Runs after the fallback is set and before the Problem is moved into the error, the last point
  // at which this function can change it.
  p->detail = drivers::http::Sanitised(p->detail, kMaxDetail);
  for (auto& sub : p->subproblems) sub.detail = drivers::http::Sanitised(sub.detail, kMaxDetail);
  return errs::Error(std::move(p));
}

const Problem* AsProblem(const errs::Error& err) { return errs::As<Problem>(err); }

// Pass the name without its namespace: shortType() has the prefix removed, so "badNonce" matches
// and the full URN does not. An error that holds no Problem gives false.
bool IsProblem(const errs::Error& err, std::string_view shortType) {
  const Problem* p = AsProblem(err);
  return p != nullptr && p->shortType() == shortType;
}

}  // namespace vyr::acme
