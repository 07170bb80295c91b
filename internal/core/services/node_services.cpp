/*
 * Runs the stored proxy and DNS nodes: listing, editing, deleting and testing them, plus ACME
 * challenge entries and backend figures on proxies. Input passes through ApplyInput, which keeps
 * user and password only as one sealed text in the node; a driver is then built afresh for an
 * operation by opening that text and calling the matching factory. Creating or updating a proxy
 * node is stored first and then starts the planner, if there is one; DNS nodes have no such step.
 * A connection test saves its outcome even when the node did not answer.
 */
#include "internal/core/services/node_services.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "internal/core/services/hostnames.hpp"
#include "internal/core/services/service_errors.hpp"
#include "internal/drivers/factory.hpp"
#include "internal/i18n/error.hpp"
#include "internal/json/reader.hpp"
#include "internal/json/writer.hpp"
#include "internal/storage/database.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {

namespace repos = storage::repositories;
using lifecycle::Context;

namespace {

// Types ApplyInput accepts for a proxy node. A list at namespace scope keeps its backing array for
// the whole program, so passing it by value is fine.
constexpr std::initializer_list<std::string_view> kProxyTypes = {kTypeHAProxy};
constexpr std::initializer_list<std::string_view> kDNSTypes = {kTypeRouterOS, kTypeAdGuard};

// Reads back what EncodeCredentials writes. The two member names must stay the same on both sides,
// or credentials already stored can no longer be read.
errs::Result<NodeCredentials> DecodeCredentials(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  VYR_TRY(json::ExpectObject(*doc, "NodeCredentials"));
  NodeCredentials c;
  VYR_TRY(json::Read(*doc, "username", c.Username));
  VYR_TRY(json::Read(*doc, "password", c.Password));
  return c;
}

// Can fail in two ways, by a box that does not open the text or by plain text that is not the
// expected object; both reach the caller as an error.
errs::Result<NodeCredentials> OpenCredentials(const crypto::Box& box, std::string_view sealed) {
  auto plain = box.Open(sealed);
  if (!plain) return plain.error();
  return DecodeCredentials(*plain);
}

// Seals before touching the node, so a failure leaves the old credentials in place. The sealed
// text and the shown user name then change together.
errs::Error SealCredentials(const crypto::Box& box, domain::NodeBase& node, const NodeCredentials& credentials) {
  auto sealed = box.Seal(EncodeCredentials(credentials));
  if (!sealed) return sealed.error();
  node.Credentials = std::move(*sealed);
  node.Username = credentials.Username;
  return {};
}

// Fills `Username` for display; credentials that do not open leave it empty.
template <typename N>
void ShowUsername(const crypto::Box& box, N& node) {
  // The error is dropped on purpose of display: List calls this for each node, and one unreadable
  // entry does not fail the whole list.
  auto c = OpenCredentials(box, node.Credentials);
  node.Username = c ? c->Username : std::string();
}

// Goes through unsigned char because isxdigit has no defined result for negative values.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// True when every "%" starts a two-digit escape and no byte is a control character or blank.
bool CleanURLText(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    // For "50%" the sign is at index 2 and 2 + 2 exceeds the size 3, so the test ends before it
    // reads past the text.
    if (c == '%' && (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2]))) return false;
  }
  return true;
}

// Holds the raw pieces: no lowering of case, no default port. SameOrigin and EffectivePort do that
// when they compare.
struct EndpointParts {
  std::string scheme;
  std::string host;
  std::string port;  // digits as written; empty when the URL names none
};

// The scheme, host and port of an absolute URL; nullopt when the text is no URL at all.
std::optional<EndpointParts> ParseEndpoint(std::string_view url) {
  if (!CleanURLText(url)) return std::nullopt;
  EndpointParts parts;
  std::size_t i = 0;
  // Walks over the characters a scheme may hold, and only if the first is a letter. The index then
  // points at the candidate ":".
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                              url[i] == '.'))
      ++i;
  }
  std::string_view rest = url;
  // For an https endpoint the index is 5, the scheme is the text before it, and the rest starts
  // with the two slashes.
  if (i > 0 && i < url.size() && url[i] == ':') {
    parts.scheme = std::string(url.substr(0, i));
    rest = url.substr(i + 1);
  } else if (url.substr(0, url.find_first_of("/?#")).find(':') != std::string_view::npos) {
    // Without a scheme a colon in the first path segment makes the text unreadable.
    return std::nullopt;
  }
  if (!rest.starts_with("//")) return parts;  // no authority, so no host
  const std::string_view afterSlashes = rest.substr(2);
  // Without "/", "?" or "#" the search gives npos and substr takes everything up to the end.
  std::string_view authority = afterSlashes.substr(0, afterSlashes.find_first_of("/?#"));
  // With "user:pw@host:81" only "host:81" goes on, so the colon in the user information cannot be
  // taken for the port's.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  // Brackets are handled apart because an IPv6 address has colons of its own, which the search for
  // the last colon below would split.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
  } else {
    // Without a colon the position is npos, so substr returns the whole authority as host and the
    // port stays empty.
    const auto colon = authority.rfind(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // Digits only; true for an empty port as well, which leaves the choice to EffectivePort.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  parts.port = std::string(port);
  return parts;
}

// The port a client connects to: the one written (leading zeros dropped), else the scheme's.
std::string EffectivePort(const EndpointParts& parts, std::string_view scheme) {
  // Drops zeros from the view, not from the parts: "0080" compares as "80", and a lone "0" stays.
  std::string_view port = parts.port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (!port.empty()) return std::string(port);
  // Expects the scheme in lower case, as SameOrigin passes it; "HTTPS" would get port 80.
  return scheme == "https" ? "443" : "80";
}

// True when both endpoints reach the same scheme, host and port (letter case ignored); the
// path may differ. An endpoint that does not parse matches nothing.
bool SameOrigin(std::string_view a, std::string_view b) {
  // Decides whether a stored password may be used again, so doubt counts as a move: if either side
  // does not parse, the answer is false.
  auto pa = ParseEndpoint(a), pb = ParseEndpoint(b);
  if (!pa || !pb) return false;
  const std::string schemeA = text::ToLower(pa->scheme), schemeB = text::ToLower(pb->scheme);
  return schemeA == schemeB && text::ToLower(pa->host) == text::ToLower(pb->host) &&
         EffectivePort(*pa, schemeA) == EffectivePort(*pb, schemeB);
}

// `endpointMoved`: the stored credentials belong to another scheme, host or port and must not
// follow the node there unless given again.
errs::Error ApplyCredentials(const crypto::Box& box, domain::NodeBase& node, const std::string& user,
                             const std::string& password, bool endpointMoved) {
  // Covers a new node, which has nothing stored, and a moved one, whose stored password is not to
  // be sent to the new peer.
  if (password.empty() && (node.Credentials.empty() || endpointMoved)) {
    return Invalid("errors.node.password_required");
  }
  // A given password replaces the stored pair as a whole, so the user name has to come with it
  // even if it did not change.
  if (!password.empty()) {
    if (user.empty()) return Invalid("errors.node.user_required");
    return SealCredentials(box, node, {user, password});
  }
  // Only reached with stored credentials and an unmoved endpoint. If they do not open, the edit
  // fails, and giving user and password again is the way to replace them.
  auto stored = OpenCredentials(box, node.Credentials);
  if (!stored) return stored.error();
  // Nothing to seal here: the stored text already holds this pair, and only the shown user name is
  // filled in.
  if (user.empty() || user == stored->Username) {
    node.Username = stored->Username;
    return {};
  }
  return SealCredentials(box, node, {user, stored->Password});
}

// Puts the separator before each item once there is output, so two types give "a, b" and a single
// one has no separator.
std::string Join(std::initializer_list<std::string_view> items, std::string_view sep) {
  std::string out;
  for (std::string_view s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The input check both node kinds share; stops at the first fault and changes only `node`.
errs::Error ApplyInput(domain::NodeBase& node, std::initializer_list<std::string_view> types,
                       repos::SiteRepository& sites, const crypto::Box& box, const NodeInput& input) {
  // The trimmed name is both measured and stored, so what was checked is what is kept.
  const std::string name = text::TrimSpace(input.Name);
  const std::size_t length = text::RuneCount(name);
  if (length < 2 || length > 64) return Invalid("errors.common.name_length");
  if (std::find(types.begin(), types.end(), input.Type) == types.end()) {
    // The message carries the refused type and the accepted ones for the operator to choose from.
    return Invalid("errors.node.type_unknown", "type", input.Type, "allowed", Join(types, ", "));
  }
  auto endpoint = ValidateEndpoint(input.EndpointURL);
  if (!endpoint) return endpoint.error();
  // Looked up before the node is changed. A missing site becomes an input error, while a failing
  // store keeps its own error.
  if (auto site = sites.FindByID(input.SiteID); !site) {
    if (errs::Is(site.error(), storage::ErrNotFound())) return Invalid("errors.common.site_unknown");
    return site.error();
  }
  // Compares the old endpoint with the new, so it must precede the assignment below; after it the
  // two would be equal and a move would go unnoticed. A changed path alone is no move.
  const bool endpointMoved = !node.Credentials.empty() && !SameOrigin(node.EndpointURL, *endpoint);
  // The last step that can fail. Once it succeeds the remaining fields are plain assignments, so
  // the node does not end with new credentials and an old endpoint.
  VYR_TRY(ApplyCredentials(box, node, text::TrimSpace(input.Username), input.Password, endpointMoved));
  node.SiteID = input.SiteID;
  node.Name = name;
  node.Type = input.Type;
  node.EndpointURL = std::move(*endpoint);
  node.TLSVerify = input.TLSVerify.value_or(true);
  return {};
}

// A connection test's outcome in the node's shared fields.
void StateAfterProbe(domain::NodeBase& node, std::string_view version, const errs::Error& err, domain::Time now) {
  if (!err.ok()) {
    // Only status and error text change on failure. LastSeen and ServiceVersion keep the values of
    // the last answer.
    node.Status = kStatusUnreachable;
    node.LastError = i18n::Store(err);
    return;
  }
  node.Status = kStatusHealthy;
  node.LastSeen = now;
  // Cleared so that the error of an earlier failed test does not stay beside a healthy status.
  node.LastError.clear();
  node.ServiceVersion = version;
}

}  // namespace

// The result is plain text with the password in it; SealCredentials passes it to the box and
// stores only the sealed form.
std::string EncodeCredentials(const NodeCredentials& credentials) {
  json::Writer w;
  w.beginObject().member("username", credentials.Username).member("password", credentials.Password).endObject();
  return w.take();
}

errs::Result<std::string> ValidateEndpoint(std::string_view endpoint) {
  std::string trimmed = text::TrimSpace(endpoint);
  auto parts = ParseEndpoint(trimmed);
  // A text like "host:80" fails here and not at the scheme check, because "host" is read as the
  // scheme and no host is left.
  if (!parts || parts->host.empty()) return Invalid("errors.node.endpoint_incomplete");
  const std::string scheme = text::ToLower(parts->scheme);
  // Slashes go only after the checks. A path is kept without its trailing ones, so "/api//" ends
  // as "/api", and the scheme stays in the letter case it was typed in.
  if (scheme != "http" && scheme != "https") return Invalid("errors.node.endpoint_scheme");
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

// Takes the user name from the sealed pair, not from the node's Username, which is there for
// display and may be empty. The fields are filled by position.
errs::Result<NodeAccess> CredentialsFor(const crypto::Box& box, const domain::NodeBase& node) {
  auto c = OpenCredentials(box, node.Credentials);
  if (!c) return c.error();
  return NodeAccess{node.EndpointURL, std::move(c->Username), std::move(c->Password), node.TLSVerify};
}

// The factories for real use. The order is proxy, then DNS, as the list is matched by position.
DriverFactories DriverFactories::Standard() { return {drivers::NewProxy, drivers::NewDNS}; }

errs::Result<std::unique_ptr<drivers::ProxyDriver>> ProxyDriverFor(const crypto::Box& box,
                                                                   const domain::ProxyNode& node,
                                                                   const DriverFactories& factories) {
  auto access = CredentialsFor(box, node);
  if (!access) return access.error();
  // The node's type string goes to the factory with the opened credentials. Errors from opening
  // and from the factory both come back through the same Result.
  return factories.proxy(node.Type, access->EndpointURL, access->Username, access->Password, access->TLSVerify);
}

errs::Result<std::unique_ptr<drivers::DNSDriver>> DNSDriverFor(const crypto::Box& box, const domain::DNSNode& node,
                                                               const DriverFactories& factories) {
  auto access = CredentialsFor(box, node);
  if (!access) return access.error();
  return factories.dns(node.Type, access->EndpointURL, access->Username, access->Password, access->TLSVerify);
}

// ---- proxy nodes ----

ProxyNodeService::ProxyNodeService(std::shared_ptr<repos::ProxyNodeRepository> nodes,
                                   std::shared_ptr<repos::SiteRepository> sites,
                                   std::shared_ptr<repos::ManagedObjectRepository> objects,
                                   std::shared_ptr<Planner> planner, crypto::Box box, Clock clock,
                                   DriverFactories factories)
    : nodes_(std::move(nodes)),
      sites_(std::move(sites)),
      objects_(std::move(objects)),
      planner_(std::move(planner)),
      box_(std::move(box)),
      now_(OrSystemClock(std::move(clock))),
      factories_(std::move(factories)) {}

// Only a failing repository makes this fail.
errs::Result<std::vector<domain::ProxyNode>> ProxyNodeService::List() {
  auto nodes = nodes_->FindAll();
  if (!nodes) return nodes.error();
  for (auto& n : *nodes) ShowUsername(box_, n);
  return nodes;
}

errs::Result<domain::ProxyNode> ProxyNodeService::Get(std::uint64_t id) {
  auto node = nodes_->FindByID(id);
  if (node) ShowUsername(box_, *node);
  return node;
}

errs::Error ProxyNodeService::apply(domain::ProxyNode& node, const NodeInput& input) {
  // Writes the shared fields before the addresses are checked. A bad address thus returns with the
  // node half changed, which stays harmless to storage because Create and Update save only after
  // success.
  VYR_TRY(ApplyInput(node, kProxyTypes, *sites_, box_, input));
  const std::string v4 = text::TrimSpace(input.AdvertisedIPv4);
  const std::string v6 = text::TrimSpace(input.AdvertisedIPv6);
  // One address family is enough, and this rule holds for the advertised pair only, not for the
  // public or secondary one.
  if (v4.empty() && v6.empty()) return Invalid("errors.proxy_node.address_required");
  // References, so that one loop can check three pairs and write straight into the node. A const
  // Pair still allows this, since const does not reach through a reference member.
  struct Pair {
    const std::string& inV4;
    const std::string& inV6;
    std::string& outV4;
    std::string& outV6;
  };
  for (const Pair& p : {Pair{input.AdvertisedIPv4, input.AdvertisedIPv6, node.AdvertisedIPv4, node.AdvertisedIPv6},
                        Pair{input.PublicIPv4, input.PublicIPv6, node.PublicIPv4, node.PublicIPv6},
                        Pair{input.AdvertisedIPv4Secondary, input.AdvertisedIPv6Secondary,
                             node.AdvertisedIPv4Secondary, node.AdvertisedIPv6Secondary}}) {
    // Both addresses of a pair are checked before either is stored, though pairs handled earlier
    // in the loop are already written.
    std::string a = text::TrimSpace(p.inV4), b = text::TrimSpace(p.inV6);
    VYR_TRY(ValidateIPv4(a));
    VYR_TRY(ValidateIPv6(b));
    p.outV4 = DottedIPv4(a);
    p.outV6 = std::move(b);
  }
  node.FailoverDisabled = input.FailoverDisabled;
  return {};
}

errs::Result<domain::ProxyNode> ProxyNodeService::Create(const NodeInput& input) {
  domain::ProxyNode node;
  VYR_TRY(apply(node, input));
  // Stays so until a connection test gives the node a real state.
  node.Status = kStatusUnknown;
  // Stored before planning. If the planner then fails, its error is returned although the node
  // exists.
  VYR_TRY(nodes_->Create(node));
  VYR_TRY(TriggerPlanner());
  return node;
}

errs::Result<domain::ProxyNode> ProxyNodeService::Update(std::uint64_t id, const NodeInput& input) {
  // The stored node is loaded first because the input check needs its old endpoint and credentials
  // to decide whether the password may be left out.
  auto node = nodes_->FindByID(id);
  if (!node) return node.error();
  VYR_TRY(apply(*node, input));
  VYR_TRY(nodes_->Update(*node));
  VYR_TRY(TriggerPlanner());
  return node;
}

errs::Error ProxyNodeService::Delete(std::uint64_t id) {
  // The node goes first; if that fails, its managed objects are left alone. The kind is passed
  // with the id because proxy and DNS nodes are kept in separate repositories.
  VYR_TRY(nodes_->Delete(id));
  return objects_->DeleteForNode("proxy", id);
}

errs::Result<NodeTest<domain::ProxyNode>> ProxyNodeService::Test(const Context& ctx, std::uint64_t id) {
  // Get, not the repository, so that the node returned with the result has its user name filled
  // in.
  auto node = Get(id);
  if (!node) return node.error();
  // No driver means no test: the error is returned and nothing is saved. A failed probe, by
  // contrast, is a valid outcome, saved and handed back inside NodeTest.
  auto driver = ProxyDriverFor(box_, *node, factories_);
  if (!driver) return driver.error();
  auto info = (*driver)->Probe(ctx);
  // An empty answer stands in for a failed probe, so the fields below can be read in both cases.
  const drivers::ProxyInfo answer = info ? *info : drivers::ProxyInfo{};
  StateAfterProbe(*node, answer.Version, info.error(), now_());
  node->BaseConfigOK = info.ok() && answer.BaseConfigOK;
  node->BaseConfigHint = answer.Hint;
  // Must follow StateAfterProbe, which has just set healthy. A node that answers with an unfit
  // base configuration ends as degraded but keeps its fresh LastSeen and version.
  if (info.ok() && !answer.BaseConfigOK) node->Status = kStatusDegraded;
  // Only the probe's columns, so an edit saved meanwhile survives the test.
  VYR_TRY(nodes_->SaveStatus(*node));
  return NodeTest<domain::ProxyNode>{std::move(*node), info.error()};
}

// Shared by both challenge calls. The wrapped text tells which step needed the missing proxy, as
// the caller only handed over an id.
errs::Result<std::unique_ptr<drivers::ProxyDriver>> ProxyNodeService::challengeDriver(std::uint64_t nodeID) {
  auto node = nodes_->FindByID(nodeID);
  if (!node) return errs::Errorf(node.error(), "proxy for the http challenge: {}", node.error().text());
  return ProxyDriverFor(box_, *node, factories_);
}

errs::Error ProxyNodeService::PutChallenge(const Context& ctx, std::uint64_t nodeID, std::string_view token,
                                           std::string_view keyAuthorization) {
  auto driver = challengeDriver(nodeID);
  if (!driver) return driver.error();
  // The token is the key and the key authorization the value, which is the pairing an ACME http
  // challenge asks the server to answer with.
  return (*driver)->SetMapEntry(ctx, kACMEMap, token, keyAuthorization);
}

errs::Error ProxyNodeService::DeleteChallenge(const Context& ctx, std::uint64_t nodeID, std::string_view token) {
  auto driver = challengeDriver(nodeID);
  if (!driver) return driver.error();
  // Needs the same map and token as PutChallenge, or the entry stays behind.
  return (*driver)->DeleteMapEntry(ctx, kACMEMap, token);
}

// Asks the nodes one after the other and merges their figures by backend name, one entry per name.
// Nodes that fail are left out, so if all of them fail the result is an empty map and no error.
errs::Result<std::map<std::string, drivers::BackendStat>> ProxyNodeService::Latencies(const Context& ctx) {
  auto nodes = nodes_->FindAll();
  if (!nodes) return nodes.error();
  std::map<std::string, drivers::BackendStat> merged;
  for (const auto& node : *nodes) {
    auto driver = ProxyDriverFor(box_, node, factories_);
    // Unreadable credentials or a failing factory cost only this node's figures.
    if (!driver) continue;
    auto stats = (*driver)->NativeStats(ctx);
    if (!stats) continue;
    for (auto& stat : *stats) {
      auto it = merged.find(stat.Name);
      if (it == merged.end()) {
        // The name is copied into the key before the move empties the stat, because a pair builds
        // its first member first.
        merged.emplace(stat.Name, std::move(stat));
        continue;
      }
      // A node with 5 requests and RTime 10 replaces one with 0 requests and RTime 90. If both
      // served, or neither did, 30 replaces 12; on a tie the earlier node's figures stay.
      const bool newServes = stat.Requests > 0, oldServes = it->second.Requests > 0;
      // A node that served the backend tells more than one that did not; between equals the
      // slower answer is the one worth showing.
      if ((newServes && !oldServes) || (newServes == oldServes && stat.RTime > it->second.RTime)) {
        it->second = std::move(stat);
      }
    }
  }
  return merged;
}

// Hands out the password in plain text, and unlike ShowUsername it reports credentials that do not
// open.
errs::Result<NodeCredentials> ProxyNodeService::Credentials(const domain::ProxyNode& node) {
  return OpenCredentials(box_, node.Credentials);
}

// A service built without a planner is valid; the call then succeeds and does nothing.
errs::Error ProxyNodeService::TriggerPlanner() { return planner_ ? planner_->Plan() : errs::Error(); }

// ---- DNS nodes ----

DNSNodeService::DNSNodeService(std::shared_ptr<repos::DNSNodeRepository> nodes,
                               std::shared_ptr<repos::SiteRepository> sites,
                               std::shared_ptr<repos::ManagedObjectRepository> objects, crypto::Box box, Clock clock,
                               DriverFactories factories)
    : nodes_(std::move(nodes)),
      sites_(std::move(sites)),
      objects_(std::move(objects)),
      box_(std::move(box)),
      now_(OrSystemClock(std::move(clock))),
      factories_(std::move(factories)) {}

errs::Result<std::vector<domain::DNSNode>> DNSNodeService::List() {
  auto nodes = nodes_->FindAll();
  if (!nodes) return nodes.error();
  for (auto& n : *nodes) ShowUsername(box_, n);
  return nodes;
}

// A failed lookup is returned untouched; only a found node gets its user name.
errs::Result<domain::DNSNode> DNSNodeService::Get(std::uint64_t id) {
  auto node = nodes_->FindByID(id);
  if (node) ShowUsername(box_, *node);
  return node;
}

errs::Result<domain::DNSNode> DNSNodeService::Create(const NodeInput& input) {
  domain::DNSNode node;
  // The shared check is all a DNS node needs; the address and failover members of the input are
  // not read.
  VYR_TRY(ApplyInput(node, kDNSTypes, *sites_, box_, input));
  node.Status = kStatusUnknown;
  VYR_TRY(nodes_->Create(node));
  return node;
}

errs::Result<domain::DNSNode> DNSNodeService::Update(std::uint64_t id, const NodeInput& input) {
  // Starting from the stored node keeps what the input does not cover, such as status and the TTL
  // figures from the last test.
  auto node = nodes_->FindByID(id);
  if (!node) return node.error();
  VYR_TRY(ApplyInput(*node, kDNSTypes, *sites_, box_, input));
  VYR_TRY(nodes_->Update(*node));
  return node;
}

errs::Error DNSNodeService::Delete(std::uint64_t id) {
  // Same order as for proxies: once the node is gone, the records of its managed objects are
  // removed under the kind "dns".
  VYR_TRY(nodes_->Delete(id));
  return objects_->DeleteForNode("dns", id);
}

errs::Result<NodeTest<domain::DNSNode>> DNSNodeService::Test(const Context& ctx, std::uint64_t id) {
  auto node = Get(id);
  if (!node) return node.error();
  auto driver = DNSDriverFor(box_, *node, factories_);
  if (!driver) return driver.error();
  auto info = (*driver)->Probe(ctx);
  // The empty version on failure is never stored, since StateAfterProbe returns before it gets to
  // that field.
  StateAfterProbe(*node, info ? info->Version : std::string(), info.error(), now_());
  // After a failed probe the TTL figures from the last success are kept, whereas a proxy test
  // resets its base configuration result.
  if (info) {
    node->TTLPerRecord = info->TTLPerEntry;
    node->ServerTTLSeconds = info->TTLSeconds;
  }
  VYR_TRY(nodes_->SaveStatus(*node));
  // The node is moved out only after it was saved, and the probe's error travels beside it, so a
  // caller has to look there to learn whether the node answered.
  return NodeTest<domain::DNSNode>{std::move(*node), info.error()};
}

}  // namespace vyr::core::services
