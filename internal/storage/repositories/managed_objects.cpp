#include "internal/storage/repositories/managed_objects.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <utility>

#include "internal/core/domain/plan_diff.hpp"
#include "internal/storage/commits_elsewhere.hpp"
#include "internal/storage/repositories/common.hpp"
#include "internal/storage/repositories/managed_object_scan.hpp"

namespace vyr::storage::repositories {

using domain::DesiredObject;
using domain::ManagedObject;
using domain::NodeChanges;
using domain::NodeDesired;

namespace {

// The rows that belong to one proxy host itself (its backend, routes, certificates, rate
// limits, bind, DNS records); IP-group and error-profile objects have source kinds of their own.
constexpr std::string_view kHostOwnObjects = "\"source_kind\" = 'proxy_host'";

// True while the stored row still holds what `read` saw: payload, deleting flag and a state
// of the same kind. Two placeholders: payload, deleting; a third for an exact state.
std::string AsReadCondition(const ManagedObject& read) {
  std::string c = "\"id\" = ? AND \"payload\" IS ? AND \"deleting\" = ? AND ";
  c += read.Pending() ? "\"state\" IN ('PENDING', 'FAILED')" : "\"state\" = ?";
  return c;
}

void BindAsRead(Query& q, const ManagedObject& read) {
  q.bindAll(read.ID, read.Payload, read.Deleting);
  if (!read.Pending()) q.bind(read.State);
}

// The SET of a plan's write over a stored row: the row stays SYNCED only when nothing it
// describes changed. `row` qualifies the stored row's columns, `next` gives a column's new value.
std::string PlannedSet(std::string_view row, const std::function<std::string(std::string_view)>& next) {
  const std::string r(row);
  const std::string keep = "(" + r + "\"payload\" IS " + next("payload") + " AND " + r + "\"deleting\" = 0 AND " + r +
                           "\"state\" = 'SYNCED')";
  return "\"state\" = CASE WHEN " + keep + " THEN 'SYNCED' ELSE 'PENDING' END, \"attempts\" = CASE WHEN " + keep +
         " THEN " + r + "\"attempts\" ELSE 0 END, \"last_error\" = CASE WHEN " + keep + " THEN " + r +
         "\"last_error\" ELSE '' END, \"deleting\" = 0, \"payload\" = " + next("payload") +
         ", \"source_kind\" = " + next("source_kind") + ", \"source_id\" = " + next("source_id") +
         ", \"updated_at\" = " + next("updated_at");
}

// Upsert's update of a row known by its id; placeholders: payload, source kind, source id,
// update time, id. The conditions read the row as it was, as the upsert's do.
std::string RewriteSQL() {
  static const std::map<std::string_view, std::string> kPlaceholder = {
      {"payload", "?1"}, {"source_kind", "?2"}, {"source_id", "?3"}, {"updated_at", "?4"}};
  return "UPDATE \"managed_objects\" SET " +
         PlannedSet("", [](std::string_view column) { return kPlaceholder.at(column); }) + " WHERE \"id\" = ?5";
}

std::string UpsertSQL() {
  const auto& sql = SQLFor(ManagedObject::Meta());
  return sql.insertWithoutID + " ON CONFLICT (\"node_kind\", \"node_id\", \"kind\", \"key\") DO UPDATE SET " +
         PlannedSet("\"managed_objects\".",
                    [](std::string_view column) { return "excluded.\"" + std::string(column) + "\""; }) +
         " RETURNING " + sql.select;
}

ManagedObject PlannedRow(const NodeDesired& node, const DesiredObject& d) {
  ManagedObject o;
  o.NodeKind = std::string(node.nodeKind);
  o.NodeID = node.nodeID;
  o.Kind = std::string(d.kind);
  o.Key = d.key;
  o.Payload = *d.payload;
  o.State = std::string(domain::kStatePending);
  o.SourceKind = std::string(domain::SourceKindOf(d.source));
  o.SourceID = d.sourceID;
  return o;
}

// New rows go in as multi-row inserts of at most this many (16 values each, well below
// SQLite's 32766 parameters); sizes are powers of two so the connection keeps few distinct
// statements.
constexpr std::size_t kInsertBatch = 1024;

// Rows of one read of Each: a few hundred kilobytes at most, read in a few milliseconds.
constexpr std::size_t kEachPageRows = 256;

// The new rows of these nodes, in their order, at most `most` (a power of two) per statement.
errs::Error InsertNew(const Database& db, const std::vector<const NodeChanges*>& nodes,
                      std::size_t most = kInsertBatch) {
  std::vector<ManagedObject> fresh;
  std::size_t count = 0;
  for (const NodeChanges* c : nodes) count += c->inserted.size();
  fresh.reserve(count);
  for (const NodeChanges* c : nodes)
    for (const DesiredObject* d : c->inserted) fresh.push_back(PlannedRow(*c->node, *d));
  // The rows are written from where they are: the batches hold pointers, not copies.
  std::vector<void*> batch;
  batch.reserve(std::min(most, fresh.size()));
  std::size_t done = 0;
  while (done < fresh.size()) {
    std::size_t n = most;
    while (n > fresh.size() - done) n /= 2;
    batch.clear();
    for (std::size_t i = done; i < done + n; ++i) batch.push_back(&fresh[i]);
    VYR_TRY(InsertRecords(db, ManagedObject::Meta(), batch, std::source_location::current()));
    done += n;
  }
  return {};
}

class SQLManagedObjects final : public ManagedObjectRepository {
 public:
  explicit SQLManagedObjects(Database db)
      : db_(std::move(db)), upsert_(UpsertSQL()), rewrite_(RewriteSQL()), watch_(db_.Watch({"managed_objects"})) {}

  errs::Error Upsert(ManagedObject& obj) override {
    const auto& sql = SQLFor(ManagedObject::Meta());
    ManagedObject row = obj;
    row.ID = 0;
    row.State = std::string(domain::kStatePending);
    row.CreatedAt = row.UpdatedAt = Now();
    Query q(db_, upsert_);
    for (const FieldDesc* f : sql.columns)
      if (f->role != core::domain::ColumnRole::PrimaryKey) BindField(q, *f, &row);
    VYR_ASSIGN_OR_RETURN(auto r, q.next());
    if (!r) return errs::New("upsert returned no row");
    obj = RowOf<ManagedObject>(q);
    auto done = q.next();
    return done ? errs::Error() : done.error();
  }

  errs::Error UpsertAll(std::vector<ManagedObject>& objs) override {
    return db_.Transaction([&]() -> errs::Error {
      for (auto& o : objs) VYR_TRY(Upsert(o));
      return {};
    });
  }

  errs::Error StoreNode(std::string_view nodeKind, std::uint64_t nodeID, std::vector<ManagedObject>& desired) override {
    return db_.Transaction([&]() -> errs::Error {
      std::set<std::pair<std::string, std::string>> wanted;
      for (auto& o : desired) {
        VYR_TRY(Upsert(o));
        wanted.emplace(o.Kind, o.Key);
      }
      VYR_ASSIGN_OR_RETURN(auto rows, ForNode(nodeKind, nodeID));
      for (const auto& r : rows) {
        if (!domain::PlanMayRetire(r.SourceKind, r.Deleting) || wanted.count({r.Kind, r.Key})) continue;
        VYR_TRY(markDeleting("WHERE \"id\" = ?", r.ID));
      }
      return {};
    });
  }

  errs::Error StoreDesired(const std::vector<NodeDesired>& nodes) override {
    domain::PlanDiff diff(nodes);
    VYR_TRY(ScanManagedObjects(db_, [&](std::string_view nodeKind, std::uint64_t nodeID, const StoredObject& row) {
      diff.compare(nodeKind, nodeID, row);
    }));
    for (const auto& c : std::move(diff).changes()) VYR_TRY(db_.Transaction([&] { return writeChanges(c); }));
    return {};
  }

  errs::Error StoreTouched(const std::vector<TouchedNode>& nodes) override {
    std::vector<NodeDesired> refs(nodes.size());
    std::vector<NodeChanges> changes(nodes.size());
    std::vector<std::set<std::pair<std::string_view, std::string_view>>> visited(nodes.size());
    std::map<std::pair<std::string_view, std::uint64_t>, std::size_t> byNode;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const TouchedNode& n = nodes[i];
      refs[i] = NodeDesired{n.nodeKind, n.nodeID, nullptr};
      changes[i].node = &refs[i];
      byNode.emplace(std::make_pair(n.nodeKind, n.nodeID), i);
      for (const auto& [kind, key] : n.keys) {
        if (!visited[i].emplace(kind, key).second) continue;
        const DesiredObject* wanted = n.desired->find(kind, key);
        VYR_ASSIGN_OR_RETURN(auto row, FindStoredObject(db_, n.nodeKind, n.nodeID, kind, key));
        if (row) changes[i].note(*row, wanted);
        else if (wanted) changes[i].inserted.push_back(wanted);
      }
    }
    VYR_TRY(ScanUnsettledObjects(db_, [&](std::string_view nodeKind, std::uint64_t nodeID, const StoredObject& row) {
      auto it = byNode.find(std::make_pair(nodeKind, nodeID));
      if (it == byNode.end() || visited[it->second].count(std::make_pair(row.Kind, row.Key))) return;
      const std::size_t i = it->second;
      changes[i].note(row, nodes[i].desired->find(row.Kind, row.Key));
    }));
    std::size_t rows = 0;
    for (const auto& c : changes) rows += c.inserted.size() + c.upserted.size() + c.markedDeleting.size();
    // The rows are derived from the records, whose own writes waited for the disk: a store lost
    // with the machine is planned again by the next complete run, the first after a start.
    constexpr storage::Durability kDerived = storage::Durability::Process;
    if (rows > kInsertBatch) {
      // A large one (every row of a failed node rewritten, say) goes node by node, so that the
      // reconciler's outcomes are not held up behind one long write.
      for (const auto& c : changes)
        if (!c.empty()) VYR_TRY(db_.Transaction([&] { return writeChanges(c); }, kDerived));
      return {};
    }
    // A write of a few hosts costs one commit, not one per node. Its new rows go in one by one,
    // in node order as the nodes one by one would number them: a statement of one row needs no
    // copies of the pages it changes to undo itself, which a statement of many rows inside a
    // transaction keeps, page by page through a temporary file.
    return db_.Transaction(
        [&]() -> errs::Error {
          std::vector<const NodeChanges*> all;
          for (const auto& c : changes) all.push_back(&c);
          VYR_TRY(InsertNew(db_, all, 1));
          for (const auto& c : changes) VYR_TRY(writeChanges(c, false));
          return {};
        },
        kDerived);
  }

  errs::Error MarkDeleting(std::string_view nodeKind, std::uint64_t nodeID, std::string_view kind,
                           std::string_view key) override {
    removals_.fetch_add(1, std::memory_order_acq_rel);
    return markDeleting(kOneObject, nodeKind, nodeID, kind, key);
  }
  errs::Error MarkDeletingBySource(std::string_view sourceKind, std::uint64_t sourceID) override {
    removals_.fetch_add(1, std::memory_order_acq_rel);
    return markDeleting("WHERE \"source_kind\" = ? AND \"source_id\" = ?", sourceKind, sourceID);
  }
  errs::Error MarkDeletingForNode(std::string_view nodeKind, std::uint64_t nodeID) override {
    removals_.fetch_add(1, std::memory_order_acq_rel);
    return markDeleting("WHERE \"node_kind\" = ? AND \"node_id\" = ?", nodeKind, nodeID);
  }
  std::uint64_t RemovalsOutsidePlans() const override { return removals_.load(std::memory_order_acquire); }

  errs::Result<std::vector<ManagedObject>> PendingForNode(std::string_view nodeKind, std::uint64_t nodeID) override {
    return FindMany<ManagedObject>(
        db_, "WHERE \"node_kind\" = ? AND \"node_id\" = ? AND \"state\" IN ('PENDING', 'FAILED') ORDER BY \"id\"",
        nodeKind, nodeID);
  }
  errs::Result<std::vector<ManagedObject>> ForNode(std::string_view nodeKind, std::uint64_t nodeID) override {
    return FindMany<ManagedObject>(db_, "WHERE \"node_kind\" = ? AND \"node_id\" = ? ORDER BY \"kind\", \"key\"",
                                   nodeKind, nodeID);
  }
  errs::Result<std::vector<ManagedObject>> All() override {
    return FindMany<ManagedObject>(db_, "ORDER BY \"state\", \"node_kind\", \"node_id\", \"kind\", \"key\"");
  }

  // The rows are read in short pages by key, and `visit` runs between the reads: a slow
  // visitor (a listing sent as fast as its client takes it) holds no read open, so it never
  // stops the log checkpoint. A row that changes state meanwhile may be seen twice or not at all.
  errs::Error Each(const ObjectFilter& filter, const std::function<bool(const ManagedObject&)>& visit) override {
    std::string where;
    auto narrow = [&](std::string_view cond) { where += (where.empty() ? "WHERE " : " AND ") + std::string(cond); };
    if (!filter.NodeKind.empty()) narrow("\"node_kind\" = ?");
    if (filter.NodeID) narrow("\"node_id\" = ?");
    if (!filter.State.empty()) narrow("\"state\" = ?");
    if (!filter.Kind.empty()) narrow("\"kind\" = ?");
    if (filter.Unsynced) narrow("\"state\" <> 'SYNCED'");
    static constexpr std::string_view kOrder =
        " ORDER BY \"state\", \"node_kind\", \"node_id\", \"kind\", \"key\" LIMIT ?";
    const std::string firstSQL = SelectSQL(ManagedObject::Meta(), where + std::string(kOrder));
    // Each further page starts after the last row of the one before, in the state index's order.
    const std::string afterSQL = SelectSQL(
        ManagedObject::Meta(), (where.empty() ? "WHERE " : where + " AND ") +
                                   "(\"state\", \"node_kind\", \"node_id\", \"kind\", \"key\") > (?, ?, ?, ?, ?)" +
                                   std::string(kOrder));
    // A page of the console takes a few dozen rows: whole rows, payloads and all, past them
    // would be read for nothing.
    std::size_t wanted = filter.Rows ? filter.Rows : SIZE_MAX;
    std::vector<ManagedObject> page;
    page.reserve(std::min(kEachPageRows, wanted));
    ManagedObject last;  // the last row of the page before; bound as it is, so kept apart
    for (bool first = true;; first = false) {
      const std::size_t asked = std::min(kEachPageRows, wanted);
      {
        Query q(db_, first ? firstSQL : afterSQL);
        if (!filter.NodeKind.empty()) q.bind(filter.NodeKind);
        if (filter.NodeID) q.bind(*filter.NodeID);
        if (!filter.State.empty()) q.bind(filter.State);
        if (!filter.Kind.empty()) q.bind(filter.Kind);
        if (!first) q.bindAll(last.State, last.NodeKind, last.NodeID, last.Kind, last.Key);
        q.bind(static_cast<std::uint64_t>(asked));
        page.clear();
        for (;;) {
          VYR_ASSIGN_OR_RETURN(auto more, q.next());
          if (!more) break;
          ReadRow(q, ManagedObject::Meta(), &page.emplace_back(), 0);
        }
      }
      for (const auto& row : page) {
        if (!visit(row)) return {};
      }
      wanted -= page.size();
      if (page.size() < asked || wanted == 0) return {};
      last = std::move(page.back());
    }
  }

  errs::Result<std::vector<NodeStateCount>> CountPerNodeAndState() override {
    // The sync view's counters, asked every few seconds: a scan of every object's index entry.
    return keptRead(counts_, [this] { return readCountPerNodeAndState(); });
  }

  errs::Result<std::map<std::string, std::int64_t>> CountPerState() override {
    return keptRead(stateCounts_, [this] { return readCountPerState(); });
  }

  errs::Result<std::vector<HostNodeState>> WorstStatePerHostAndNode() override {
    // The services view asks every few seconds.
    return keptRead(hostStates_, [this] { return readWorstStatePerHostAndNode(); });
  }

 private:
  // A read kept while no row has changed since: then the last answer stands.
  template <typename T>
  struct Kept {
    std::mutex mu;  // guards the members below
    std::optional<T> value;
    std::uint64_t generation = 0;
    std::uint64_t elsewhere = 0;
  };

  // Inside a transaction the reads may see changes no watch has counted yet. The command-line
  // tools change rows from another process, which the watch does not see.
  template <typename T, typename Read>
  errs::Result<T> keptRead(Kept<T>& kept, Read read) {
    bool cacheable = !db_.Held();
    const std::uint64_t generation = watch_->generation();
    std::uint64_t elsewhere = 0;
    if (cacheable) {
      auto stamp = CommitsElsewhere(db_);
      cacheable = stamp.ok();
      if (stamp) elsewhere = *stamp;
    }
    if (cacheable) {
      std::lock_guard lock(kept.mu);
      if (kept.value && kept.generation == generation && kept.elsewhere == elsewhere) return *kept.value;
    }
    VYR_ASSIGN_OR_RETURN(T fresh, read());
    if (cacheable) {
      std::lock_guard lock(kept.mu);
      kept.value = fresh;
      kept.generation = generation;
      kept.elsewhere = elsewhere;
    }
    return fresh;
  }

  errs::Result<std::vector<NodeStateCount>> readCountPerNodeAndState() {
    Query q(db_,
            "SELECT \"node_kind\", \"node_id\", \"state\", count(*) FROM \"managed_objects\" "
            "GROUP BY \"state\", \"node_kind\", \"node_id\"");
    std::vector<NodeStateCount> out;
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) return out;
      out.push_back(NodeStateCount{q.getText(0), q.getUint(1), q.getText(2), q.getInt(3)});
    }
  }

  errs::Result<std::map<std::string, std::int64_t>> readCountPerState() {
    std::map<std::string, std::int64_t> out;
    // Two ranges of the state index around SYNCED; a healthy fleet has few rows there. Written
    // as one OR, SQLite scans the whole index instead, synced rows included.
    Query q(
        db_,
        "SELECT \"state\", count(*) FROM \"managed_objects\" WHERE \"state\" < 'SYNCED' GROUP BY \"state\" "
        "UNION ALL SELECT \"state\", count(*) FROM \"managed_objects\" WHERE \"state\" > 'SYNCED' GROUP BY \"state\"");
    std::int64_t unsynced = 0;
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) break;
      const std::int64_t n = q.getInt(1);
      out[q.getText(0)] = n;
      unsynced += n;
    }
    VYR_ASSIGN_OR_RETURN(const std::int64_t all, ScalarInt(db_, "SELECT count(*) FROM \"managed_objects\""));
    if (all > unsynced) out[std::string(domain::kStateSynced)] = all - unsynced;
    return out;
  }

  errs::Result<std::vector<HostNodeState>> readWorstStatePerHostAndNode() {
    // The source index holds every column used here, in the grouping's order: the rows come
    // grouped already, and folding them here costs less than SQLite's GROUP BY over them.
    Query q(db_,
            "SELECT \"source_id\", \"node_kind\", \"node_id\", CASE \"state\" WHEN 'FAILED' THEN 4 "
            "WHEN 'CONFLICT' THEN 3 WHEN 'DRIFT' THEN 2 WHEN 'PENDING' THEN 1 ELSE 0 END FROM \"managed_objects\" "
            "WHERE " +
                std::string(kHostOwnObjects) + " ORDER BY \"source_id\", \"node_kind\", \"node_id\"");
    static constexpr std::string_view kByRank[] = {domain::kStateSynced, domain::kStatePending, domain::kStateDrift,
                                                   domain::kStateConflict, domain::kStateFailed};
    std::vector<HostNodeState> out;
    std::vector<std::size_t> ranks;
    std::string nodeKind;
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) break;
      const std::uint64_t host = q.getUint(0), node = q.getUint(2);
      q.getText(1, nodeKind);
      auto rank = static_cast<std::size_t>(std::clamp<std::int64_t>(q.getInt(3), 0, 4));
      if (out.empty() || out.back().HostID != host || out.back().NodeID != node || out.back().NodeKind != nodeKind) {
        out.push_back(HostNodeState{host, nodeKind, node, {}});
        ranks.push_back(rank);
      } else {
        ranks.back() = std::max(ranks.back(), rank);
      }
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i].State = kByRank[ranks[i]];
    return out;
  }

 public:
  errs::Error Done(const ManagedObject& applied) override {
    if (applied.Deleting) {
      Query q(db_, "DELETE FROM \"managed_objects\" WHERE " + AsReadCondition(applied));
      BindAsRead(q, applied);
      return q.exec();
    }
    Query q(db_,
            "UPDATE \"managed_objects\" SET \"state\" = 'SYNCED', \"remote_id\" = ?, \"attempts\" = 0, "
            "\"last_error\" = '', \"last_synced_at\" = ?, \"updated_at\" = ? WHERE " +
                AsReadCondition(applied));
    Time now = Now();
    q.bindAll(applied.RemoteID, now, now);
    BindAsRead(q, applied);
    return q.exec();
  }
  errs::Error Failed(const ManagedObject& applied, std::string_view text) override {
    Query q(db_,
            "UPDATE \"managed_objects\" SET \"state\" = 'FAILED', \"attempts\" = \"attempts\" + 1, \"last_error\" = ?, "
            "\"updated_at\" = ? WHERE " +
                AsReadCondition(applied));
    q.bindAll(text, Now());
    BindAsRead(q, applied);
    return q.exec();
  }
  errs::Error Conflict(const ManagedObject& applied, std::string_view text) override {
    return SetState(applied, domain::kStateConflict, text);
  }
  // A lost batch only sends its objects to the node again, which the next cycle does anyway.
  errs::Error RecordTogether(const std::function<errs::Error()>& record) override {
    return db_.Transaction(record, storage::Durability::Process);
  }
  errs::Error Approve(std::uint64_t id) override {
    VYR_ASSIGN_OR_RETURN(
        auto n, ExecCount(db_,
                          "UPDATE \"managed_objects\" SET \"adopted\" = 1, \"state\" = 'PENDING', \"attempts\" = 0, "
                          "\"last_error\" = '', \"updated_at\" = ? WHERE \"id\" = ? AND \"state\" = 'CONFLICT'",
                          Now(), id));
    return n == 0 ? ErrNotFound() : errs::Error();
  }
  errs::Error SetState(std::uint64_t id, std::string_view state, std::string_view lastError) override {
    return ExecCount(db_,
                     "UPDATE \"managed_objects\" SET \"state\" = ?, \"last_error\" = ?, \"updated_at\" = ? "
                     "WHERE \"id\" = ?",
                     state, lastError, Now(), id)
        .error();
  }
  errs::Error SetState(const ManagedObject& asRead, std::string_view state, std::string_view lastError) override {
    Query q(db_, "UPDATE \"managed_objects\" SET \"state\" = ?, \"last_error\" = ?, \"updated_at\" = ? WHERE " +
                     AsReadCondition(asRead));
    q.bindAll(state, lastError, Now());
    BindAsRead(q, asRead);
    return q.exec();
  }

  errs::Result<std::map<std::uint64_t, std::int64_t>> CountPendingPerNode(std::string_view nodeKind) override {
    // "+" keeps the node-kind test off the unique index: through the state index only the few
    // waiting rows are read, not every row of the kind (ten times faster at 100,000 objects).
    Query q(db_,
            "SELECT \"node_id\", count(*) FROM \"managed_objects\" WHERE +\"node_kind\" = ? AND \"state\" IN "
            "('PENDING', 'FAILED') GROUP BY \"node_id\"");
    q.bind(nodeKind);
    std::map<std::uint64_t, std::int64_t> out;
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) return out;
      out[q.getUint(0)] = q.getInt(1);
    }
  }
  errs::Result<std::map<std::string, std::map<std::uint64_t, std::int64_t>, std::less<>>> CountPending() override {
    // Through the state index alone: only the waiting rows are read, once for every kind.
    Query q(db_,
            "SELECT \"node_kind\", \"node_id\", count(*) FROM \"managed_objects\" WHERE \"state\" IN "
            "('PENDING', 'FAILED') GROUP BY \"node_kind\", \"node_id\"");
    std::map<std::string, std::map<std::uint64_t, std::int64_t>, std::less<>> out;
    for (;;) {
      VYR_ASSIGN_OR_RETURN(auto row, q.next());
      if (!row) return out;
      out[q.getText(0)][q.getUint(1)] = q.getInt(2);
    }
  }
  errs::Error DeleteForNode(std::string_view nodeKind, std::uint64_t nodeID) override {
    removals_.fetch_add(1, std::memory_order_acq_rel);
    return ExecCount(db_, "DELETE FROM \"managed_objects\" WHERE \"node_kind\" = ? AND \"node_id\" = ?", nodeKind,
                     nodeID)
        .error();
  }

 private:
  template <typename... A>
  errs::Error markDeleting(std::string_view where, const A&... args) {
    return ExecCount(db_,
                     "UPDATE \"managed_objects\" SET \"deleting\" = 1, \"state\" = 'PENDING', \"attempts\" = 0, "
                     "\"last_error\" = '', \"updated_at\" = ? " +
                         std::string(where),
                     Now(), args...)
        .error();
  }

  // One node's changes inside the caller's transaction; `inserts` false when they were made.
  errs::Error writeChanges(const NodeChanges& c, bool inserts = true) {
    if (inserts) VYR_TRY(InsertNew(db_, {&c}));
    for (std::size_t i = 0; i < c.upserted.size(); ++i) {
      // By the id read: an upsert would take a number of the table's sequence for nothing.
      auto row = PlannedRow(*c.node, *c.upserted[i]);
      VYR_ASSIGN_OR_RETURN(const int changed, ExecCount(db_, rewrite_, row.Payload, row.SourceKind, row.SourceID, Now(),
                                                        c.upsertedIDs[i]));
      // Gone since it was read (removed once its node confirmed the delete): in again.
      if (changed == 0) VYR_TRY(Upsert(row));
    }
    for (const auto& [kind, key] : c.markedDeleting)
      VYR_TRY(markDeleting(kOneObject, c.node->nodeKind, c.node->nodeID, kind, key));
    return {};
  }

  static constexpr std::string_view kOneObject =
      "WHERE \"node_kind\" = ? AND \"node_id\" = ? AND \"kind\" = ? AND \"key\" = ?";

  Database db_;
  std::string upsert_;
  std::string rewrite_;
  std::atomic<std::uint64_t> removals_{0};
  std::shared_ptr<const TableWatch> watch_;
  Kept<std::vector<NodeStateCount>> counts_;
  Kept<std::map<std::string, std::int64_t>> stateCounts_;
  Kept<std::vector<HostNodeState>> hostStates_;
};

}  // namespace

std::unique_ptr<ManagedObjectRepository> NewManagedObjectRepository(Database db) {
  return std::make_unique<SQLManagedObjects>(std::move(db));
}

}  // namespace vyr::storage::repositories
