// Backends with their servers and rules, and frontend binds: configuration changes, each in
// one Data Plane API transaction (a backend removal is one versioned delete).

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/drivers/haproxy/api.hpp"
#include "internal/drivers/haproxy/bodies.hpp"
#include "internal/drivers/haproxy/haproxy.hpp"
#include "internal/drivers/haproxy_paths/quoting.hpp"
#include "internal/drivers/haproxy_paths/rules.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/drivers/records_json.hpp"
#include "internal/json/reader.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/lifecycle/kill_point.hpp"
#include "internal/text/quote.hpp"

namespace vyr::drivers::haproxy {
namespace {

using nlohmann::json;
namespace paths = haproxy_paths;

// Removing a transaction after a failure must not depend on the caller's context, which
// may be what failed: it gets a short deadline of its own.
constexpr auto kDiscardTimeout = std::chrono::seconds(5);

std::string transactionsPath() { return fmt::format("{}/transactions", kBase); }
std::string backendsPath() { return fmt::format("{}/configuration/backends", kBase); }
// The name passes through Seg, so a character with a meaning in URLs stays part of this one path
// segment. The server, rule and versioned delete paths below are built on this result.
std::string backendPath(std::string_view name) { return backendsPath() + "/" + Seg(name); }
std::string bindsPath(std::string_view frontend) {
  return fmt::format("{}/configuration/frontends/{}/binds", kBase, Seg(frontend));
}

using Change = std::function<errs::Error(const http::Query& inTx)>;

// Removes the transaction at `path`, with a short deadline of its own; a 404 means it is gone.
errs::Error discardTransaction(const http::HTTPClient& client, const std::string& path) {
  const auto own = lifecycle::Context::WithTimeout(lifecycle::Context::Background(), kDiscardTimeout);
  auto err = client.request(own, "DELETE", path, nullptr, std::nullopt, nullptr);
  if (http::IsNotFound(err)) return {};
  return err;
}

// `ledger` null: the transaction is noted nowhere.
errs::Error inTransaction(const lifecycle::Context& ctx, const http::HTTPClient& client, TransactionLedger* ledger,
                          const Change& change) {
  // The version read here travels with the open request and ties the transaction to that state of
  // the configuration. At version 1 the request is `POST /transactions?version=1`, and a commit
  // after another writer has moved the version on is refused.
  VYR_ASSIGN_OR_RETURN(auto version, ConfigVersion(ctx, client));
  const http::Query at{{"version", std::to_string(version)}};
  json opened;
  if (auto err = client.request(ctx, "POST", transactionsPath(), &at, std::nullopt, &opened); !err.ok()) {
    return errs::Errorf(err, "open transaction: {}", err.text());
  }
  // The id is needed both to commit and to remove the transaction, so an answer without one ends
  // the call before anything is noted or changed.
  const std::string id = TextOf(opened, "id");
  if (id.empty()) return errs::New("open transaction: the node answered without a transaction id");
  const std::string path = transactionsPath() + "/" + Seg(id);
  // Forgotten once removed; a removal that fails leaves the id noted for the next cycle.
  auto discard = [&] {
    if (discardTransaction(client, path).ok() && ledger) ledger->Closed(id);
  };
  // The id is noted before the first change, so a process that dies from here on leaves a record
  // of what it had open. If noting fails, the still empty transaction is removed and `change` does
  // not run.
  if (ledger) {
    if (auto err = ledger->Opened(id); !err.ok()) {
      (void)discardTransaction(client, path);
      return errs::Errorf(err, "note transaction: {}", err.text());
    }
  }
  lifecycle::KillPoint("dataplane:transaction-opened");

  // `change` has to pass this query on with its writes, since the id in it is what stages them in
  // the transaction. Its error is returned without a prefix, and a failed discard does not replace
  // it.
  if (auto err = change(http::Query{{"transaction_id", id}}); !err.ok()) {
    discard();
    return err;
  }
  // The commit is a PUT on the transaction's own path, without a body. It runs under the caller's
  // context, unlike the discard, so a cancelled caller fails here and the staged changes are
  // dropped.
  if (auto err = client.request(ctx, "PUT", path, nullptr, std::nullopt, nullptr); !err.ok()) {
    // A refused or interrupted commit would otherwise leave the transaction open on the
    // node; the change is written again in the next cycle.
    discard();
    return errs::Errorf(err, "commit transaction: {}", err.text());
  }
  if (ledger) ledger->Closed(id);
  return {};
}

// The same servers in two forms, index by index: `servers` holds the driver's records with the
// operator's names, `raw` the elements with the names the node uses. syncServers compares node
// names, and Backends takes the first raw element for the values kept per server.
struct CurrentServers {
  std::vector<Server> servers;
  json raw = json::array();
};

// The backend's servers as committed; 404 (no such backend) is reported to the caller.
errs::Result<CurrentServers> serversWithProtocol(const lifecycle::Context& ctx, const http::HTTPClient& client,
                                                 std::string_view backend) {
  CurrentServers out;
  VYR_TRY(ForEachListed(ctx, client, backendPath(backend) + "/servers", [&](json&& s) {
    // The record is built before the element is moved into `raw`; after the move `s` no longer
    // holds its members.
    out.servers.push_back(ServerFromBody(s));
    out.raw.push_back(std::move(s));
    return errs::Error();
  }));
  return out;
}

// Brings the backend's servers to the desired set by name. With web1 and web2 committed and web1
// and web3 desired, it sends PUT web1, POST web3, DELETE web2. A server that is already there is
// written again without comparing its content.
errs::Error syncServers(const lifecycle::Context& ctx, const http::HTTPClient& client, const http::Query& inTx,
                        const Backend& b) {
  auto current = serversWithProtocol(ctx, client, b.Name);
  // The read carries no transaction id and sees the committed state, so a backend just staged in
  // this transaction answers 404. That counts as having no servers, and each desired one is then
  // created; other errors stop the change.
  if (!current && !http::IsNotFound(current.error())) return current.error();
  std::set<std::string> present;
  if (current) {
    for (const auto& s : current->raw) present.insert(TextOf(s, "name"));
  }
  std::set<std::string> desired;
  for (const auto& s : b.Server) {
    // Both sets hold names in the node's form. Comparing the operator's spelling with the node's
    // would take a server whose name had to be rewritten for a different one, and delete it after
    // writing it.
    const std::string name = paths::ServerName(s.Name);
    desired.insert(name);
    const std::string body = ServerBody(b, s);
    if (present.count(name) != 0) {
      VYR_TRY(client.request(ctx, "PUT", backendPath(b.Name) + "/servers/" + Seg(name), &inTx, body, nullptr));
    } else {
      VYR_TRY(client.request(ctx, "POST", backendPath(b.Name) + "/servers", &inTx, body, nullptr));
    }
  }
  if (current) {
    for (const auto& s : current->raw) {
      const std::string name = TextOf(s, "name");
      if (desired.count(name) != 0) continue;
      VYR_TRY(client.request(ctx, "DELETE", backendPath(b.Name) + "/servers/" + Seg(name), &inTx, std::nullopt,
                             nullptr));
    }
  }
  return {};
}

// Each PUT replaces a whole rule list, so a header dropped from the record disappears without a
// delete of its own, and a backend without rules sends `[]`. The backend must already be staged or
// committed, which is why ApplyBackend writes its body first.
errs::Error syncHeaders(const lifecycle::Context& ctx, const http::HTTPClient& client, const http::Query& inTx,
                        const Backend& b) {
  VYR_TRY(client.request(ctx, "PUT", backendPath(b.Name) + "/http_request_rules", &inTx,
                         paths::EncodeRuleList(paths::RequestRules(b)), nullptr));
  return client.request(ctx, "PUT", backendPath(b.Name) + "/http_response_rules", &inTx,
                        paths::EncodeRuleList(paths::ResponseRules(b)), nullptr);
}

// Tells a missing backend from a failed read: 404 is false, while another error is passed on.
// ApplyBackend chooses between PUT and POST by this answer.
errs::Result<bool> backendExists(const lifecycle::Context& ctx, const http::HTTPClient& client, std::string_view name) {
  auto err = client.request(ctx, "GET", backendPath(name), nullptr, std::nullopt, nullptr);
  if (err.ok()) return true;
  if (http::IsNotFound(err)) return false;
  return err;
}

// Collects the operator's header rules, those of requests first and those of responses after them,
// each list in the node's order. A list that answers 404 adds nothing, and the walk goes on to the
// next one.
errs::Result<std::vector<HeaderRule>> readHeaders(const lifecycle::Context& ctx, const http::HTTPClient& client,
                                                  std::string_view backend) {
  std::vector<HeaderRule> out;
  for (const auto& rules : {std::pair{"http_request_rules", "request"}, std::pair{"http_response_rules", "response"}}) {
    // A plain name, not a binding: clang before 16 cannot capture a structured binding.
    const char* const direction = rules.second;
    auto err = ForEachListed(ctx, client, backendPath(backend) + "/" + rules.first, [&](json&& r) {
      if (TextOf(r, "type") != "set-header") return errs::Error();
      const std::string name = TextOf(r, "hdr_name");
      const std::string format = TextOf(r, "hdr_format");
      // The check gets name and format as the node holds them, still quoted; the quoting is taken
      // off afterwards, for the rules that are kept.
      if (paths::IsSystemHeader(name, format)) return errs::Error();
      out.push_back({direction, paths::UnquoteWord(name), paths::UnquoteHeaderFormat(format, direction)});
      return errs::Error();
    });
    if (http::IsNotFound(err)) continue;
    if (!err.ok()) return err;
  }
  return out;
}

}  // namespace

std::string Seg(std::string_view name) { return http::EscapePathSegment(name); }

// The answer is a bare JSON number, not an object. Text, fractions, arrays and numbers beyond 64
// bits, such as 9223372036854775808, are refused with an error that names the path.
errs::Result<std::int64_t> ConfigVersion(const lifecycle::Context& ctx, const http::HTTPClient& client) {
  const std::string path = fmt::format("{}/configuration/version", kBase);
  json v;
  VYR_TRY(client.request(ctx, "GET", path, nullptr, std::nullopt, &v));
  auto n = vyr::json::ToInt(v, "value of type int64", INT64_MIN, INT64_MAX);
  if (!n) return http::InvalidJSON(path, n.error());
  return *n;
}

// Lists without a query, so what it reads is the committed configuration and not the changes
// staged in an open transaction.
errs::Error ForEachListed(const lifecycle::Context& ctx, const http::HTTPClient& client, const std::string& path,
                          const http::HTTPClient::ListElement& each) {
  return client.requestList(ctx, path, nullptr, each).error();
}

// Gives an empty string for a value that is not an object, a missing member and a member that is
// not text, so callers can't tell these from an empty text. Using `find` keeps a missing member
// from being an error.
std::string TextOf(const json& obj, std::string_view name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(std::string(name));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Works like TextOf with 0 as the fallback; a fraction such as 7.5 also gives 0, since it is not
// stored as an integer.
std::int64_t IntOf(const json& obj, std::string_view name) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(std::string(name));
  return it != obj.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The comparison is case-sensitive, so `VYR_x` is refused. Callers check before their first
// request, and `suffix` is appended to the message as it is.
errs::Error RequireOwnPrefix(std::string_view what, std::string_view name, std::string_view suffix) {
  if (name.starts_with(kOwnPrefix)) return {};
  return errs::Newf("{} {} lacks the prefix {}{}", what, text::Quote(name), text::Quote(kOwnPrefix), suffix);
}

// Body, header rules and servers are staged in that order in one transaction, because the later
// parts hang below the backend. A failure at the last server therefore leaves the committed
// backend as it was.
errs::Error HAProxy::ApplyBackend(const Context& ctx, const Backend& b) {
  VYR_TRY(RequireOwnPrefix("backend", b.Name, " — VYR only touches its own backends"));
  VYR_ASSIGN_OR_RETURN(auto exists, backendExists(ctx, client_, b.Name));
  return inTransaction(ctx, client_, ledger_, [&](const http::Query& inTx) -> errs::Error {
    const std::string body = BackendBody(b);
    if (exists) {
      VYR_TRY(client_.request(ctx, "PUT", backendPath(b.Name), &inTx, body, nullptr));
    } else {
      VYR_TRY(client_.request(ctx, "POST", backendsPath(), &inTx, body, nullptr));
    }
    VYR_TRY(syncHeaders(ctx, client_, inTx, b));
    return syncServers(ctx, client_, inTx, b);
  });
}

// A single request needs no transaction: the version goes on the DELETE itself and the ledger is
// not involved. A backend that is already gone counts as deleted, so the call can be repeated.
errs::Error HAProxy::DeleteBackend(const Context& ctx, std::string_view name) {
  VYR_TRY(RequireOwnPrefix("backend", name));
  VYR_ASSIGN_OR_RETURN(auto version, ConfigVersion(ctx, client_));
  const http::Query at{{"version", std::to_string(version)}};
  auto err = client_.request(ctx, "DELETE", backendPath(name), &at, std::nullopt, nullptr);
  if (http::IsNotFound(err)) return {};
  return err;
}

errs::Result<std::vector<Backend>> HAProxy::Backends(const Context& ctx) {
  std::vector<Backend> out;
  // The list is read to its end first: the reads of each backend's parts follow it.
  VYR_TRY(ForEachListed(ctx, client_, backendsPath(), [&](json&& body) {
    // The view points into a temporary string, which lives until the end of the condition;
    // starts_with has finished with it by then.
    if (std::string_view(TextOf(body, "name")).starts_with(kOwnPrefix)) out.push_back(BackendFromBody(body));
    return errs::Error();
  }));
  for (Backend& b : out) {
    VYR_ASSIGN_OR_RETURN(auto headers, readHeaders(ctx, client_, b.Name));
    b.Header = std::move(headers);
    VYR_ASSIGN_OR_RETURN(auto servers, serversWithProtocol(ctx, client_, b.Name));
    b.Server = std::move(servers.servers);
    // Protocol, TLS and check values are kept on the servers, so they are filled in after the
    // server read. A backend without servers passes null.
    ApplyFirstServer(b, servers.raw.empty() ? nullptr : &servers.raw[0]);
  }
  return out;
}

// Removes open transactions that a later commit has overtaken. At version 5 one opened at 3 is
// deleted, while one opened at 5 stays, as does a failed one opened at 2, because its status is
// not `in_progress`. The first failed delete ends the sweep.
errs::Error HAProxy::DiscardStaleTransactions(const Context& ctx) {
  std::vector<json> list;
  VYR_TRY(ForEachListed(ctx, client_, transactionsPath(), [&](json&& t) {
    list.push_back(std::move(t));
    return errs::Error();
  }));
  if (list.empty()) return {};
  // The version is read after the list, so it is at least as new as the state in which the listed
  // transactions were seen.
  VYR_ASSIGN_OR_RETURN(auto version, ConfigVersion(ctx, client_));
  for (const auto& t : list) {
    // The API refuses to commit a transaction opened at an older version, so no writer can
    // still use it; one at the current version may be another writer's work in progress.
    if (TextOf(t, "status") != "in_progress" || IntOf(t, "_version") >= version) continue;
    const std::string id = TextOf(t, "id");
    if (id.empty()) continue;
    auto err = client_.request(ctx, "DELETE", transactionsPath() + "/" + Seg(id), nullptr, std::nullopt, nullptr);
    if (!err.ok() && !http::IsNotFound(err)) return err;
  }
  return {};
}

// Removes one transaction by its id, without looking at status or version. The ledger is not told,
// so the caller has to drop the noted id once this succeeds; 404 is success too.
errs::Error HAProxy::DiscardTransaction(const Context& ctx, std::string_view id) {
  auto err = client_.request(ctx, "DELETE", transactionsPath() + "/" + Seg(id), nullptr, std::nullopt, nullptr);
  if (http::IsNotFound(err)) return {};
  return err;
}

// Tries to create the bind and replaces it when the node answers with a conflict, which saves a
// read beforehand. Both requests run in the same transaction, and the result of the PUT takes the
// place of the conflict.
errs::Error HAProxy::ApplyBind(const Context& ctx, std::string_view frontend, const Bind& bind) {
  return inTransaction(ctx, client_, ledger_, [&](const http::Query& inTx) -> errs::Error {
    const std::string body = EncodeJSON(bind);
    auto err = client_.request(ctx, "POST", bindsPath(frontend), &inTx, body, nullptr);
    if (http::IsConflict(err)) {
      err = client_.request(ctx, "PUT", bindsPath(frontend) + "/" + Seg(bind.Name), &inTx, body, nullptr);
    }
    return err;
  });
}

// A 404 is turned into success inside the change, so inTransaction goes on and commits, even
// though the transaction is then empty.
errs::Error HAProxy::DeleteBind(const Context& ctx, std::string_view frontend, std::string_view name) {
  return inTransaction(ctx, client_, ledger_, [&](const http::Query& inTx) -> errs::Error {
    auto err = client_.request(ctx, "DELETE", bindsPath(frontend) + "/" + Seg(name), &inTx, std::nullopt, nullptr);
    if (http::IsNotFound(err)) return {};
    return err;
  });
}

// An element that can't be decoded fails the whole read instead of leaving a gap in the list. A
// frontend the node does not know gives an empty list.
errs::Result<std::vector<Bind>> HAProxy::Binds(const Context& ctx, std::string_view frontend) {
  std::vector<Bind> out;
  auto err = ForEachListed(ctx, client_, bindsPath(frontend), [&](json&& element) {
    Bind b;
    VYR_TRY(ReadJSON(element, b));
    out.push_back(std::move(b));
    return errs::Error();
  });
  if (http::IsNotFound(err)) return std::vector<Bind>();
  if (!err.ok()) return err;
  return out;
}

}  // namespace vyr::drivers::haproxy
