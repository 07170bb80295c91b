/*
 * Prepares managed objects for operators and passes on their two actions, retry and approve.
 * `List` and `WriteList` look up node and site names in a `SyncNames` index and mask secrets
 * before a payload is shown: a cheap text search decides which payloads are parsed, and only the
 * parsed ones are masked. `List` builds every view in memory, while `WriteList` writes objects
 * straight into JSON pieces as they are read, so both have to produce the same bytes. `Summary`
 * and `HostSites` reduce stored states to counts and to one state per host and site. The service
 * holds only references to its repositories, which must outlive it.
 */
#include "internal/core/services/sync_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <map>

#include "internal/core/services/view_json.hpp"
#include "internal/json/fields.hpp"
#include "internal/text/unicode.hpp"

namespace vyr::core::services {

namespace repos = storage::repositories;

namespace {

constexpr std::string_view kMasked = "***";

// "office:dXNlcjpwYXNz" → "office:***": the group name stays readable, the credential not.
std::string MaskToken(std::string_view token) {
  // The last colon splits the token, so a group name may hold colons itself: "a:b:eA==" becomes
  // "a:b:***". Without a colon nothing shows which part is the name, and the whole token is
  // hidden.
  auto colon = token.rfind(':');
  if (colon == std::string_view::npos) return std::string(kMasked);
  return std::string(token.substr(0, colon + 1)) + std::string(kMasked);
}

// Matches anywhere in the name and in any case, so "Client_Secret" and "x_password" both count.
bool SecretName(std::string_view name) {
  std::string lower = text::ToLower(name);
  for (std::string_view word : {"password", "secret", "private_key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Masks in place; true when anything changed.
bool Mask(nlohmann::ordered_json& v) {
  bool changed = false;
  if (v.is_array()) {
    for (auto& item : v) changed |= Mask(item);
    return changed;
  }
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto& member = it.value();
    if (text::EqualFold(it.key(), "auth_tokens") && member.is_array()) {
      for (auto& token : member) {
        // Entries that are not strings stay as they are.
        if (!token.is_string()) continue;
        token = MaskToken(token.get_ref<const std::string&>());
        changed = true;
      }
    } else if (SecretName(it.key()) && member.is_string()) {
      // An empty value stays empty and does not count as a change, so the reader can still tell
      // that no secret is set.
      if (!member.get_ref<const std::string&>().empty()) {
        member = std::string(kMasked);
        changed = true;
      }
    } else {
      changed |= Mask(member);
    }
  }
  return changed;
}

}  // namespace

std::string MaskPayloadSecrets(std::string_view payload) {
  // With exceptions off, bad JSON yields a discarded value instead of throwing. The ordered type
  // keeps the members in their stored order when the text is written again.
  auto doc = nlohmann::ordered_json::parse(payload, nullptr, /*allow_exceptions=*/false);
  // When nothing was masked the stored text goes back byte for byte, not a new serialisation that
  // could differ in spacing or escapes.
  if (doc.is_discarded() || !Mask(doc)) return std::string(payload);
  // The writer gives the masked payload the same escaping as the stored one.
  json::Writer w;
  w.raw(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return w.take();
}

namespace {

// A case-insensitive (ASCII) search for one lower-case word, skipping ahead Horspool's way:
// every payload of a listing is searched, and most are a kilobyte without any of the words.
class FoldedWord {
  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
  static char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

 public:
  // `lower` must already be lower case, and its characters must outlive this object, which keeps
  // only a view of them.
  explicit FoldedWord(std::string_view lower) : word_(lower) {
    skip_.fill(word_.size());
    // The last letter gets no entry of its own; its distance would be 0 and `In` would never move
    // on. Later letters overwrite earlier ones, leaving the smallest distance: for "secret" s is
    // 5, e is first 4 and then 1, c is 3, r is 2, and t keeps the full 6.
    for (std::size_t i = 0; i + 1 < word_.size(); ++i) {
      skip_[static_cast<unsigned char>(word_[i])] = skip_[static_cast<unsigned char>(Upper(word_[i]))] = word_.size() -
                                                                                                         1 - i;
    }
  }

  bool In(std::string_view text) const {
    const std::size_t m = word_.size();
    // Adding `m` to `at`, instead of subtracting it from the size, keeps a text shorter than the
    // word from wrapping around.
    for (std::size_t at = 0; at + m <= text.size();) {
      std::size_t i = m;
      while (i > 0 && Lower(text[at + i - 1]) == word_[i - 1]) --i;
      if (i == 0) return true;
      // The byte under the window's end sets the step, wherever the mismatch was. Searching
      // "my_secret" for "secret", the first window "my_sec" ends in c, moves on by 3 and lands on
      // the match.
      at += skip_[static_cast<unsigned char>(text[at + m - 1])];
    }
    return false;
  }

 private:
  std::string_view word_;
  std::array<std::size_t, 256> skip_;
};

// Only IP groups carry secrets by design (their basic-auth tokens). Any other payload is
// parsed only when its text could name a secret member, which none of the planned ones does.
bool MayCarrySecrets(std::string_view kind, std::string_view payload) {
  if (kind == "ipgroup") return true;
  if (payload.find('\\') != std::string_view::npos) return true;  // an escaped member name
  // These words must cover every name that `Mask` acts on: a word added to `SecretName` alone
  // would leave payloads unparsed and so unmasked. A hit inside a value costs only a parse, as
  // `Mask` looks at member names.
  static const FoldedWord kWords[] = {FoldedWord("password"), FoldedWord("secret"), FoldedWord("private_key"),
                                      FoldedWord("auth_tokens")};
  for (const auto& word : kWords) {
    if (word.In(payload)) return true;
  }
  return false;
}

std::string ShownPayload(std::string_view kind, std::string_view payload) {
  return MayCarrySecrets(kind, payload) ? MaskPayloadSecrets(payload) : std::string(payload);
}

}  // namespace

std::string ToJSON(const SyncView& view) {
  return RecordWithNames(view.Object, {{"node_name", view.NodeName}, {"site_name", view.SiteName}});
}

void WriteJSON(json::Writer& w, const SyncView& view) { w.raw(ToJSON(view)); }

void WriteJSON(json::Writer& w, const HostSiteState& s) {
  w.beginObject().member("host_id", s.HostID).member("site", s.Site).member("state", s.State).endObject();
}

void SyncNames::Add(std::string_view nodeKind, std::uint64_t nodeID, Names names) {
  // A second entry for the same kind and id replaces the first.
  names_[{std::string(nodeKind), nodeID}] = std::move(names);
}

const SyncNames::Names* SyncNames::Find(std::string_view nodeKind, std::uint64_t nodeID) const {
  // Node kinds are short: the key stays in the string's own buffer.
  auto it = names_.find(std::pair<std::string, std::uint64_t>(nodeKind, nodeID));
  // The pointer leads into the map, so it is valid only while this `SyncNames` lives.
  return it == names_.end() ? nullptr : &it->second;
}

std::string ToJSON(const SyncSummary& s) {
  json::Writer w;
  w.beginObject()
      .member("pending", s.Pending)
      .member("errors", s.Error)
      .member("drift", s.Drift)
      .member("conflicts", s.Conflict)
      .member("synced", s.Synced)
      .endObject();
  return w.take();
}

SyncService::SyncService(repos::ManagedObjectRepository& objects, repos::ProxyNodeRepository& proxies,
                         repos::DNSNodeRepository& dns, repos::SiteRepository& sites)
    : objects_(objects), proxies_(proxies), dns_(dns), sites_(sites) {}

// Proxy and DNS ids may coincide, so the node kind is part of the key. A node whose site is not
// found is still entered, with an empty site name.
errs::Result<SyncNames> SyncService::Names() {
  VYR_ASSIGN_OR_RETURN(auto sites, sites_.FindAll());
  VYR_ASSIGN_OR_RETURN(auto proxies, proxies_.FindAll());
  VYR_ASSIGN_OR_RETURN(auto dns, dns_.FindAll());
  std::map<std::uint64_t, std::string> siteNames;
  for (const auto& s : sites) siteNames.emplace(s.ID, s.Name);
  SyncNames names;
  auto add = [&](std::string_view kind, const domain::NodeBase& n) {
    auto site = siteNames.find(n.SiteID);
    names.Add(kind, n.ID, {n.Name, site == siteNames.end() ? std::string() : site->second});
  };
  for (const auto& n : proxies) add("proxy", n);
  for (const auto& n : dns) add("dns", n);
  return names;
}

namespace {

// Takes the object by value so that `List` can move it in; the payload is masked here, before the
// view leaves.
SyncView ViewOf(domain::ManagedObject o, const SyncNames& names) {
  SyncView v{std::move(o), {}, {}};
  v.Object.Payload = ShownPayload(v.Object.Kind, v.Object.Payload);
  if (const auto* n = names.Find(v.Object.NodeKind, v.Object.NodeID)) {
    v.NodeName = n->node;
    v.SiteName = n->site;
  }
  return v;
}

}  // namespace

errs::Result<std::vector<SyncView>> SyncService::List() {
  VYR_ASSIGN_OR_RETURN(auto objects, objects_.All());
  VYR_ASSIGN_OR_RETURN(auto names, Names());
  std::vector<SyncView> out;
  out.reserve(objects.size());
  for (auto& o : objects) out.push_back(ViewOf(std::move(o), names));
  return out;
}

namespace {

// The members of an object's view but its payload.
const json::Fields& WithoutPayload() {
  // Built once, on a copy, so the shared field list keeps its payload member.
  static const json::Fields fields = [] {
    json::Fields f = domain::ManagedObject::Meta().json;
    std::erase_if(f.list, [](const json::Field& m) { return m.name == "payload"; });
    return f;
  }();
  return fields;
}

// One view as ToJSON writes it, straight into the listing's writer: `shown` is the object
// with its payload as shown, `names` its node's (null: the node is gone); `members` are all
// of the object's or those WithoutPayload.
void WriteShown(json::Writer& w, const json::Fields& members, const domain::ManagedObject& shown,
                const SyncNames::Names* names) {
  static const std::string kNone;
  w.beginObject();
  json::WriteFieldMembers(w, members, &shown);
  w.member("node_name", names ? names->node : kNone).member("site_name", names ? names->site : kNone);
  w.endObject();
}

}  // namespace

errs::Error SyncService::WriteList(const repos::ObjectFilter& filter, const SyncNames& names,
                                   const std::function<bool(std::string_view)>& write, std::size_t pieceBytes,
                                   SyncPage page) {
  // A piece goes out only after the object that takes it past `pieceBytes`, so a quarter more is
  // reserved: 65536 gives 81920.
  const std::size_t room = pieceBytes + pieceBytes / 4;
  json::Writer w;
  w.reserve(room);
  w.beginArray();
  bool gone = false;
  domain::ManagedObject masked;  // the copy of an object whose payload needs masking
  std::size_t skip = page.offset;
  std::size_t left = page.limit.value_or(SIZE_MAX);
  const json::Fields& members = page.payloads ? domain::ManagedObject::Meta().json : WithoutPayload();
  repos::ObjectFilter upTo = filter;
  // Skipped rows are read too, so they count towards the cap: offset 30 with limit 10 asks for 40
  // rows.
  if (page.limit) upTo.Rows = page.offset + *page.limit;
  auto err = objects_.Each(upTo, [&](const domain::ManagedObject& o) {
    if (skip > 0) {
      --skip;
      return true;
    }
    if (left == 0) return false;
    --left;
    const auto* n = names.Find(o.NodeKind, o.NodeID);
    // Only an object that may carry secrets is copied; the others are written straight from the
    // row.
    if (page.payloads && MayCarrySecrets(o.Kind, o.Payload)) {
      masked = o;
      masked.Payload = MaskPayloadSecrets(o.Payload);
      WriteShown(w, members, masked, n);
    } else {
      WriteShown(w, members, o, n);
    }
    // Checked after a whole object, so a piece never ends inside one.
    if (w.str().size() < pieceBytes) return true;
    if (!write(w.str())) {
      gone = true;
      return false;
    }
    // The piece is out: its bytes go, the open list stays, with room for the next piece.
    w.take();
    w.reserve(room);
    return true;
  });
  // Pieces handed out before a read error stay out, and the list then lacks its closing bracket.
  // `gone` is checked separately because a full page also stops the walk.
  VYR_TRY(err);
  if (gone) return errs::New("sync list: the client is gone");
  w.endArray();
  if (!write(w.str())) return errs::New("sync list: the client is gone");
  return {};
}

// A state that matches none of the five is left out of every count.
errs::Result<SyncSummary> SyncService::Summary() {
  VYR_ASSIGN_OR_RETURN(auto counts, objects_.CountPerState());
  SyncSummary s;
  for (const auto& [state, count] : counts) {
    if (state == domain::kStatePending) s.Pending += count;
    else if (state == domain::kStateFailed) s.Error += count;
    else if (state == domain::kStateDrift) s.Drift += count;
    else if (state == domain::kStateConflict) s.Conflict += count;
    else if (state == domain::kStateSynced) s.Synced += count;
  }
  return s;
}

errs::Result<std::vector<HostSiteState>> SyncService::HostSites() {
  VYR_ASSIGN_OR_RETURN(auto worst, objects_.WorstStatePerHostAndNode());
  VYR_ASSIGN_OR_RETURN(auto names, Names());
  // Higher is worse, and the rank is also the index into `kShown`, so the two must change
  // together. An unknown state ranks 0 and shows as "synced".
  auto rank = [](std::string_view state) {
    if (state == domain::kStateFailed || state == domain::kStateDrift || state == domain::kStateConflict) return 2;
    return state == domain::kStatePending ? 1 : 0;
  };
  static constexpr std::string_view kShown[] = {"synced", "pending", "error"};
  // Host ids arrive in order: one host's sites are gathered, then written out.
  std::vector<HostSiteState> out;
  std::map<std::string, int> sites;
  auto flush = [&](std::uint64_t host) {
    for (const auto& [site, r] : sites) out.push_back(HostSiteState{host, site, std::string(kShown[r])});
    sites.clear();
  };
  std::uint64_t host = 0;
  for (const auto& w : worst) {
    // Relies on each host's rows being adjacent; otherwise a host would come out in several
    // groups. The first flush finds no sites and writes nothing.
    if (w.HostID != host) flush(host);
    host = w.HostID;
    const auto* n = names.Find(w.NodeKind, w.NodeID);
    std::string site = n ? (n->site.empty() ? n->node : n->site) : std::string();
    // Nodes of one site share an entry that keeps the worst rank: PENDING (1) and DRIFT (2) in
    // Berlin give 2, "error".
    auto [it, added] = sites.emplace(std::move(site), rank(w.State));
    if (!added) it->second = std::max(it->second, rank(w.State));
  }
  // No later row follows the last host to trigger its flush.
  flush(host);
  return out;
}

errs::Error SyncService::Retry(std::uint64_t id) { return objects_.SetState(id, domain::kStatePending, ""); }

errs::Error SyncService::Approve(std::uint64_t id) { return objects_.Approve(id); }

}  // namespace vyr::core::services
