// A run told which hosts changed (PlanHosts), or one that finds the changed pools, IP groups,
// certificates, sites and new nodes itself (PlanChanges), against the complete run (Plan):
// two databases take the same writes through the repositories, one planned by a long-lived
// planner that hears of every write as the services tell it, the other by a fresh planner
// after every step; their work queues must stay equal row for row, ids included.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/core/reconcile/planner.hpp"
#include "internal/core/reconcile/planner_test_support.hpp"
#include "internal/errs/errs_test_support.hpp"
#include "internal/fsutil/temp_dir_test_support.hpp"

namespace vyr::core::reconcile {
namespace {

using domain::ManagedObject;
using domain::ProxyHost;
using testing::DNSRecord;
using testing::ErrorProfileRecord;
using testing::HostRecord;
using testing::IPGroupRecord;
using testing::PoolRecord;
using testing::ProxyRecord;
using testing::World;

// ---- the work queue as rows ----

using RowKey = std::tuple<std::string, std::uint64_t, std::string, std::string>;

// The key names a row without its database id, so rows of the two databases can be paired even
// when their ids differ. Tuples compare field by field: ("dns", 2, ...) sorts before ("proxy", 1,
// ...) because the node kind decides first.
RowKey KeyOf(const ManagedObject& r) { return {r.NodeKind, r.NodeID, r.Kind, r.Key}; }

// For {"proxy", 1, "route", "m.example"} this gives "proxy/1 route/m.example", the form in which
// failures and operation labels name a row.
std::string Where(const RowKey& k) {
  return fmt::format("{}/{} {}/{}", std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k));
}

// Every column but the id and the time stamps.
std::string Columns(const ManagedObject& r) {
  // Compare tests two rows for equality through this text, so a column left out here is a column
  // the tests do not check. The key columns are missing on purpose: rows compared this way already
  // have the same key.
  return fmt::format("state={} deleting={} attempts={} error='{}' remote='{}' adopted={} source={}/{} payload={}",
                     r.State, r.Deleting, r.Attempts, r.LastError, r.RemoteID, r.Adopted, r.SourceKind, r.SourceID,
                     r.Payload);
}

// Every row ordered by node kind, node id, kind and key.
std::vector<ManagedObject> Table(World& w) {
  auto rows = w.objects->All();
  if (!rows) {
    // An unreadable table counts as empty, but the failure is recorded first. Even if both sides
    // could not be read and therefore look equal, the test has failed by then.
    ADD_FAILURE() << "read managed objects: " << rows.error().text();
    return {};
  }
  // Compare walks two tables side by side and needs both in this order; the order in which the
  // repository returns the rows does not matter.
  std::sort(rows->begin(), rows->end(), [](const auto& x, const auto& y) { return KeyOf(x) < KeyOf(y); });
  return std::move(*rows);
}

// The two lists are kept apart because they point to different causes: `rows` means the runs
// planned different things, `ids` means they planned the same things but inserted them in another
// order.
struct TableDiff {
  std::vector<std::string> rows;  // rows on one side only, or with other columns
  std::vector<std::string> ids;   // rows alike but stored under other ids
};

// `got` from the run under test, `want` from the complete run.
TableDiff Compare(const std::vector<ManagedObject>& got, const std::vector<ManagedObject>& want) {
  // A merge of two sorted lists. With keys A, C in `got` and B, C in `want`: A is smaller than B,
  // so it is reported as only under test; then B is smaller than C, so it is only in the complete
  // run; then C meets C and the columns are compared. Without the sorting in Table, matching rows
  // would be reported as missing on both sides.
  TableDiff d;
  std::size_t i = 0, j = 0;
  while (i < got.size() || j < want.size()) {
    // The end of `want` is tested first so that want[j] is never read past its end. When `want` is
    // used up, the loop condition guarantees that got[i] still exists; the next branch relies on
    // the same argument for want[j].
    if (j == want.size() || (i < got.size() && KeyOf(got[i]) < KeyOf(want[j]))) {
      d.rows.push_back("only in the run under test: " + Where(KeyOf(got[i])) + " " + Columns(got[i]));
      ++i;
    } else if (i == got.size() || KeyOf(want[j]) < KeyOf(got[i])) {
      d.rows.push_back("only in the complete run:   " + Where(KeyOf(want[j])) + " " + Columns(want[j]));
      ++j;
    } else {
      // Ids are looked at only when the columns agree, so a pair of rows lands in one list at most
      // and a real difference is not reported twice.
      if (Columns(got[i]) != Columns(want[j]))
        d.rows.push_back("differs at " + Where(KeyOf(got[i])) + "\n    run under test: " + Columns(got[i]) +
                         "\n    complete run:   " + Columns(want[j]));
      else if (got[i].ID != want[j].ID)
        d.ids.push_back(fmt::format("{}: id {} in the run under test, {} in the complete run", Where(KeyOf(got[i])),
                                    got[i].ID, want[j].ID));
      ++i;
      ++j;
    }
  }
  return d;
}

std::string Lines(const std::vector<std::string>& lines) {
  // Keeps a failure readable when whole tables differ: of 27 lines the first 25 are printed,
  // followed by "... and 2 more".
  constexpr std::size_t kShown = 25;
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < kShown; ++i) out += "  " + lines[i] + "\n";
  if (lines.size() > kShown) out += fmt::format("  ... and {} more\n", lines.size() - kShown);
  return out;
}

// True when both tables agree; otherwise one failure for the rows and one for the ids.
bool Agree(const std::vector<ManagedObject>& got, const std::vector<ManagedObject>& want, const std::string& context) {
  // Both lists are checked with EXPECT so that one failing step reports rows and ids together.
  // ASSERT could not be used here anyway, as it returns without a value and this function returns
  // a bool.
  const TableDiff d = Compare(got, want);
  EXPECT_TRUE(d.rows.empty()) << context << "\nrows differ:\n" << Lines(d.rows);
  EXPECT_TRUE(d.ids.empty()) << context << "\nthe same rows under other ids (inserted in another order):\n"
                             << Lines(d.ids);
  return d.rows.empty() && d.ids.empty();
}

// ---- operations on both databases ----

// What runs after a write, as the services run it: nothing (sites, DNS nodes, node
// deletions, the command line), a run about the written hosts, a run about the changed
// records (pools, IP groups, certificates, proxy nodes written), or a complete run.
enum class Run { None, Hosts, Changes, Full };

// An operation is applied once to each database, and the repairs are even kept for a later step,
// so `write` must own what it captures and must give the same result each time. What it does may
// depend only on its captures and on the database passed in, never on which of the two it is.
struct Op {
  std::string label;
  // Applied to each database in turn; gives the id of a record it created, else 0.
  std::function<errs::Result<std::uint64_t>(World&)> write;
  // Read by Twins::step, which calls the planner after both writes are done. `write` itself never
  // plans, so the concurrency test can apply the same operations and call its own planner.
  Run run = Run::Full;
  // The ids known when the operation is built. They include deleted hosts, because the planner has
  // to hear of those as well to clear away their rows.
  std::vector<std::uint64_t> hosts;  // for Run::Hosts
  // A new host's id is known only after the write, so it cannot be listed above; whoever runs the
  // operation adds the id that `write` returned.
  bool plansCreated = false;         // the created host joins `hosts`
};

// The record created (the op gives its id) or updated through one repository of the world.
template <auto Repo, typename T>
Op Stored(std::string label, T record, Run run, bool create) {
  // `Repo` is a pointer to a member of World, so the same closure reaches the matching repository
  // of whichever database it is given.
  return {std::move(label),
          [record, create](World& w) -> errs::Result<std::uint64_t> {
            // A fresh copy for each database: Create leaves the new id in the record it is given,
            // and the id from the first database must not be carried into the insert of the
            // second.
            T r = record;
            VYR_TRY(create ? (w.*Repo)->Create(r) : (w.*Repo)->Update(r));
            // The id is handed back so that step can check that both databases gave the new record
            // the same one. Later operations address records by id and would otherwise hit
            // different records.
            return create ? r.ID : 0;
          },
          run};
}

template <auto Repo, typename T>
Op Created(std::string label, T record, Run run) {
  return Stored<Repo>(std::move(label), std::move(record), run, true);
}

template <auto Repo, typename T>
Op Updated(std::string label, T record, Run run) {
  return Stored<Repo>(std::move(label), std::move(record), run, false);
}

template <auto Repo>
Op Deleted(std::string label, std::uint64_t id, Run run) {
  return {std::move(label),
          [id](World& w) -> errs::Result<std::uint64_t> {
            // The id is valid in both databases because step has compared the ids at creation.
            VYR_TRY((w.*Repo)->Delete(id));
            return std::uint64_t{0};
          },
          run};
}

// A node goes as its service removes it: the row, then its objects, and no run.
template <auto Repo>
Op NodeDeleted(std::string label, std::string_view nodeKind, std::uint64_t id) {
  // `nodeKind` is captured as a string_view, so its characters must outlive the operation. The
  // callers pass the literals "proxy" and "dns"; a temporary std::string here would leave the view
  // dangling by the time the write runs.
  return {std::move(label),
          [nodeKind, id](World& w) -> errs::Result<std::uint64_t> {
            VYR_TRY((w.*Repo)->Delete(id));
            VYR_TRY(w.objects->DeleteForNode(nodeKind, id));
            return std::uint64_t{0};
          },
          Run::None};
}

errs::Error StoreHost(World& w, ProxyHost h) {
  // Update takes the sites and overrides as arguments of their own. They are copied out first so
  // that the host being written and the two lists share no storage, whatever Update does to its
  // arguments; `h` is a copy too, so the caller's host stays as it was.
  const std::vector<domain::Site> sites = h.Sites;
  std::vector<domain::ProxyHostOverride> overrides = h.Overrides;
  return w.hosts->Update(h, sites, overrides);
}

Op HostCreated(ProxyHost h) {
  // The overrides go in as new rows, so none may carry an id left from somewhere else.
  for (auto& o : h.Overrides) o.ID = 0;
  // Port 0 means no custom port and is left out of the label: "create host m.example" against
  // "create host m.example:8443".
  Op op{"create host " + h.Hostname + (h.CustomPort ? ":" + std::to_string(h.CustomPort) : ""),
        [h](World& w) -> errs::Result<std::uint64_t> {
          ProxyHost r = h;
          VYR_TRY(w.hosts->Create(r));
          return r.ID;
        },
        Run::Hosts};
  // Without this the run after the write would get an empty list of hosts and the new host would
  // go unannounced.
  op.plansCreated = true;
  return op;
}

// Several hosts written (and some deleted) by one change, planned together.
Op HostsWritten(std::string label, std::vector<ProxyHost> written, std::vector<std::uint64_t> deleted = {}) {
  // Deleted hosts come first, then the written ones, matching the order of the writes below.
  // Nothing here removes duplicates or rejects a host that is both deleted and written; the
  // callers keep the two lists apart.
  std::vector<std::uint64_t> ids = deleted;
  for (const auto& h : written) ids.push_back(h.ID);
  return {std::move(label),
          [written, deleted](World& w) -> errs::Result<std::uint64_t> {
            // The deletions must come before the writes so that a written host can take over a
            // name that a deleted one gives up in the same change. One of the hand-picked
            // sequences renames z.example to the name of the deleted m.example.
            for (std::uint64_t id : deleted) VYR_TRY(w.hosts->Delete(id));
            for (const auto& h : written) VYR_TRY(StoreHost(w, h));
            return std::uint64_t{0};
          },
          Run::Hosts, ids};
}

Op HostWritten(std::string label, ProxyHost h) {
  return HostsWritten(fmt::format("host {} {}: {}", h.ID, h.Hostname, label), {h});
}

Op HostDeleted(const ProxyHost& h) {
  return HostsWritten(fmt::format("delete host {} {}", h.ID, h.Hostname), {}, {h.ID});
}

// The command line's disable: the host row and its rows marked deleting, with no run.
Op DisabledFromCommandLine(ProxyHost h) {
  // `h` is the function's own copy, so the host in the caller's catalog stays as it was read.
  h.Enabled = false;
  return {fmt::format("command line disables host {} {}", h.ID, h.Hostname),
          [h](World& w) -> errs::Result<std::uint64_t> {
            // The host row and the marks on its objects are written in one transaction, so both
            // take effect or neither does. No run follows: the planner under test is not told of
            // it and has to take the change into account at its next run.
            VYR_TRY(w.db.Transaction([&]() -> errs::Error {
              VYR_TRY(StoreHost(w, h));
              return w.objects->MarkDeletingBySource("proxy_host", h.ID);
            }));
            return std::uint64_t{0};
          },
          Run::None};
}

// ---- what the reconciler and the operators do to rows ----

enum class Outcome { Done, Failed, Conflict, Drift, Retry, Approve };

// Looks the row up by key in the database at hand, since the caller knows only the key. A row that
// has gone meanwhile gives ErrNotFound, which Gone recognises and which the concurrency test
// accepts.
errs::Result<ManagedObject> RowAt(World& w, const RowKey& key) {
  VYR_ASSIGN_OR_RETURN(auto rows, w.objects->ForNode(std::get<0>(key), std::get<1>(key)));
  for (auto& r : rows)
    if (KeyOf(r) == key) return r;
  return errs::Errorf(storage::ErrNotFound(), "no row {}", Where(key));
}

// The outcome recorded against the row as read, as the reconciler and the sync view do.
Op Outcomed(Outcome what, const RowKey& key) {
  // Indexed by the numeric value of the enum, so the order must follow Outcome exactly: Done is 0,
  // Drift is 3, Approve is 5. A new outcome needs its name at the same position.
  static const char* const kNames[] = {"Done", "Failed", "Conflict", "drift", "operator retry", "Approve"};
  return {fmt::format("{} on {}", kNames[static_cast<int>(what)], Where(key)),
          [what, key](World& w) -> errs::Result<std::uint64_t> {
            // Each database reads its own copy of the row just before the outcome is recorded, so
            // the id and the time stamps passed on belong to that database.
            VYR_ASSIGN_OR_RETURN(ManagedObject r, RowAt(w, key));
            switch (what) {
              case Outcome::Done:
                // Derived from the key so that both databases store the same remote id, for
                // example "remote:m.example"; a counter or random value would show up as a
                // difference in Columns.
                r.RemoteID = "remote:" + r.Key;
                VYR_TRY(w.objects->Done(r));
                break;
              case Outcome::Failed: VYR_TRY(w.objects->Failed(r, "boom")); break;
              case Outcome::Conflict: VYR_TRY(w.objects->Conflict(r, "conflict.foreign_object")); break;
              case Outcome::Drift: VYR_TRY(w.objects->SetState(r, domain::kStateDrift, "drift.payload")); break;
              case Outcome::Retry: VYR_TRY(w.objects->SetState(r.ID, domain::kStatePending, "")); break;
              case Outcome::Approve: VYR_TRY(w.objects->Approve(r.ID)); break;
            }
            return std::uint64_t{0};
          },
          Run::None};
}

// A reconcile cycle that applied every row.
Op AllApplied() {
  return {"every row applied",
          [](World& w) -> errs::Result<std::uint64_t> {
            // Rows marked deleting are applied too. The sequence about a node's rows being cleaned
            // up and then removed depends on that: CleanedUp marks them and this operation
            // finishes them.
            VYR_ASSIGN_OR_RETURN(auto rows, w.objects->All());
            for (auto& r : rows) {
              r.RemoteID = "remote:" + r.Key;
              VYR_TRY(w.objects->Done(r));
            }
            return std::uint64_t{0};
          },
          Run::None};
}

// The node cleanup's first step.
Op CleanedUp(const std::string& nodeKind, std::uint64_t nodeID) {
  return {fmt::format("cleanup marks every row of {}/{} deleting", nodeKind, nodeID),
          [nodeKind, nodeID](World& w) -> errs::Result<std::uint64_t> {
            // Only marks the rows; they go when a later AllApplied or Done reaches them. No run is
            // made, so the next planned step shows what both planners do with a node whose rows
            // are marked.
            VYR_TRY(w.objects->MarkDeletingForNode(nodeKind, nodeID));
            return std::uint64_t{0};
          },
          Run::None};
}

// ---- the two databases ----

class Twins {
 public:
  World inc;   // planned by `planner`, which hears which hosts changed
  World full;  // planned by a fresh planner after every step
  // Must stay below `inc`: members are built in the order they are declared, and this one is built
  // from inc.deps(). It lives as long as the pair of databases, so what it remembers from one step
  // is put to the test in the next.
  StatePlanner planner{inc.deps()};

  // Writes, plans and compares; a failure names `where`, the operation and the ones before.
  bool step(const Op& op, const std::string& where) {
    // Recorded before the writes, so that the operation which fails is the last one in the printed
    // list.
    history_.push_back(op.label);
    // Both databases are written before either is planned, and both writes are made even if the
    // first one fails, so a failure message can show the two answers side by side.
    auto a = op.write(inc);
    auto b = op.write(full);
    // Equal ids are a precondition for the rest of the test: operations are chosen from the
    // records of `inc` and then applied to `full` by id. The ok() checks come first because the
    // values may be read only when both writes succeeded.
    if (!a.ok() || !b.ok() || *a != *b) {
      ADD_FAILURE() << where << ": the write '" << op.label
                    << "' failed or gave the two databases other ids: " << a.error().text() << " / " << b.error().text()
                    << "\nrecent operations:\n"
                    << recent();
      return false;
    }
    lastCreated = *a;
    std::vector<std::uint64_t> hosts = op.hosts;
    // The copy in `hosts` is extended, not the operation, which stays as it was built.
    if (op.plansCreated) hosts.push_back(*a);
    // Only text for the failure message. Doubled braces print as single ones, so for hosts 3 and 5
    // the last form reads "PlanHosts({3, 5})".
    const std::string ran = op.run == Run::None      ? "no run"
                            : op.run == Run::Full    ? "Plan()"
                            : op.run == Run::Changes ? "PlanChanges()"
                                                     : fmt::format("PlanHosts({{{}}})", fmt::join(hosts, ", "));
    const std::string context = where + ", after '" + op.label + "' and " + ran + "\nrecent operations:\n" + recent();
    // When no run follows, both stay as constructed and compare equal, so the step goes straight
    // on to comparing the tables.
    errs::Error got, want;
    if (op.run != Run::None) {
      // Read before the run so that it can be told afterwards whether PlanHosts or PlanChanges
      // fell back to a complete run: an unchanged counter means the planner worked from its
      // memory.
      const std::uint64_t completeBefore = planner.completeRuns();
      got = op.run == Run::Hosts     ? planner.PlanHosts(hosts)
            : op.run == Run::Changes ? planner.PlanChanges()
                                     : planner.Plan();
      if (op.run == Run::Hosts) {
        ++hostRuns;
        if (planner.completeRuns() == completeBefore) ++fromMemory;
      }
      if (op.run == Run::Changes) {
        ++changeRuns;
        if (planner.completeRuns() == completeBefore) ++changesFromMemory;
      }
      // A new planner for each step has no memory to rely on, which makes its answer the reference
      // for the one under test.
      want = StatePlanner(full.deps()).Plan();
    }
    // A run that fails must fail with the same text in both databases. That is a valid outcome,
    // reached on purpose by breakHost and by groups sealed under another key, and it does not end
    // the step.
    if (got.ok() != want.ok() || got.text() != want.text()) {
      ADD_FAILURE() << context << "\nthe run under test answered '" << got.text() << "', the complete run '"
                    << want.text() << "'";
      return false;
    }
    // Reached after failed runs and after steps without a run as well, so both planners must also
    // leave the same rows behind when they fail.
    return Agree(Table(inc), Table(full), context);
  }

  // 0 after a step that created nothing. A step whose write failed leaves the value of the step
  // before, since it returns earlier.
  std::uint64_t lastCreated = 0;
  // Runs about hosts, and those of them that started from the planner's memory: a test whose
  // every run fell back to a complete one would prove nothing.
  std::size_t hostRuns = 0;
  // Counted even for runs that return an error, as long as no complete run was made.
  std::size_t fromMemory = 0;
  // The same for runs about changed records.
  std::size_t changeRuns = 0;
  std::size_t changesFromMemory = 0;

 private:
  std::string recent() const {
    constexpr std::size_t kShown = 12;
    std::string out;
    // With 15 operations this starts at 3 and prints #3 to #14. The comparison comes first because
    // the sizes are unsigned and 5 - 12 would wrap around to a huge number.
    const std::size_t from = history_.size() > kShown ? history_.size() - kShown : 0;
    for (std::size_t i = from; i < history_.size(); ++i) out += fmt::format("  #{} {}\n", i, history_[i]);
    return out;
  }

  std::vector<std::string> history_;
};

// ---- records ----

const std::vector<std::string> kHostNames = {
    // backend names collide after slugging: a_b_example, app_1_example
    "a-b.example", "a.b.example", "app-1.example", "app.1.example",
    // spread over the alphabet, so that renames change the planning order
    "b.example", "m.example", "shop.example", "www.shop.example", "z.example"};
// 0 is listed twice so that half of the picks give a host no custom port and a quarter each go to
// 8443 and 9443.
const std::vector<std::int64_t> kPorts = {0, 0, 8443, 9443};
// "web-1" and "web.1" differ only in a character that is lost in backend names, so pools can clash
// in the same way as the host names above.
const std::vector<std::string> kPoolNames = {"web", "web-1", "web.1", "api"};
const std::vector<std::string> kGroupNames = {"office", "lab", "Internal", "vpn"};
const std::vector<std::string> kCIDRs = {"10.0.0.0/8", "10.1.0.0/16", "192.168.1.0/24", "2001:db8::/32"};
// "Shop Cert" and "shop-cert" are there to clash in the file name derived from them.
const std::vector<std::string> kCertNames = {"Shop Cert", "shop-cert", "Main", "wild"};
const std::vector<std::string> kProfileNames = {"plain", "fancy", "night"};
const std::vector<std::string> kProxyNames = {"pa", "pb", "pc", "pd"};
const std::vector<std::string> kDNSNames = {"da", "db", "dc"};
// The short lists also limit how many records can exist at once, since FreeName finds nothing when
// all names are taken. Beginning uses "a" and "b", so at first only one more site fits.
const std::vector<std::string> kSiteNames = {"a", "b", "c"};
const std::vector<std::string> kAddresses = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};

// A fixed sequence of draws: mt19937 is the same everywhere, and no distribution is used.
class Dice {
 public:
  explicit Dice(std::uint32_t seed) : rng_(seed) {}
  // Gives a number from 0 to n - 1. For n = 0 it returns 0 without drawing, which avoids a
  // division by zero; callers that go on to index a list must still rule out the empty one.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  // below(100) yields 0 to 99, so 0 percent never succeeds and 100 percent always does.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    // `v` must not be empty, which callers check beforehand. The result refers into `v`: when a
    // temporary vector is passed, the element has to be used or copied within the same expression,
    // as it is throughout this test.
    return v[below(v.size())];
  }
  // An index by weight.
  std::size_t weighted(const std::vector<unsigned>& weights) {
    // With weights {30, 12, 8} the total is 50. A roll of 35 is not below 30, so 30 is subtracted;
    // the remaining 5 is below 12 and index 1 is chosen. An entry of weight 0 can never be chosen.
    unsigned total = 0;
    for (unsigned w : weights) total += w;
    std::size_t roll = below(total);
    for (std::size_t i = 0; i < weights.size(); ++i) {
      if (roll < weights[i]) return i;
      roll -= weights[i];
    }
    // Reached only when the weights add up to 0, as the roll is otherwise below the total.
    return 0;
  }

 private:
  std::mt19937 rng_;
};

// What the host service keeps of the target settings.
void AsTheServiceKeepsIt(ProxyHost& h) {
  // A host on a pool takes its target from the pool, so all settings of an own target are emptied.
  // Test hosts go straight to the repository, past the service; without this step they could hold
  // combinations that the service would not store.
  if (h.PoolID) {
    h.TargetAddress.clear();
    h.TargetPort = 0;
    h.BackendProtocol.clear();
    h.BackendTLSMode.clear();
    h.Pinned() = domain::PinnedCertificate{};
    h.SetHeaderList(std::vector<domain::HostHeader>{});
    h.Options() = domain::BackendOptions{};
    return;
  }
  // The order of these three matters, as each relies on the one before. A host with protocol
  // "http" and mode "pinned" first loses the mode because it is not https, and then its pinned
  // certificate because the mode is no longer "pinned".
  if (h.BackendProtocol.empty()) h.BackendProtocol = "http";
  if (h.BackendProtocol != "https") h.BackendTLSMode.clear();
  if (h.BackendTLSMode != "pinned") h.Pinned() = domain::PinnedCertificate{};
}

void OwnTarget(ProxyHost& h, const std::string& address, std::int64_t port) {
  // The pool must go first: with a pool still set, AsTheServiceKeepsIt would clear the address and
  // port assigned here. It also turns the empty protocol of a former pool host into "http".
  h.PoolID.reset();
  h.TargetAddress = address;
  h.TargetPort = port;
  AsTheServiceKeepsIt(h);
}

void Pinned(ProxyHost& h, const std::string& pem) {
  // Protocol and mode must both be set, otherwise AsTheServiceKeepsIt drops the certificate again.
  // A host on a pool loses it in any case, which is why reshape leaves such hosts alone.
  h.BackendProtocol = "https";
  h.BackendTLSMode = "pinned";
  h.PEM = pem;
  h.CN = "backend.internal";
  // The qualified name picks the member of the PinnedCertificate base. The value follows the PEM,
  // so "PEM-1" and "PEM-2" give certificates that differ in serial number as well.
  h.PinnedCertificate::SerialNumber = "SN-" + pem;
}

domain::PathRule Restrict(std::uint64_t groupID, const std::string& path = "/admin") {
  // A restrict rule needs neither a status code nor a redirect target, so these stay 0 and empty;
  // the group id decides who gets through.
  return {"prefix", path, "restrict", 0, groupID, ""};
}

std::string JSONList(const std::vector<std::string>& items) {
  std::string out = "[";
  // The size tells whether an item has been written: "[" has length 1, so the first item gets only
  // a quote and later ones a comma too. {"a", "b"} becomes ["a","b"] and an empty list becomes [].
  // Nothing is escaped, so items must not contain quotes or backslashes.
  for (const auto& i : items) out += (out.size() > 1 ? ",\"" : "\"") + i + "\"";
  return out + "]";
}

domain::Certificate Cert(const std::string& name, const std::string& status, const std::string& serial) {
  domain::Certificate c;
  c.Name = name;
  c.Domains = "[]";
  c.Source = "upload";
  c.Status = status;
  c.SerialNumber = serial;
  // Tied to the serial number so that a renewed certificate changes both; editCert keeps to the
  // same rule.
  c.Fingerprint = "FP-" + serial;
  return c;
}

domain::BackendPoolMember Member(const std::string& name, const std::string& address, bool maintenance = false) {
  domain::BackendPoolMember m;
  m.Name = name;
  m.Address = address;
  m.Port = 80;
  m.Weight = 100;
  m.Maintenance = maintenance;
  return m;
}

domain::Site Site(const std::string& name) {
  domain::Site s;
  s.Name = name;
  s.FailoverMode = "active_active";
  return s;
}

// Everything the operations choose from, read from the database under test.
struct Catalog {
  // Copies, not references into the database: operations alter a picked record freely and only
  // their `write` stores it.
  std::vector<ProxyHost> hosts;
  std::vector<domain::BackendPool> pools;
  std::vector<domain::IPGroup> groups;
  std::vector<domain::Certificate> certs;
  std::vector<domain::ErrorProfile> profiles;
  std::vector<domain::Site> sites;
  std::vector<domain::ProxyNode> proxies;
  std::vector<domain::DNSNode> dns;
};

errs::Result<Catalog> Read(World& w) {
  Catalog c;
  // The lists are read one after another without a common transaction. That is enough while one
  // thread does the writing; in the concurrency test another thread may write between two of these
  // reads.
  VYR_ASSIGN_OR_RETURN(c.hosts, w.hosts->FindAll());
  VYR_ASSIGN_OR_RETURN(c.pools, w.pools->FindAll());
  VYR_ASSIGN_OR_RETURN(c.groups, w.ipGroups->FindAll());
  VYR_ASSIGN_OR_RETURN(c.certs, w.certificates->FindAll());
  VYR_ASSIGN_OR_RETURN(c.profiles, w.errorProfiles->FindAll());
  VYR_ASSIGN_OR_RETURN(c.sites, w.sites->FindAll());
  VYR_ASSIGN_OR_RETURN(c.proxies, w.proxyNodes->FindAll());
  VYR_ASSIGN_OR_RETURN(c.dns, w.dnsNodes->FindAll());
  return c;
}

template <typename T>
bool NameTaken(const std::vector<T>& records, const std::string& name) {
  return std::any_of(records.begin(), records.end(), [&](const T& r) { return r.Name == name; });
}

// A name of `names` that no record holds yet, if any.
template <typename T>
std::optional<std::string> FreeName(Dice& d, const std::vector<T>& records, const std::vector<std::string>& names) {
  // Starts at a random name and goes round the list once, so each free name can come up and the
  // number of draws stays at one. With three names and a start at index 2, the order tried is 2,
  // 0, 1.
  const std::string& first = d.pick(names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The pointer difference is the index that was drawn. It works because pick returns a
    // reference into `names` itself.
    const std::string& n = names[(&first - names.data() + i) % names.size()];
    if (!NameTaken(records, n)) return n;
  }
  return std::nullopt;
}

// The service's name rule: on one port no two hosts share a host name or alias.
bool NamesFree(const std::vector<ProxyHost>& hosts, const ProxyHost& h) {
  const std::vector<std::string> mine = h.AllNames();
  for (const auto& other : hosts) {
    // Skipping the host's own id lets an edited host keep its names. A new host still has id 0 and
    // is checked against all others. The same name on another port is allowed, so m.example may
    // exist on port 0 and on 8443 at once.
    if (other.ID == h.ID || other.CustomPort != h.CustomPort) continue;
    for (const auto& n : other.AllNames())
      if (std::find(mine.begin(), mine.end(), n) != mine.end()) return false;
  }
  return true;
}

bool HostUses(const ProxyHost& h, const domain::IPGroup& g) {
  // Both ids of a comparison may be unset on the host's side; an empty optional never equals an
  // id, so such a host counts as not using the group.
  if (h.IPGroupID == g.ID) return true;
  return std::any_of(h.Paths.begin(), h.Paths.end(), [&](const auto& p) { return p.IPGroupID == g.ID; });
}

// Tells "removed in the meantime", which the repairs and the concurrency test accept, from a real
// failure.
bool Gone(const errs::Error& err) { return errs::Is(err, storage::ErrNotFound()); }

// Gives the host an own target again, if it is still there.
Op HostRepaired(std::uint64_t id) {
  return {fmt::format("host {}: repaired with an own target", id),
          [id](World& w) -> errs::Result<std::uint64_t> {
            // The host is read when the repair runs, not when it is scheduled, because operations
            // in between may have edited it. Storing an older copy would undo those edits.
            auto h = w.hosts->FindByID(id);
            // A host deleted before its repair is no error: nothing is written, and the run about
            // its id still takes place.
            if (!h) return Gone(h.error()) ? errs::Result<std::uint64_t>(0) : h.error();
            OwnTarget(*h, "10.0.0.12", 8080);
            VYR_TRY(StoreHost(w, *h));
            return std::uint64_t{0};
          },
          Run::Hosts,
          {id}};
}

// Gives the group networks and no users, if it is still there.
Op GroupRepaired(std::uint64_t id) {
  return {fmt::format("ip group {}: repaired without users", id),
          [id](World& w) -> errs::Result<std::uint64_t> {
            // As with hosts, read at the time of the repair so that a rename made in between
            // survives.
            auto g = w.ipGroups->FindByID(id);
            if (!g) return Gone(g.error()) ? errs::Result<std::uint64_t>(0) : g.error();
            g->AuthMode = "ip_only";
            g->CIDRs = R"(["10.9.0.0/16"])";
            // JSON null, meaning no users. With no password left to open, planning works again.
            g->BasicAuthUsers = "null";
            VYR_TRY(w.ipGroups->Update(*g));
            return std::uint64_t{0};
          },
          Run::Changes};
}

// ---- the random operations ----

class Moves {
 public:
  // `port`: the one custom port all hosts written get, when set.
  Moves(Dice& dice, const crypto::Box& box, std::optional<std::int64_t> port = std::nullopt)
      : d_(dice), box_(box), port_(port) {}

  // The next operation over the records of `c`; nullopt when the one drawn does not fit.
  std::optional<Op> next(const Catalog& c) {
    // Points at the caller's catalog and is good only for the duration of this call; the
    // operations built from it copy what they need.
    c_ = &c;
    // Counts calls, not operations carried out. With repairIn_ at 2, this call lowers it to 1 and
    // draws as usual, and the next one reaches 0 and returns the repair. Up to then planning may
    // fail, and both runs have to fail alike.
    if (repair_ && --repairIn_ <= 0) {
      Op op = std::move(*repair_);
      // Moving out of an optional leaves it engaged, so it must be reset; otherwise the repair
      // would be returned again and breakHost would stay blocked.
      repair_.reset();
      return op;
    }
    // Together with the weights for creating and deleting hosts, this keeps their number roughly
    // between 3 and 10: enough for clashes of names, few enough to read a failure.
    const bool few = c.hosts.size() < 3;
    const bool many = c.hosts.size() > 10;
    // The numbers are relative weights, not percentages. With 3 to 10 hosts they add up to 107, so
    // editing one host comes up in 40 of 107 draws, a little over a third.
    return draw({
        // hosts
        {few ? 30u : (many ? 2u : 10u), &Moves::createHost},
        {40, &Moves::editHost},
        {6, &Moves::editHosts},
        {many ? 12u : 5u, &Moves::deleteHost},
        {2, &Moves::breakHost},
        {2, &Moves::disableFromCommandLine},
        // pools, groups, profiles, certificates
        {3, &Moves::createPool},
        {3, &Moves::editPool},
        {2, &Moves::deletePool},
        {3, &Moves::createGroup},
        {3, &Moves::editGroup},
        {2, &Moves::deleteGroup},
        {2, &Moves::createProfile},
        {2, &Moves::editProfile},
        {1, &Moves::deleteProfile},
        {2, &Moves::createCert},
        {2, &Moves::editCert},
        {1, &Moves::deleteCert},
        // nodes and sites
        {2, &Moves::createProxy},
        {2, &Moves::editProxy},
        {2, &Moves::failProxy},
        {1, &Moves::deleteProxy},
        {2, &Moves::createDNS},
        {2, &Moves::moveDNS},
        {1, &Moves::deleteDNS},
        {1, &Moves::createSite},
        {2, &Moves::editSite},
        {1, &Moves::deleteSite},
    });
  }

  // A host written, several written together, or one deleted.
  std::optional<Op> hostOp(const Catalog& c) {
    // Offers only operations that write hosts and end in Run::Hosts, so a writer thread leaves
    // other records alone. Breaking a host is not among them, as its repair is handed out by
    // `next` alone.
    c_ = &c;
    return draw({
        {c.hosts.size() < 3 ? 30u : 8u, &Moves::createHost},
        {40, &Moves::editHost},
        {6, &Moves::editHosts},
        {5, &Moves::deleteHost},
    });
  }

  // What the reconciler or an operator does to one row of `rows` (or all of them).
  Op perturbation(const std::vector<ManagedObject>& rows) {
    // The row is drawn first for all kinds, even where it is not used. `rows` must not be empty.
    const ManagedObject& r = d_.pick(rows);
    switch (d_.weighted({30, 12, 8, 8, 8, 8, 12, 3})) {
      case 0: return Outcomed(Outcome::Done, KeyOf(r));
      case 1: return Outcomed(Outcome::Failed, KeyOf(r));
      case 2: return Outcomed(Outcome::Conflict, KeyOf(r));
      case 3: return Outcomed(Outcome::Drift, KeyOf(r));
      case 4: return Outcomed(Outcome::Retry, KeyOf(r));
      case 5: {
        // An approval needs a row in conflict, so the first one in the table is taken. If there is
        // none, the drawn row is put into conflict, which gives a later approval something to work
        // on.
        for (const auto& c : rows)
          if (c.State == domain::kStateConflict) return Outcomed(Outcome::Approve, KeyOf(c));
        return Outcomed(Outcome::Conflict, KeyOf(r));
      }
      case 6: return AllApplied();
      default: return CleanedUp(r.NodeKind, r.NodeID);
    }
  }

 private:
  const Catalog& c() const { return *c_; }

  struct Choice {
    unsigned weight;
    std::optional<Op> (Moves::*make)();
  };
  std::optional<Op> draw(const std::vector<Choice>& choices) {
    std::vector<unsigned> weights;
    for (const auto& c : choices) weights.push_back(c.weight);
    // The chosen function may return nullopt when its operation does not fit the records; the
    // caller then draws again.
    return (this->*choices[d_.weighted(weights)].make)();
  }

  // ---- hosts ----

  std::vector<std::string> aliases(const std::string& hostname) {
    std::vector<std::string> out;
    // Draws up to two names but drops repeats and the host's own name, so fewer may come out.
    for (std::size_t n = d_.below(3); n > 0; --n) {
      const std::string& a = d_.pick(kHostNames);
      if (a != hostname && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
  }

  std::vector<domain::PathRule> rules() {
    std::vector<domain::PathRule> out;
    // `n` counts down, so of two restrict rules the first gets "/ops" and the second "/admin", and
    // they do not share a path. Redirect and deny rules have fixed paths and may appear twice.
    for (std::size_t n = d_.below(3); n > 0; --n) {
      switch (d_.below(3)) {
        case 0:
          // Without a group there is nothing to refer to, and the rule is left out rather than
          // made with a group id that does not exist.
          if (!c().groups.empty()) out.push_back(Restrict(d_.pick(c().groups).ID, n == 1 ? "/admin" : "/ops"));
          break;
        case 1: out.push_back({"exact", "/old", "redirect", 301, std::nullopt, "/new"}); break;
        default: out.push_back({"prefix", "/private", "deny", 403, std::nullopt, ""}); break;
      }
    }
    return out;
  }

  template <typename T>
  std::optional<std::uint64_t> maybe(const std::vector<T>& records, unsigned percent) {
    // The emptiness check must come first because pick cannot handle an empty list. It also means
    // that no number is drawn in that case.
    if (records.empty() || !d_.chance(percent)) return std::nullopt;
    return d_.pick(records).ID;
  }

  // One aspect of the host changed; `renames` allows the ones that change its names.
  std::string reshape(ProxyHost& h, bool renames) {
    // Cases 0 to 2 change the host name, the aliases or the port, the three things NamesFree looks
    // at. Without `renames` the index is 3 + 0..9, that is 3 to 12, where 12 is the default case;
    // such an edit cannot cause a name clash.
    const std::size_t aspect = renames ? d_.below(13) : 3 + d_.below(10);
    switch (aspect) {
      case 0: {
        const std::size_t i = d_.below(kHostNames.size());
        // If the draw gives the present name, the next one in the list is taken, wrapping at the
        // end, so this case really renames.
        h.Hostname = kHostNames[i] != h.Hostname ? kHostNames[i] : kHostNames[(i + 1) % kHostNames.size()];
        auto a = h.Aliases;
        // The new name may have been one of the aliases; a host must not list its own name a
        // second time.
        a.erase(std::remove(a.begin(), a.end(), h.Hostname), a.end());
        h.SetAliasList(a);
        return "rename to " + h.Hostname;
      }
      case 1: h.SetAliasList(aliases(h.Hostname)); return "aliases " + JSONList(h.Aliases);
      // With a fixed port the host stays on it. The writer threads depend on this, since each
      // checks names only against the hosts of its own port.
      case 2: h.CustomPort = port_ ? *port_ : d_.pick(kPorts); return "port " + std::to_string(h.CustomPort);
      case 3: h.Enabled = !h.Enabled; return h.Enabled ? "enable" : "disable";
      case 4:
        if (d_.chance(50)) h.DNSEnabled = !h.DNSEnabled;
        else h.DNSTTLSeconds = d_.pick(std::vector<std::int64_t>{60, 300, 3600});
        return fmt::format("dns {} ttl {}", h.DNSEnabled, h.DNSTTLSeconds);
      case 5:
        if (!c().pools.empty() && d_.chance(60)) {
          h.PoolID = d_.pick(c().pools).ID;
          // Clears the own target and its TLS settings, which a pool host does not keep.
          AsTheServiceKeepsIt(h);
          return "pool " + std::to_string(*h.PoolID);
        }
        OwnTarget(h, d_.chance(50) ? "10.0.0.10" : "10.0.0.11", d_.chance(50) ? 8080 : 9090);
        return "own target " + h.TargetAddress + ":" + std::to_string(h.TargetPort);
      case 6: h.SetPathList(rules()); return "path rules " + std::to_string(h.Paths.size());
      case 7:
        h.IPGroupID = maybe(c().groups, 50);
        h.RateLimitPer10s = d_.pick(std::vector<std::int64_t>{0, 0, 10, 100});
        return fmt::format("ip group {} rate limit {}", h.IPGroupID.value_or(0), h.RateLimitPer10s);
      case 8: h.CertificateID = maybe(c().certs, 70); return fmt::format("certificate {}", h.CertificateID.value_or(0));
      case 9:
        // The host comes back unchanged but editHost still writes it, so runs about a host in
        // which nothing changed are covered too.
        if (h.PoolID) return "(pool: no target tls)";
        switch (d_.below(3)) {
          case 0: h.BackendProtocol = "http"; break;
          case 1:
            h.BackendProtocol = "https";
            h.BackendTLSMode = "system";
            break;
          default: Pinned(h, d_.chance(50) ? "PEM-1" : "PEM-2"); break;
        }
        // Going from pinned to http or to the system mode leaves the old certificate behind; this
        // removes it, so the label below shows an empty PEM.
        AsTheServiceKeepsIt(h);
        return "target tls " + h.BackendProtocol + " " + h.BackendTLSMode + " " + h.PEM;
      case 10:
        h.ErrorProfileID = maybe(c().profiles, 60);
        return fmt::format("error profile {}", h.ErrorProfileID.value_or(0));
      case 11: {
        h.Overrides.clear();
        h.Sites.clear();
        // Without sites the host must go to all of them: the left side is then true, the block
        // below is skipped and nothing is picked from an empty list.
        h.AllSites = c().sites.empty() || d_.chance(50);
        if (!h.AllSites) {
          h.Sites.push_back(d_.pick(c().sites));
          const auto& second = d_.pick(c().sites);
          if (second.ID != h.Sites[0].ID && d_.chance(50)) h.Sites.push_back(second);
        }
        if (!c().sites.empty() && d_.chance(30)) {
          domain::ProxyHostOverride o;
          // Drawn independently of the sites above, so an override may belong to a site on which
          // the host is not placed.
          o.SiteID = d_.pick(c().sites).ID;
          o.IPv4 = "198.51.100.7";
          o.IPv6 = d_.chance(50) ? "2001:db8::7" : "";
          h.Overrides.push_back(o);
        }
        std::string sites = h.AllSites ? "all" : "";
        for (const auto& s : h.Sites) sites += " " + std::to_string(s.ID);
        return "sites " + sites + (h.Overrides.empty() ? "" : " with an override");
      }
      default:
        h.ForceHTTPS = d_.chance(50);
        h.HSTS = d_.chance(30);
        h.SecurityHeaders = d_.chance(30);
        h.WebSocket = d_.chance(30);
        return fmt::format("flags f={} h={} s={} ws={}", h.ForceHTTPS, h.HSTS, h.SecurityHeaders, h.WebSocket);
    }
  }

  std::optional<Op> createHost() {
    // With few names and several hosts a clash is likely, so up to five are tried. After that the
    // operation counts as not fitting.
    for (int attempt = 0; attempt < 5; ++attempt) {
      ProxyHost h = HostRecord(d_.pick(kHostNames));
      h.CustomPort = port_ ? *port_ : d_.pick(kPorts);
      if (d_.chance(50)) h.SetAliasList(aliases(h.Hostname));
      for (std::size_t n = d_.below(5); n > 0; --n) reshape(h, false);
      // Comes after the reshaping on purpose, as that may have toggled the flag: nine out of ten
      // new hosts are enabled whatever was drawn before.
      h.Enabled = d_.chance(90);
      if (NamesFree(c().hosts, h)) return HostCreated(h);
    }
    return std::nullopt;
  }

  std::optional<Op> editHost() {
    if (c().hosts.empty()) return std::nullopt;
    for (int attempt = 0; attempt < 5; ++attempt) {
      // A host is drawn afresh for each attempt, so a rejected change does not add up with the
      // next one.
      ProxyHost h = d_.pick(c().hosts);
      std::string what = reshape(h, true);
      if (NamesFree(c().hosts, h)) return HostWritten(what, h);
    }
    return std::nullopt;
  }

  // Two or three hosts in one change, sometimes one of them deleted; at times all moved to one pool.
  std::optional<Op> editHosts() {
    if (c().hosts.size() < 2) return std::nullopt;
    std::vector<ProxyHost> written;
    std::vector<std::uint64_t> deleted;
    std::string label = "hosts";
    // Drawn once for the whole change, so that the written hosts all move to the same pool.
    const std::optional<std::uint64_t> pool = maybe(c().pools, 40);
    for (std::size_t n = 2 + d_.below(2); n > 0; --n) {
      ProxyHost h = d_.pick(c().hosts);
      const auto taken = [&](std::uint64_t id) {
        return std::find(deleted.begin(), deleted.end(), id) != deleted.end() ||
               std::any_of(written.begin(), written.end(), [&](const auto& w) { return w.ID == id; });
      };
      // A host drawn a second time uses up its turn, so fewer hosts than planned may remain.
      // Writing it twice, or writing it after its deletion, would not be a single consistent
      // change.
      if (taken(h.ID)) continue;
      if (deleted.empty() && d_.chance(20)) {
        deleted.push_back(h.ID);
        label += fmt::format(" | delete {} {}", h.ID, h.Hostname);
        continue;
      }
      std::string what;
      if (pool) {
        h.PoolID = pool;
        AsTheServiceKeepsIt(h);
        what = "pool " + std::to_string(*pool);
      } else {
        // No renames here, because the names would have to be checked against the other hosts of
        // the same change as well.
        what = reshape(h, false);
      }
      label += fmt::format(" | {} {}: {}", h.ID, h.Hostname, what);
      written.push_back(h);
    }
    // If the same host came up twice in two draws, only one is left. That would be an ordinary
    // edit or deletion, so the operation is dropped.
    if (written.size() + deleted.size() < 2) return std::nullopt;
    return HostsWritten(label, written, deleted);
  }

  std::optional<Op> deleteHost() {
    if (c().hosts.empty()) return std::nullopt;
    return HostDeleted(d_.pick(c().hosts));
  }

  // A host pointing to a pool that is not there: both runs must fail alike until it is repaired.
  std::optional<Op> breakHost() {
    // There is room for one pending repair only. A second broken state would overwrite the first
    // one's repair and leave planning broken for the rest of the sequence.
    if (c().hosts.empty() || repair_) return std::nullopt;
    ProxyHost h = d_.pick(c().hosts);
    h.PoolID = 999999;
    AsTheServiceKeepsIt(h);
    // Scheduled along with the damage, so that every broken host has a repair due one to three
    // calls of `next` later.
    repair_ = HostRepaired(h.ID);
    repairIn_ = 1 + static_cast<int>(d_.below(3));
    return HostWritten("points to a pool that is not there", h);
  }

  std::optional<Op> disableFromCommandLine() {
    if (c().hosts.empty()) return std::nullopt;
    return DisabledFromCommandLine(d_.pick(c().hosts));
  }

  // ---- pools, groups, profiles, certificates ----

  // Gives `r` a name of `names` no record of `records` holds; false when none is left.
  template <typename T>
  bool renamed(const std::vector<T>& records, const std::vector<std::string>& names, T& r, std::string& what) {
    // The record's own name is among those taken, so a rename always gives a different one. When
    // no name is left, the record and `what` stay untouched and the caller can do something else.
    auto name = FreeName(d_, records, names);
    if (!name) return false;
    r.Name = *name;
    what = "rename to " + *name;
    return true;
  }

  std::vector<domain::BackendPoolMember> members() {
    std::vector<domain::BackendPoolMember> out;
    // None to two members, so empty pools occur too. Counting down makes the names m2 and m1
    // distinct, while both may get the same address.
    for (std::size_t n = d_.below(3); n > 0; --n) {
      auto m = Member("m" + std::to_string(n), d_.pick(std::vector<std::string>{"10.0.1.1", "10.0.1.2", "10.0.1.3"}),
                      d_.chance(20));
      m.Backup = d_.chance(20);
      m.Weight = d_.chance(50) ? 100 : 50;
      out.push_back(m);
    }
    return out;
  }

  std::optional<Op> createPool() {
    auto name = FreeName(d_, c().pools, kPoolNames);
    if (!name) return std::nullopt;
    return Created<&World::pools>("create pool " + *name, PoolRecord(*name, members()), Run::Changes);
  }

  std::optional<Op> editPool() {
    if (c().pools.empty()) return std::nullopt;
    domain::BackendPool p = d_.pick(c().pools);
    std::string what;
    switch (d_.below(4)) {
      case 0:
        p.Members = members();
        what = "members " + std::to_string(p.Members.size());
        break;
      case 1:
        p.Balance = p.Balance == "roundrobin" ? "leastconn" : "roundrobin";
        what = "balance " + p.Balance;
        break;
      case 2:
        p.HealthCheck = !p.HealthCheck;
        p.HealthCheckURI = p.HealthCheck ? "/health" : "";
        what = "health check";
        break;
      default:
        if (!renamed(c().pools, kPoolNames, p, what)) return std::nullopt;
    }
    // Members read from the database still carry their ids. Clearing them lets these members go to
    // Update in the same form as the ones newly made in case 0.
    for (auto& m : p.Members) m.ID = 0;
    return Updated<&World::pools>(fmt::format("pool {}: {}", p.ID, what), p, Run::Changes);
  }

  std::optional<Op> deletePool() {
    for (const auto& p : c().pools) {
      // A pool in use is passed over: deleting it would leave a host pointing at nothing, a state
      // that only breakHost creates, and only together with its repair.
      if (std::any_of(c().hosts.begin(), c().hosts.end(), [&](const auto& h) { return h.PoolID == p.ID; })) continue;
      return Deleted<&World::pools>("delete pool " + p.Name, p.ID, Run::Changes);
    }
    return std::nullopt;
  }

  domain::IPGroup group(const std::string& name) {
    // "ip_only" is listed twice and so makes up two picks in five.
    const std::string mode = d_.pick(std::vector<std::string>{"ip_only", "ip_only", "basic_only", "and", "or"});
    std::vector<std::string> cidrs;
    if (mode != "basic_only") {
      for (const auto& cidr : kCIDRs)
        if (d_.chance(40)) cidrs.push_back(cidr);
      // A mode that checks addresses needs at least one network, and four draws at 40 percent can
      // all fail.
      if (cidrs.empty()) cidrs.push_back(d_.pick(kCIDRs));
    }
    std::vector<std::pair<std::string, std::string>> users;
    if (mode != "ip_only") {
      users.emplace_back("alice", d_.chance(50) ? "pw1" : "pw2");
      if (d_.chance(50)) users.emplace_back("bob", "pw3");
    }
    return IPGroupRecord(name, JSONList(cidrs), mode, users, box_);
  }

  std::optional<Op> createGroup() {
    auto name = FreeName(d_, c().groups, kGroupNames);
    if (!name) return std::nullopt;
    return Created<&World::ipGroups>("create ip group " + *name, group(*name), Run::Changes);
  }

  std::optional<Op> editGroup() {
    if (c().groups.empty()) return std::nullopt;
    // The reference into the catalog stays valid here because nothing alters the catalog while the
    // operation is being built.
    const domain::IPGroup& old = d_.pick(c().groups);
    std::string name = old.Name;
    if (d_.chance(25)) {
      auto free = FreeName(d_, c().groups, kGroupNames);
      if (!free) return std::nullopt;
      name = *free;
    }
    domain::IPGroup g = group(name);
    // The group is built anew, so its id and creation time have to be taken over; with id 0 the
    // update would not address the stored group.
    g.ID = old.ID;
    g.CreatedAt = old.CreatedAt;
    if (!repair_ && d_.chance(10)) {
      // Sealed under another key: no run can open it while a host uses the group.
      domain::IPGroup locked = g;
      const crypto::Box other = World::Must(crypto::NewBox(std::string(crypto::kKeySize, 'o')));
      // The mode is set to one that needs the users, so a run about a host in this group cannot
      // get around the password.
      locked.AuthMode = "basic_only";
      locked.BasicAuthUsers = R"([{"username":"eve","password":")" + World::Must(other.Seal("pw")) + "\"}]";
      // Shares the single repair slot with breakHost, hence the check of repair_ above.
      repair_ = GroupRepaired(g.ID);
      repairIn_ = 1 + static_cast<int>(d_.below(3));
      return Updated<&World::ipGroups>(fmt::format("ip group {}: password under another key", g.ID), locked,
                                       Run::Changes);
    }
    return Updated<&World::ipGroups>(fmt::format("ip group {}: {} {} {}", g.ID, g.Name, g.AuthMode, g.CIDRs), g,
                                     Run::Changes);
  }

  std::optional<Op> deleteGroup() {
    for (const auto& g : c().groups) {
      // Counts both ways of using a group, directly on the host and through a path rule; looking
      // only at the host's own group would delete one that a restrict rule still needs.
      if (std::any_of(c().hosts.begin(), c().hosts.end(), [&](const auto& h) { return HostUses(h, g); })) continue;
      return Deleted<&World::ipGroups>("delete ip group " + g.Name, g.ID, Run::Changes);
    }
    return std::nullopt;
  }

  std::map<std::string, std::string> pages() {
    std::map<std::string, std::string> out;
    if (d_.chance(50)) out["not_found"] = d_.chance(50) ? "<h1>gone</h1>" : "<h1>lost</h1>";
    if (d_.chance(40)) out["unauthorized"] = "<p>who?</p>";
    if (d_.chance(30)) out["forbidden_internal"] = "<p>not here</p>";
    return out;
  }

  std::optional<Op> createProfile() {
    auto name = FreeName(d_, c().profiles, kProfileNames);
    if (!name) return std::nullopt;
    return Created<&World::errorProfiles>("create error profile " + *name, ErrorProfileRecord(*name, false, pages()),
                                          Run::Full);
  }

  std::optional<Op> editProfile() {
    if (c().profiles.empty()) return std::nullopt;
    domain::ErrorProfile p = d_.pick(c().profiles);
    if (d_.chance(25)) {
      // The standard flag moves to this profile, as a fresh installation's start-up might set it.
      auto current = std::find_if(c().profiles.begin(), c().profiles.end(), [](const auto& x) { return x.Standard; });
      std::vector<domain::ErrorProfile> written;
      // The old holder gives the flag up first and the new one takes it second, so at no point
      // between the writes are two profiles marked as standard. If the drawn profile already has
      // the flag, only that one is written.
      if (current != c().profiles.end() && current->ID != p.ID) {
        written.push_back(*current);
        written.back().Standard = false;
      }
      p.Standard = true;
      written.push_back(p);
      return Op{fmt::format("standard flag to error profile {}", p.ID),
                [written](World& w) -> errs::Result<std::uint64_t> {
                  // Each record is copied because the captured ones are const inside the closure
                  // and have to serve for the second database as well.
                  for (auto r : written) VYR_TRY(w.errorProfiles->Update(r));
                  return std::uint64_t{0};
                },
                Run::Full};
    }
    p.SetPages(pages());
    return Updated<&World::errorProfiles>(fmt::format("error profile {}: pages", p.ID), p, Run::Full);
  }

  std::optional<Op> deleteProfile() {
    for (const auto& p : c().profiles) {
      // The standard profile stays even if no host names it, so the error pages switched on at the
      // start are not lost along the way.
      if (p.Standard ||
          std::any_of(c().hosts.begin(), c().hosts.end(), [&](const auto& h) { return h.ErrorProfileID == p.ID; }))
        continue;
      return Deleted<&World::errorProfiles>("delete error profile " + p.Name, p.ID, Run::Full);
    }
    return std::nullopt;
  }

  std::optional<Op> createCert() {
    auto name = FreeName(d_, c().certs, kCertNames);
    if (!name) return std::nullopt;
    auto cert = Cert(*name, d_.chance(70) ? "active" : "pending", std::to_string(d_.below(1000)));
    return Created<&World::certificates>("create certificate " + *name + " " + cert.Status, cert, Run::Changes);
  }

  std::optional<Op> editCert() {
    if (c().certs.empty()) return std::nullopt;
    domain::Certificate cert = d_.pick(c().certs);
    std::string what;
    switch (d_.below(3)) {
      case 0:
        // An active certificate expires; one in another state, pending included, becomes active.
        cert.Status = cert.Status == "active" ? "expired" : "active";
        what = cert.Status;
        break;
      case 1:
        cert.SerialNumber = std::to_string(d_.below(1000));
        cert.Fingerprint = "FP-" + cert.SerialNumber;
        what = "renewed";
        break;
      default:
        if (!renamed(c().certs, kCertNames, cert, what)) return std::nullopt;
    }
    return Updated<&World::certificates>(fmt::format("certificate {}: {}", cert.ID, what), cert, Run::Changes);
  }

  std::optional<Op> deleteCert() {
    for (const auto& cert : c().certs) {
      if (std::any_of(c().hosts.begin(), c().hosts.end(), [&](const auto& h) { return h.CertificateID == cert.ID; }))
        continue;
      return Deleted<&World::certificates>("delete certificate " + cert.Name, cert.ID, Run::Changes);
    }
    return std::nullopt;
  }

  // ---- nodes and sites ----

  std::optional<Op> createProxy() {
    auto name = FreeName(d_, c().proxies, kProxyNames);
    if (!name || c().sites.empty()) return std::nullopt;
    // Addresses are drawn without looking at the other nodes, so two proxies may share one.
    auto n = ProxyRecord(*name, d_.pick(c().sites).ID, d_.pick(kAddresses));
    if (d_.chance(30)) n.AdvertisedIPv6 = "2001:db8::" + std::to_string(1 + d_.below(9));
    return Created<&World::proxyNodes>(fmt::format("create proxy {} on site {}", *name, n.SiteID), n, Run::Changes);
  }

  std::optional<Op> editProxy() {
    if (c().proxies.empty()) return std::nullopt;
    domain::ProxyNode n = d_.pick(c().proxies);
    if (d_.chance(50) && !c().sites.empty()) n.SiteID = d_.pick(c().sites).ID;
    else if (d_.chance(50)) n.AdvertisedIPv4 = d_.pick(kAddresses);
    else n.AdvertisedIPv4Secondary = n.AdvertisedIPv4Secondary.empty() ? "192.0.2.9" : "";
    return Updated<&World::proxyNodes>(fmt::format("proxy {}: site {} {} {}", n.ID, n.SiteID, n.AdvertisedIPv4,
                                                   n.AdvertisedIPv4Secondary),
                                       n, Run::Changes);
  }

  // Maintenance or failover, saved as the failover saves them, then a complete run.
  std::optional<Op> failProxy() {
    if (c().proxies.empty()) return std::nullopt;
    domain::ProxyNode n = d_.pick(c().proxies);
    const bool maintenance = d_.chance(50);
    // Exactly one of two things changes: the maintenance flag is toggled, or the failover time is
    // set or cleared. The time is a constant rather than the clock, so a seed gives the same
    // sequence on each run.
    if (maintenance) n.MaintenanceMode = !n.MaintenanceMode;
    else if (n.FailedOverSince) n.FailedOverSince.reset();
    else n.FailedOverSince = domain::Time(std::chrono::seconds(1700000000));
    return Op{
        fmt::format("proxy {}: maintenance {} failed over {}", n.ID, n.MaintenanceMode, n.FailedOverSince.has_value()),
        [n, maintenance](World& w) -> errs::Result<std::uint64_t> {
          domain::ProxyNode r = n;
          // Only the part that was changed is saved, through the method meant for it.
          VYR_TRY(maintenance ? w.proxyNodes->SaveMaintenance(r) : w.proxyNodes->SaveFailover(r));
          return std::uint64_t{0};
        },
        Run::Full};
  }

  std::optional<Op> deleteProxy() {
    // The last proxy is kept, as with none left there would be little to compare.
    if (c().proxies.size() < 2) return std::nullopt;
    const auto& n = d_.pick(c().proxies);
    return NodeDeleted<&World::proxyNodes>("delete proxy " + n.Name, "proxy", n.ID);
  }

  // The DNS node service plans neither on create nor on update.
  std::optional<Op> createDNS() {
    auto name = FreeName(d_, c().dns, kDNSNames);
    if (!name || c().sites.empty()) return std::nullopt;
    auto n = DNSRecord(*name, d_.pick(c().sites).ID);
    return Created<&World::dnsNodes>(fmt::format("create dns {} on site {} (no run)", *name, n.SiteID), n, Run::None);
  }

  std::optional<Op> moveDNS() {
    if (c().dns.empty() || c().sites.empty()) return std::nullopt;
    domain::DNSNode n = d_.pick(c().dns);
    // The site may turn out to be the present one; the write then changes nothing that matters.
    n.SiteID = d_.pick(c().sites).ID;
    return Updated<&World::dnsNodes>(fmt::format("dns {} to site {} (no run)", n.ID, n.SiteID), n, Run::None);
  }

  std::optional<Op> deleteDNS() {
    if (c().dns.empty()) return std::nullopt;
    const auto& n = d_.pick(c().dns);
    return NodeDeleted<&World::dnsNodes>("delete dns " + n.Name, "dns", n.ID);
  }

  // The site service never plans.
  std::optional<Op> createSite() {
    auto name = FreeName(d_, c().sites, kSiteNames);
    if (!name) return std::nullopt;
    return Created<&World::sites>("create site " + *name + " (no run)", Site(*name), Run::None);
  }

  std::optional<Op> editSite() {
    if (c().sites.empty()) return std::nullopt;
    domain::Site s = d_.pick(c().sites);
    if (d_.chance(40)) {
      // Fields no object depends on.
      std::string what;
      // The rename is tried only if the draw allows it. If no name is free, `renamed` leaves the
      // site untouched and the description is toggled instead.
      if (!d_.chance(50) || !renamed(c().sites, kSiteNames, s, what)) {
        s.Description = s.Description.empty() ? "edge" : "";
        what = "description '" + s.Description + "'";
      }
      return Updated<&World::sites>(fmt::format("site {}: {} (no run)", s.ID, what), s, Run::None);
    }
    if (d_.chance(50)) {
      s.FailoverMode = s.FailoverMode == "active_passive" ? "active_active" : "active_passive";
    } else {
      const auto& other = d_.pick(c().sites);
      // A site never falls back on itself: drawing itself, or having a fallback already, clears
      // the field. Site 1 without one that draws site 2 gets 2, and the next time it is cleared.
      // Two sites may fall back on each other.
      s.EmergencySiteID = other.ID == s.ID || s.EmergencySiteID ? std::nullopt : std::optional(other.ID);
    }
    return Updated<&World::sites>(fmt::format("site {}: {} emergency {} (no run)", s.ID, s.FailoverMode,
                                              s.EmergencySiteID.value_or(0)),
                                  s, Run::None);
  }

  std::optional<Op> deleteSite() {
    for (const auto& s : c().sites) {
      // Serves for proxies, DNS nodes and overrides alike, which all have a SiteID.
      const auto on = [&](const auto& n) { return n.SiteID == s.ID; };
      // Looks at each kind of record that can refer to a site: proxies, DNS nodes, other sites'
      // fallbacks, and hosts through their site list or their overrides.
      const bool used =
          std::any_of(c().proxies.begin(), c().proxies.end(), on) || std::any_of(c().dns.begin(), c().dns.end(), on) ||
          std::any_of(c().sites.begin(), c().sites.end(), [&](const auto& o) { return o.EmergencySiteID == s.ID; }) ||
          std::any_of(c().hosts.begin(), c().hosts.end(), [&](const auto& h) {
            return std::any_of(h.Sites.begin(), h.Sites.end(), [&](const auto& x) { return x.ID == s.ID; }) ||
                   std::any_of(h.Overrides.begin(), h.Overrides.end(), on);
          });
      if (!used) return Deleted<&World::sites>("delete site " + s.Name + " (no run)", s.ID, Run::None);
    }
    return std::nullopt;
  }

  Dice& d_;
  // Groups sealed with this box are written to both databases, so both planners must be able to
  // open them with their own.
  const crypto::Box& box_;
  const std::optional<std::int64_t> port_;
  // Set anew by next and hostOp. `perturbation` does not use it and may be called before either of
  // them.
  const Catalog* c_ = nullptr;
  std::optional<Op> repair_;  // undoes a state no run can plan
  int repairIn_ = 0;          // operations until the repair
};

// The records every sequence starts from; `errorPages` decides whether the error plan is on.
std::vector<Op> Beginning(const crypto::Box& box, bool errorPages) {
  // The order fixes the ids that nodes and sequences rely on: in a new database the first site
  // gets 1 and the second 2, and the nodes refer to them by these numbers. A record added in the
  // middle of its kind would shift them.
  std::vector<Op> ops = {
      Created<&World::sites>("create site a", Site("a"), Run::None),
      Created<&World::sites>("create site b", Site("b"), Run::None),
      Created<&World::proxyNodes>("create proxy pa", ProxyRecord("pa", 1, "192.0.2.1"), Run::Full),
      Created<&World::proxyNodes>("create proxy pb", ProxyRecord("pb", 2, "192.0.2.2"), Run::Full),
      Created<&World::dnsNodes>("create dns da", DNSRecord("da", 1), Run::None),
      Created<&World::dnsNodes>("create dns db", DNSRecord("db", 2), Run::None),
      Created<&World::pools>("create pool web", PoolRecord("web", {Member("w1", "10.0.1.1"), Member("w2", "10.0.1.2")}),
                             Run::Full),
      Created<&World::ipGroups>("create ip group office",
                                IPGroupRecord("office", R"(["10.0.0.0/8"])", "and", {{"alice", "s3cret"}}, box),
                                Run::Full),
      Created<&World::certificates>("create certificate Shop Cert", Cert("Shop Cert", "active", "1"), Run::Full),
  };
  if (errorPages) {
    ops.push_back(Created<&World::errorProfiles>("create standard error profile",
                                                 ErrorProfileRecord("standard", true, {{"not_found", "<h1>gone</h1>"}}),
                                                 Run::Full));
  }
  return ops;
}

class PlanHostsProperty : public ::testing::TestWithParam<std::uint32_t> {};

// Per seed: the start, then 60 to 100 operations, about half of them after one to three
// outcomes on rows.
TEST_P(PlanHostsProperty, StoresWhatACompleteRunStores) {
  // The seed alone determines the whole sequence, so a failure can be repeated by running the case
  // with its seed.
  const std::uint32_t seed = GetParam();
  Twins t;
  Dice dice(seed);
  // Shares the dice with the loop below by reference; both draw from one stream, and an extra draw
  // in either place changes all that follows.
  Moves moves(dice, t.inc.box);
  const std::string where = fmt::format("seed {}", seed);
  for (const Op& op : Beginning(t.inc.box, dice.chance(80)))
    if (!t.step(op, where + ", start")) return;

  // below(41) gives 0 to 40, hence 60 to 100 operations.
  const std::size_t steps = 60 + dice.below(41);
  std::size_t done = 0;
  // Draws that do not fit do not count as done. The second limit ends the loop after three times
  // as many rounds, and the check after the loop then reports it.
  for (std::size_t step = 0; done < steps && step < steps * 3; ++step) {
    const std::string at = fmt::format("{}, step {}", where, done);
    if (dice.chance(50)) {
      for (std::size_t n = 1 + dice.below(3); n > 0; --n) {
        // Read again for each outcome, as the one before may have removed rows or changed their
        // state.
        const auto rows = Table(t.inc);
        if (rows.empty()) break;
        if (!t.step(moves.perturbation(rows), at)) return;
      }
    }
    // Read after the outcomes and from one database only; the other holds the same records, since
    // each step applies the same writes to both and compares the ids they give.
    auto catalog = Read(t.inc);
    ASSERT_OK(catalog) << at;
    std::optional<Op> op = moves.next(*catalog);
    if (!op) continue;
    if (!t.step(*op, at)) return;
    ++done;
  }
  EXPECT_EQ(done, steps) << where << ": too many operations drawn did not fit";
  // At least a third of the host runs must have worked from memory: of 30 runs 10 are enough, as
  // 10 * 3 is not below 30, while 9 would fail. With no such runs at all the check holds.
  EXPECT_GE(t.fromMemory * 3, t.hostRuns)
      << where << ": " << t.fromMemory << " of " << t.hostRuns << " host runs started from the memory";
  EXPECT_GE(t.changesFromMemory * 3, t.changeRuns) << where << ": " << t.changesFromMemory << " of " << t.changeRuns
                                                   << " runs about records started from the memory";
}

INSTANTIATE_TEST_SUITE_P(Seeds, PlanHostsProperty,
                         ::testing::Values(1u, 7u, 42u, 1234u, 4711u, 8086u, 65537u, 99991u, 20261217u, 31337u),
                         [](const auto& info) { return "seed_" + std::to_string(info.param); });

// ---- hand-picked sequences ----

// A written sequence over the twin databases, each step compared as in the random test; after
// a failed step the rest are skipped.
class Script {
 public:
  // The starting records are steps like the others, so the planner under test is warmed up and its
  // rows compared before the sequence proper begins.
  explicit Script(std::string name) : name_(std::move(name)) {
    for (const Op& op : Beginning(t_.inc.box, true)) run(op);
  }

  // The id of the record the step created, else 0.
  std::uint64_t run(const Op& op) {
    if (failed_) return 0;
    // After a difference the two databases no longer match, and further steps would only report
    // consequences of the first one.
    failed_ = !t_.step(op, fmt::format("{}, step {}", name_, steps_++));
    return t_.lastCreated;
  }

  // The settings are brought into stored form after the edit, so an edit need only set a PoolID
  // and may leave the rest of the target alone.
  std::uint64_t host(const std::string& name, const std::function<void(ProxyHost&)>& edit = nullptr) {
    ProxyHost h = HostRecord(name);
    if (edit) edit(h);
    AsTheServiceKeepsIt(h);
    return run(HostCreated(h));
  }

  void update(std::uint64_t id, const std::string& what, const std::function<void(ProxyHost&)>& edit) {
    // Read from one database, edited, and then written to both through the operation.
    auto h = t_.inc.hosts->FindByID(id);
    if (!h) return fail("read host " + std::to_string(id) + ": " + h.error().text());
    edit(*h);
    AsTheServiceKeepsIt(*h);
    run(HostWritten(what, *h));
  }

  void remove(std::uint64_t id) { run(HostsWritten("delete host " + std::to_string(id), {}, {id})); }

  // Another record read, edited and written back, then `how` runs.
  template <auto Repo, typename Edit>
  void edit(std::uint64_t id, const std::string& what, Run how, Edit e) {
    // The edit works on the record as stored now, so fields it does not touch keep their values.
    auto r = (t_.inc.*Repo)->FindByID(id);
    if (!r) return fail("read " + what + ": " + r.error().text());
    e(*r);
    run(Updated<Repo>(what, *r, how));
  }

  void applied() { run(AllApplied()); }
  // Counts only the runs of the planner under test; the fresh planners used for comparison keep
  // their own counters.
  std::uint64_t completeRuns() const { return t_.planner.completeRuns(); }
  // The runs since `before` all started from the memory.
  void fromMemory(std::uint64_t before, const std::string& what) {
    EXPECT_EQ(completeRuns(), before) << name_ << ": " << what << " needed a complete run";
  }
  void outcome(Outcome what, const RowKey& key) { run(Outcomed(what, key)); }

  const crypto::Box& box() const { return t_.inc.box; }
  // On failure an empty host is returned, which is harmless because the script is then marked as
  // failed and `run` skips what would be done with it.
  ProxyHost stored(std::uint64_t id) {
    auto h = t_.inc.hosts->FindByID(id);
    if (!h) fail("read host " + std::to_string(id) + ": " + h.error().text());
    return h ? *h : ProxyHost{};
  }

 private:
  void fail(const std::string& why) {
    // Only the first failure is reported. Once a step has failed, later records are not created,
    // and reading them fails for that reason alone.
    if (failed_) return;
    ADD_FAILURE() << name_ << ": " << why;
    failed_ = true;
  }

  Twins t_;
  std::string name_;
  bool failed_ = false;
  int steps_ = 0;
};

void TTL(ProxyHost& h, std::int64_t seconds) { h.DNSTTLSeconds = seconds; }

// The records of `Beginning`: sites 1 and 2, proxies 1 and 2, DNS nodes 1 and 2, pool 1 "web",
// ip group 1 "office" (10.0.0.0/8), certificate 1 "Shop Cert", standard error profile 1.
struct Sequence {
  const char* name;
  // Each sequence gets a Script of its own, so the ids it counts on start at 1 again.
  std::function<void(Script&)> steps;
};

const Sequence kSequences[] = {
    {"a rename moves a host before another host that shares its DNS name",
     [](Script& s) {
       auto m = s.host("m.example", [](ProxyHost& h) { TTL(h, 60); });
       auto z = s.host("z.example", [](ProxyHost& h) {
         // The other port is what permits the alias m.example, since names must be unique only
         // within one port.
         h.CustomPort = 8443;
         h.SetAliasList(std::vector<std::string>{"m.example"});
         TTL(h, 120);
       });
       s.applied();
       // As z.example this host came after m.example in name order; as a.example it comes before.
       // The record for m.example, which both hosts give rise to, now depends on the other host,
       // which this run is not told about.
       s.update(z, "rename to a.example", [](ProxyHost& h) { h.Hostname = "a.example"; });
       s.update(m, "ttl 90, now the last producer of m.example", [](ProxyHost& h) { TTL(h, 90); });
       s.update(z, "ttl 30, no longer the last producer", [](ProxyHost& h) { TTL(h, 30); });
     }},
    {"the lowest id of a colliding backend name is deleted and the other loses its suffix",
     [](Script& s) {
       auto first = s.host("a-b.example", [](ProxyHost& h) { Pinned(h, "PEM-1"); });
       s.host("a.b.example", [](ProxyHost& h) { Pinned(h, "PEM-2"); });
       s.applied();
       // The run hears only of the deleted host, yet the rows of a.b.example must change too: both
       // names reduce to a_b_example, and with the first host gone the second no longer needs a
       // suffix.
       s.remove(first);
     }},
    {"the lowest id of a colliding backend name is disabled, then enabled again",
     [](Script& s) {
       auto first = s.host("app-1.example", [](ProxyHost& h) { Pinned(h, "PEM-1"); });
       s.host("app.1.example", [](ProxyHost& h) { h.SetPathList(std::vector<domain::PathRule>{Restrict(1)}); });
       s.applied();
       // Only `first` is named in the runs from here on; the rows of app.1.example still have to
       // match those of the complete run after each of them.
       s.update(first, "disable", [](ProxyHost& h) { h.Enabled = false; });
       s.applied();
       s.update(first, "enable", [](ProxyHost& h) { h.Enabled = true; });
     }},
    {"the last host leaving an IP group takes the group object and its shared entries along",
     [](Script& s) {
       auto lab = s.run(Created<&World::ipGroups>("create ip group lab",
                                                  IPGroupRecord("lab", R"(["10.1.0.0/16"])", "ip_only", {}, s.box()),
                                                  Run::Full));
       s.host("b.example", [](ProxyHost& h) { h.IPGroupID = 1; });  // office's entries list lab
       auto direct = s.host("m.example", [&](ProxyHost& h) { h.IPGroupID = lab; });
       auto rule = s.host("z.example",
                          [&](ProxyHost& h) { h.SetPathList(std::vector<domain::PathRule>{Restrict(lab)}); });
       s.applied();
       // The group remains in use through the path rule of z.example, so its object has to stay.
       // Only the next step takes away the last use.
       s.update(direct, "no ip group", [](ProxyHost& h) { h.IPGroupID.reset(); });
       s.update(rule, "no path rules", [](ProxyHost& h) { h.SetPathList(std::vector<domain::PathRule>{}); });
     }},
    {"a host moves to the pool of another host with path rules and another error profile",
     [](Script& s) {
       auto fancy = s.run(Created<&World::errorProfiles>("create error profile fancy",
                                                         ErrorProfileRecord("fancy", false,
                                                                            {{"not_found", "<h1>fancy</h1>"}}),
                                                         Run::Full));
       auto onPool = s.host("m.example", [&](ProxyHost& h) {
         h.PoolID = 1;
         h.SetPathList(std::vector<domain::PathRule>{Restrict(1)});
         h.ErrorProfileID = fancy;
       });
       auto own = s.host("z.example", [](ProxyHost& h) {
         h.SetPathList(std::vector<domain::PathRule>{{"prefix", "/private", "deny", 403, std::nullopt, ""}});
       });
       s.applied();
       // For one step both hosts are on pool web, each with its own path rules and error profile;
       // in the next step the first one leaves.
       s.update(own, "to pool web", [](ProxyHost& h) { h.PoolID = 1; });
       s.update(onPool, "own target", [](ProxyHost& h) { OwnTarget(h, "10.0.0.11", 9090); });
     }},
    {"two hosts share a custom port and the later one leaves it",
     [](Script& s) {
       auto first = s.host("m.example", [](ProxyHost& h) { h.CustomPort = 8443; });
       auto later = s.host("z.example", [](ProxyHost& h) { h.CustomPort = 8443; });
       s.applied();
       // m.example still holds port 8443 after this; the next step moves it too, and then nobody
       // is left there.
       s.update(later, "port 0", [](ProxyHost& h) { h.CustomPort = 0; });
       s.update(first, "port 9443", [](ProxyHost& h) { h.CustomPort = 9443; });
     }},
    {"a certificate two hosts bind is unbound host by host; another one's name collides with it",
     [](Script& s) {
       auto other = s.run(Created<&World::certificates>("create certificate shop-cert",
                                                        Cert("shop-cert", "active", "2"), Run::Full));
       s.host("m.example", [&](ProxyHost& h) { h.CertificateID = other; });
       auto second = s.host("z.example", [](ProxyHost& h) { h.CertificateID = 1; });
       auto third = s.host("b.example", [](ProxyHost& h) { h.CertificateID = 1; });
       s.applied();
       // b.example still binds certificate 1, so it must remain until the following step.
       s.update(second, "no certificate", [](ProxyHost& h) { h.CertificateID.reset(); });
       s.update(third, "no certificate", [](ProxyHost& h) { h.CertificateID.reset(); });
       s.edit<&World::certificates>(other, "certificate shop-cert pending", Run::Full,
                                    [](domain::Certificate& c) { c.Status = "pending"; });
       // Certificate 1 is bound again while the one with the similar name is pending, so the
       // choice of file names is made under changed conditions.
       s.update(third, "certificate 1 again", [](ProxyHost& h) { h.CertificateID = 1; });
     }},
    {"rows left failed, conflicting, drifting or retried are reset by an edit of another host",
     [](Script& s) {
       s.host("m.example");
       auto other = s.host("z.example");
       s.applied();
       // The rows are named as the planner names them for host m.example on the nodes from the
       // start; a key that does not exist would fail the step.
       s.outcome(Outcome::Failed, {"proxy", 1, "route", "m.example"});
       s.outcome(Outcome::Conflict, {"proxy", 1, "backend", "vyr_host_m_example"});
       s.outcome(Outcome::Drift, {"dns", 1, "record", "m.example/A"});
       s.outcome(Outcome::Failed, {"proxy", 2, "route", "m.example"});
       s.outcome(Outcome::Retry, {"proxy", 2, "route", "m.example"});
       s.outcome(Outcome::Conflict, {"proxy", 2, "backend", "vyr_host_m_example"});
       s.outcome(Outcome::Approve, {"proxy", 2, "backend", "vyr_host_m_example"});
       // This run is about z.example alone, but the complete run also deals with the rows of
       // m.example left in other states, and the short one must do the same.
       s.update(other, "ttl 60", [](ProxyHost& h) { TTL(h, 60); });
     }},
    {"a DNS node added and a site switched to active-passive without a run, then a host edit",
     [](Script& s) {
       auto h = s.host("m.example");
       s.run(Created<&World::proxyNodes>("create proxy pc on site 1", ProxyRecord("pc", 1, "192.0.2.3"), Run::Full));
       s.applied();
       // The planner is not told of the new DNS node nor of the changed site; it has to find out
       // about both during the host run below.
       s.run(Created<&World::dnsNodes>("create dns dc on site 1 (no run)", DNSRecord("dc", 1), Run::None));
       s.edit<&World::sites>(1, "site 1 active_passive (no run)", Run::None,
                             [](domain::Site& site) { site.FailoverMode = "active_passive"; });
       s.update(h, "ttl 60", [](ProxyHost& h) { TTL(h, 60); });
     }},
    {"a proxy node deleted and another cleaned up without a run, then a host edit",
     [](Script& s) {
       auto h = s.host("m.example");
       s.applied();
       s.run(NodeDeleted<&World::proxyNodes>("delete proxy pb", "proxy", 2));
       s.run(CleanedUp("proxy", 1));
       // Proxy 2 is gone and the rows of proxy 1 are marked, neither of which the planner heard
       // of. Its memory no longer fits the tables, and the run must still end up where a complete
       // one does.
       s.update(h, "ttl 60", [](ProxyHost& h) { TTL(h, 60); });
     }},
    {"a node's rows cleaned up and removed by the reconciler, then a host edit",
     [](Script& s) {
       auto h = s.host("m.example");
       s.host("z.example", [](ProxyHost& h) { h.IPGroupID = 1; });
       s.applied();
       s.run(CleanedUp("proxy", 2));
       s.applied();
       s.update(h, "ttl 60", [](ProxyHost& h) { TTL(h, 60); });
     }},
    {"runs that fail change nothing and the next host edit catches up",
     [](Script& s) {
       auto broken = s.host("m.example");
       auto other = s.host("z.example");
       s.applied();
       s.update(broken, "points to a pool that is not there", [](ProxyHost& h) { h.PoolID = 999999; });
       s.outcome(Outcome::Failed, {"proxy", 1, "route", "z.example"});
       // Fails as well, although this host is in order: the other one still points at a missing
       // pool, and the complete run fails on that. The new TTL is stored but not yet planned.
       s.update(other, "ttl 60", [](ProxyHost& h) { TTL(h, 60); });
       // Names only the repaired host. The TTL of z.example from the failed run must be caught up
       // here all the same, otherwise the tables differ.
       s.run(HostRepaired(broken));
     }},
    {"the later of two hosts sharing a DNS name on two ports is deleted",
     [](Script& s) {
       s.host("m.example", [](ProxyHost& h) { TTL(h, 60); });
       auto later = s.host("m.example", [](ProxyHost& h) {
         h.CustomPort = 8443;
         TTL(h, 120);
       });
       s.applied();
       // Leaves the host with TTL 60 as the only one that uses m.example, so a record of a host
       // not named in the run goes back to its settings.
       s.remove(later);
     }},
    {"the command line disables host 1, which also marks the rows of ip group 1 and error profile 1",
     [](Script& s) {
       auto first = s.host("m.example", [](ProxyHost& h) { h.IPGroupID = 1; });
       auto other = s.host("z.example", [](ProxyHost& h) { h.IPGroupID = 1; });  // still wants the group
       s.applied();
       // Host 1, group 1 and error profile 1 share the same number, which is what this sequence is
       // about: rows that z.example still needs may get marked along with those of the host.
       s.run(DisabledFromCommandLine(s.stored(first)));
       s.update(other, "ttl 60", [](ProxyHost& h) { TTL(h, 60); });
       s.update(first, "enable", [](ProxyHost& h) { h.Enabled = true; });
     }},
    {"one change deletes a host and renames another onto the freed name",
     [](Script& s) {
       auto gone = s.host("m.example", [](ProxyHost& h) { h.CertificateID = 1; });
       auto moved = s.host("z.example", [](ProxyHost& h) { h.PoolID = 1; });
       s.applied();
       ProxyHost renamed = s.stored(moved);
       renamed.Hostname = "m.example";
       // Both ids are announced in one run, so the planner must treat m.example as belonging to
       // the renamed host and not as removed with the deleted one.
       s.run(HostsWritten("delete m.example and rename z.example to m.example", {renamed}, {gone}));
     }},
    {"a pool renamed onto another pool's backend name, then a host edit",
     [](Script& s) {
       auto second = s.run(Created<&World::pools>("create pool web-1", PoolRecord("web-1", {Member("x", "10.0.2.1")}),
                                                  Run::Full));
       auto h = s.host("m.example", [&](ProxyHost& h) { h.PoolID = second; });
       s.host("z.example", [](ProxyHost& h) { h.PoolID = 1; });
       s.applied();
       // Pool 1 has the lower id and moves onto the name of pool web-1, so the names of a pool
       // that was not written are affected too.
       s.edit<&World::pools>(1, "pool web renamed web.1", Run::Full, [](domain::BackendPool& p) {
         p.Name = "web.1";
         for (auto& m : p.Members) m.ID = 0;
       });
       s.update(h, "ttl 60", [](ProxyHost& h) { TTL(h, 60); });
     }},
};

// Writes of records other than hosts, each planned from the memory.
const Sequence kRecordSequences[] = {
    {"a site renamed and described, then a host edit",
     [](Script& s) {
       auto h = s.host("m.example", [](ProxyHost& h) { TTL(h, 60); });
       s.applied();
       // Taken after the set-up, whose steps include complete runs; only what follows has to
       // manage without one.
       const auto before = s.completeRuns();
       // Name and description of a site show in no object, so this write must not cost the planner
       // its memory.
       s.edit<&World::sites>(1, "site a renamed north", Run::None, [](domain::Site& x) {
         x.Name = "north";
         x.Description = "the northern rack";
       });
       s.update(h, "ttl 90", [](ProxyHost& h) { TTL(h, 90); });
       s.fromMemory(before, "a host edit after a site rename");
     }},
    {"a pool's members, balance and name change under hosts with path rules",
     [](Script& s) {
       s.host("a.example", [](ProxyHost& h) { h.PoolID = 1; });
       s.host("b.example", [](ProxyHost& h) {
         h.PoolID = 1;
         h.SetPathList(std::vector<domain::PathRule>{Restrict(1)});
       });
       s.host("c.example", [](ProxyHost& h) { OwnTarget(h, "10.0.0.10", 8080); });
       s.applied();
       const auto before = s.completeRuns();
       s.edit<&World::pools>(1, "pool web: a member in maintenance, leastconn", Run::Changes,
                             [](domain::BackendPool& p) {
                               p.Balance = "leastconn";
                               p.Members = {Member("w1", "10.0.1.1", true), Member("w3", "10.0.1.3")};
                             });
       s.edit<&World::pools>(1, "pool web renamed api", Run::Changes, [](domain::BackendPool& p) {
         p.Name = "api";
         for (auto& m : p.Members) m.ID = 0;
       });
       // No host uses this pool; a new record without any use must not lead to a complete run
       // either.
       s.run(Created<&World::pools>("create pool spare", PoolRecord("spare", {Member("s", "10.0.3.1")}), Run::Changes));
       s.fromMemory(before, "pool writes");
     }},
    {"a certificate expires and comes back while another one's file name collides with it",
     [](Script& s) {
       auto other = s.run(Created<&World::certificates>("create certificate shop-cert",
                                                        Cert("shop-cert", "active", "7"), Run::Changes));
       s.host("a.example", [&](ProxyHost& h) { h.CertificateID = other; });
       s.host("b.example", [](ProxyHost& h) { h.CertificateID = 1; });
       s.applied();
       const auto before = s.completeRuns();
       s.edit<&World::certificates>(1, "Shop Cert expired", Run::Changes,
                                    [](domain::Certificate& c) { c.Status = "expired"; });
       s.edit<&World::certificates>(1, "Shop Cert renewed and active", Run::Changes, [](domain::Certificate& c) {
         c.Status = "active";
         c.SerialNumber = "8";
         c.Fingerprint = "FP-8";
       });
       // Ends the clash with "Shop Cert", so the file names of both certificates may change
       // although only this one was written.
       s.edit<&World::certificates>(other, "shop-cert renamed wild", Run::Changes,
                                    [](domain::Certificate& c) { c.Name = "wild"; });
       s.fromMemory(before, "certificate writes");
     }},
    {"an IP group renamed and given other networks while a host and a restrict rule use it",
     [](Script& s) {
       s.host("a.example", [](ProxyHost& h) { h.IPGroupID = 1; });
       s.host("b.example", [](ProxyHost& h) { h.SetPathList(std::vector<domain::PathRule>{Restrict(1)}); });
       auto lab = s.run(Created<&World::ipGroups>("create ip group lab",
                                                  IPGroupRecord("lab", R"(["10.1.0.0/16"])", "ip_only", {}, s.box()),
                                                  Run::Changes));
       s.host("c.example", [&](ProxyHost& h) { h.IPGroupID = lab; });
       s.applied();
       const auto before = s.completeRuns();
       s.edit<&World::ipGroups>(1, "office renamed vpn, networks 10.1.2.0/24", Run::Changes, [](domain::IPGroup& g) {
         g.Name = "vpn";
         g.CIDRs = R"(["10.1.2.0/24"])";
       });
       s.edit<&World::ipGroups>(lab, "lab with a second network", Run::Changes,
                                [](domain::IPGroup& g) { g.CIDRs = R"(["10.1.0.0/16","192.168.1.0/24"])"; });
       s.fromMemory(before, "ip group writes");
     }},
    {"proxy nodes added to a site with a DNS node and to a site of their own",
     [](Script& s) {
       s.host("a.example", [](ProxyHost& h) { TTL(h, 60); });
       s.host("b.example", [](ProxyHost& h) {
         h.AllSites = false;
         h.Sites = {Site("b")};
         // Site() makes a record without an id; the host must refer to the stored site b, which
         // has id 2.
         h.Sites[0].ID = 2;
         h.CustomPort = 8443;
       });
       s.host("c.example", [](ProxyHost& h) { h.PoolID = 1; });
       s.applied();
       const auto before = s.completeRuns();
       s.run(Created<&World::proxyNodes>("create proxy pc on site 1", ProxyRecord("pc", 1, "192.0.2.3"), Run::Changes));
       // Created without a run, so the planner first meets this site when the proxy on it is
       // planned.
       auto third = s.run(Created<&World::sites>("create site c", Site("c"), Run::None));
       s.run(Created<&World::proxyNodes>("create proxy aa on the new site", ProxyRecord("aa", third, "192.0.2.4"),
                                         Run::Changes));
       // No run follows, so it is the next PlanChanges that finds the changed fallback, and that
       // one may need a complete run.
       s.edit<&World::sites>(2, "site b falls back to site c", Run::None,
                             [&](domain::Site& x) { x.EmergencySiteID = third; });
       s.run(Created<&World::proxyNodes>("create proxy pz on site c", ProxyRecord("pz", third, "192.0.2.9"),
                                         Run::Changes));
       s.run(Created<&World::proxyNodes>("create proxy pb2 on site b", ProxyRecord("pb2", 2, "192.0.2.5"),
                                         Run::Changes));
       s.applied();
       s.edit<&World::pools>(1, "pool web renamed api", Run::Changes, [](domain::BackendPool& p) {
         p.Name = "api";
         for (auto& m : p.Members) m.ID = 0;
       });
       // The comparison is exact: one complete run is expected for the changed fallback, so none
       // at all would fail just as two would.
       s.fromMemory(before + 1, "proxy nodes added (a site's failover settings changed once)");
     }},
};

TEST(PlanChangesSequences, StoreWhatACompleteRunStores) {
  for (const auto& sequence : kRecordSequences) {
    // New databases and a new planner for each sequence, so a failure in one does not carry over
    // to the next.
    Script s(sequence.name);
    sequence.steps(s);
  }
}

TEST(PlanHostsSequences, StoreWhatACompleteRunStores) {
  for (const auto& sequence : kSequences) {
    Script s(sequence.name);
    sequence.steps(s);
  }
}

// ---- concurrent callers ----

// Host writers (each on a port of its own, so their names never clash), a caller of complete
// runs and the reconciler's outcomes on one database and one planner; afterwards a fresh
// planner's complete run finds nothing to change.
TEST(PlanHostsConcurrency, CompleteRunAfterwardsChangesNoRow) {
  constexpr std::uint32_t kSeed = 20261217;
  constexpr int kWritesEach = 40, kRuns = 25, kOutcomes = 60;
  const std::vector<std::int64_t> kWriterPorts = {0, 8443, 9443};
  SCOPED_TRACE(fmt::format("seed {}", kSeed));
  fsutil::testing::TempDir dir("vyr-planhosts");
  World w(dir.file("vyr.db"));
  // Only the writes are applied; the kind of run each operation asks for is ignored here.
  for (const Op& op : Beginning(w.box, true)) ASSERT_OK(op.write(w)) << op.label;
  StatePlanner planner(w.deps());
  // One complete run fills the planner's memory before the threads start.
  ASSERT_OK(planner.Plan());

  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kWriterPorts.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each thread has its own dice and moves, since drawing changes them and they are not
      // locked. The seed fixes what a thread draws from a given catalog, but not how the threads
      // interleave.
      Dice dice(kSeed + static_cast<std::uint32_t>(i));
      Moves moves(dice, w.box, kWriterPorts[i]);
      for (int n = 0; n < kWritesEach; ++n) {
        auto catalog = Read(w);
        ASSERT_OK(catalog);
        auto& hosts = catalog->hosts;
        // Each writer sees only the hosts on its port, so no two writers edit or delete the same
        // one. Checking names against this part is enough because the rule applies per port.
        hosts.erase(std::remove_if(hosts.begin(), hosts.end(),
                                   [&](const auto& h) { return h.CustomPort != kWriterPorts[i]; }),
                    hosts.end());
        std::optional<Op> op = moves.hostOp(*catalog);
        if (!op) continue;
        auto created = op->write(w);
        ASSERT_OK(created) << op->label;
        std::vector<std::uint64_t> ids = op->hosts;
        // Does what Twins::step does for the same operation: the id of a new host is known only
        // now.
        if (op->plansCreated) ids.push_back(*created);
        EXPECT_OK(planner.PlanHosts(ids)) << op->label;
      }
    });
  }
  threads.emplace_back([&] {
    Dice dice(kSeed + 10);
    for (int n = 0; n < kRuns; ++n) {
      // Pool 1 comes from the starting records, and no thread here deletes pools, so it is always
      // found.
      auto pool = w.pools->FindByID(1);
      ASSERT_OK(pool);
      pool->Members = {Member("w1", "10.0.1.1", dice.chance(50)), Member("w2", "10.0.1.2", dice.chance(50))};
      ASSERT_OK(w.pools->Update(*pool));
      // Every other pool write asks for a complete run.
      EXPECT_OK(n % 2 == 0 ? planner.PlanChanges() : planner.Plan());
    }
  });
  threads.emplace_back([&] {
    Dice dice(kSeed + 20);
    Moves moves(dice, w.box);
    for (int n = 0; n < kOutcomes; ++n) {
      // The table is read without holding off the other threads, so the chosen row may be gone or
      // changed when the outcome is written. That is why the result below may be "not found".
      const auto rows = Table(w);
      if (rows.empty()) continue;
      const Op op = moves.perturbation(rows);
      // An approval can meet a row that a run has just made PENDING again.
      if (auto r = op.write(w); !r.ok() && !Gone(r.error())) ADD_FAILURE() << op.label << ": " << r.error().text();
    }
  });
  // The threads use the database and the planner by reference, so they must end before the checks
  // below and before either is destroyed.
  for (auto& t : threads) t.join();

  // Outcomes after the last run, which one more run about a host must settle as well.
  Dice dice(kSeed + 30);
  Moves moves(dice, w.box);
  for (int n = 0; n < 5; ++n) {
    const auto rows = Table(w);
    if (rows.empty()) break;
    const Op op = moves.perturbation(rows);
    // Nothing runs alongside any more, so here even a missing row is a failure.
    ASSERT_OK(op.write(w)) << op.label;
  }
  auto hosts = w.hosts->FindAll();
  ASSERT_OK(hosts);
  // Should no host be left, id 1 is passed instead; a run about a host that does not exist must
  // also bring the rows up to date.
  ASSERT_OK(planner.PlanHosts({hosts->empty() ? std::uint64_t{1} : hosts->front().ID}));
  const auto before = Table(w);
  // Planned on the same database, not on a second one: if the short run left everything as it
  // should be, this one finds nothing to do, and the tables before and after it are equal, ids
  // included.
  ASSERT_OK(StatePlanner(w.deps()).Plan());
  Agree(before, Table(w), fmt::format("seed {}: a complete run after the concurrent ones", kSeed));
}
}  // namespace
}  // namespace vyr::core::reconcile
