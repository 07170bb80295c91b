/*
 * Tests the wake-up loop, node cycles, clean-up and status rules. The loop tests drive RunLoop
 * directly with a cycle that the test can hold. The ReconcilerTest fixture joins repositories over
 * a temporary database with mock drivers, a stub planner, a stub failover and a clock moved by
 * hand; a test stores nodes and objects, calls Run or CleanupNode, then reads the rows and log
 * lines back. Run joins its node threads before it returns, so plain variables used by mock
 * actions may be changed between two runs.
 */
#include "internal/core/reconcile/reconciler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/errs/errs_test_support.hpp"

#include <atomic>
#include <thread>

#include "internal/core/reconcile/apply.hpp"
#include "internal/core/reconcile/failover.hpp"
#include "internal/core/reconcile/planner_test_support.hpp"
#include "internal/core/services/node_access_test_support.hpp"
#include "internal/drivers/drivers_test_support.hpp"
#include "internal/i18n/error.hpp"

namespace vyr::core::reconcile {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::AtLeast;
using ::testing::InSequence;
using ::testing::NiceMock;
using ::testing::Return;
using SV = std::string_view;

// ---- loop ----

TEST(NextTick, MissedTicksAreSkipped) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  struct Case {
    int next, now, want;
  };
  // The first case is still ahead of `now` and stays at 10. For 59, 49 / 10 gives 4, plus 1 is 5,
  // so 10 + 50 = 60. Cases two and six... see the grid: a `now` of 10 or 60 lies on it and moves
  // on to 20 or 70.
  for (const Case& c : {Case{10, 5, 10}, Case{10, 10, 20}, Case{10, 55, 60}, Case{10, 59, 60}, Case{10, 60, 70}}) {
    EXPECT_EQ(NextTick(t0 + std::chrono::seconds(c.next), t0 + std::chrono::seconds(c.now), 10s),
              t0 + std::chrono::seconds(c.want))
        << c.next << " " << c.now;
  }
}

// A cycle the test holds until it lets it go.
struct HeldCycles {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int released = 0;

  // Each cycle takes a number and leaves once that many releases were given. Counting keeps a
  // release that comes before its cycle waits: after two releases, cycles 1 and 2 both pass.
  void operator()() {
    std::unique_lock<std::mutex> lock(mu);
    const int me = ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= me; });
  }
  // Returns at once when the n-th cycle has already begun, so the test cannot miss a start.
  void awaitStarted(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    ++released;
    cv.notify_all();
  }
};

TEST(RunLoop, WakeUpsAndTicksDuringALongCycleGiveOneMore) {
  WakeQueue queue;
  HeldCycles cycles;
  Context ctx = Context::WithCancel(Context::Background());
  // With a period of 24h the ticker stays silent, and the ticks below are made by hand.
  std::thread loop([&] { RunLoop(ctx, queue, 24h, [&] { cycles(); }); });
  cycles.awaitStarted(1);  // the first cycle runs at once, unasked
  // The first cycle is held here, so ten triggers and five ticks come down to two flags, which one
  // Wait takes together.
  for (int i = 0; i < 10; ++i) queue.Trigger();
  for (int i = 0; i < 5; ++i) queue.Tick();  // a ticker that fell behind
  EXPECT_TRUE(queue.Pending());
  cycles.release();
  cycles.awaitStarted(2);
  // Not a race: Wait clears the flags before the second cycle starts, and awaitStarted(2) has seen
  // that start.
  EXPECT_FALSE(queue.Pending()) << "the second cycle answers every wake-up that came before it";
  queue.Trigger();
  cycles.release();
  cycles.awaitStarted(3);
  EXPECT_FALSE(queue.Pending());
  // Cancelled while the third cycle is held, so that after its release the loop finds the context
  // ended and starts no fourth.
  ctx.cancel();
  cycles.release();
  loop.join();
  // Read without the mutex, as the loop's thread has been joined.
  EXPECT_EQ(cycles.started, 3);
}

TEST(RunLoop, EndsWithItsContextWhileWaiting) {
  WakeQueue queue;
  std::atomic<int> n{0};
  Context ctx = Context::WithCancel(Context::Background());
  // The period of 1h leaves the loop waiting after its first cycle, so it has to be the
  // cancellation that wakes it.
  std::thread loop([&] { RunLoop(ctx, queue, 1h, [&] { ++n; }); });
  while (n.load() == 0) std::this_thread::sleep_for(1ms);
  ctx.cancel();
  loop.join();
  EXPECT_EQ(n.load(), 1);
  // On an ended context Wait returns at once instead of blocking.
  EXPECT_FALSE(queue.Wait(ctx));
}

TEST(RunLoop, TheTickerAsksForCycles) {
  WakeQueue queue;
  std::atomic<int> n{0};
  Context ctx = Context::WithCancel(Context::Background());
  // The first cycle comes unasked; the second and third can come only from the ticker, as nothing
  // triggers the queue.
  std::thread loop([&] { RunLoop(ctx, queue, 5ms, [&] { ++n; }); });
  while (n.load() < 3) std::this_thread::sleep_for(1ms);
  ctx.cancel();
  loop.join();
}

// ---- reconciler over real repositories and mock or fake drivers ----

struct CountingPlanner final : services::Planner {
  // Atomic because the cycle may run on another thread than the one that reads the count.
  std::atomic<int> calls{0};
  // Returned by each call; no error unless a test sets one.
  errs::Error result;
  errs::Error Plan() override {
    ++calls;
    return result;
  }
};

struct StubFailover final : FailoverEvaluator {
  std::atomic<int> calls{0};
  // Lets a test look at the state of things at the moment failover is evaluated.
  std::function<void()> onEvaluate;
  bool changed = false;
  errs::Result<bool> Evaluate(const Context&) override {
    ++calls;
    if (onEvaluate) onEvaluate();
    return changed;
  }
};

struct LogLines {
  // Node tasks log from several threads at once.
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink holds `this`, so the object has to stay where it is for as long as the logger is
  // used.
  std::shared_ptr<logging::Logger> logger = std::make_shared<logging::Logger>(logging::Level::Debug,
                                                                              [this](std::string_view l) {
                                                                                std::lock_guard<std::mutex> g(mu);
                                                                                lines.emplace_back(l);
                                                                              });
  std::size_t count(std::string_view needle) {
    std::lock_guard<std::mutex> g(mu);
    std::size_t n = 0;
    // Counts lines that contain the text, not occurrences: a line adds 1 at most.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// A probe answer with the base configuration in order and no hint, which makes a node without
// outstanding objects HEALTHY.
const drivers::ProxyInfo kHealthyProxy{"2.6.12", 1, true, ""};
const drivers::DNSInfo kRouterOS{"7.15", true, 0, true, {"A", "AAAA", "CNAME"}};

struct ReconcilerTest : ::testing::Test {
  // Declared before the world, so it is destroyed after it: the directory outlasts the database
  // inside it.
  storage::testing::TempDir dir;
  testing::World w{dir.file("vyr.db")};
  // The clock that the reconciler sees. Node threads read it during a run, hence nowMu.
  domain::Time now = std::chrono::system_clock::now();
  std::mutex nowMu;
  LogLines logs;
  NiceMock<drivers::MockProxyDriver> proxy;
  NiceMock<drivers::MockDNSDriver> dns;
  std::shared_ptr<CountingPlanner> planner = std::make_shared<CountingPlanner>();
  std::shared_ptr<StubFailover> failover = std::make_shared<StubFailover>();
  // The tests mostly call Run themselves; the 1h decides when planning and drift checks fall due,
  // and Advance moves the clock past it.
  Options options{24h, 1h};

  // By default the nodes answer the probe and hold nothing. Tests replace single answers; calls
  // without an expectation pass silently because the mocks are NiceMocks.
  void SetUp() override {
    ON_CALL(proxy, Probe(_)).WillByDefault(Return(kHealthyProxy));
    ON_CALL(proxy, Routes(_)).WillByDefault(Return(std::vector<drivers::Route>{}));
    ON_CALL(proxy, Backends(_)).WillByDefault(Return(std::vector<drivers::Backend>{}));
    ON_CALL(proxy, Certificates(_)).WillByDefault(Return(std::vector<drivers::CertificateInfo>{}));
    ON_CALL(proxy, GeneralFiles(_)).WillByDefault(Return(std::vector<std::string>{}));
    ON_CALL(proxy, MapEntries(_, _)).WillByDefault(Return(std::vector<drivers::Route>{}));
    ON_CALL(dns, Probe(_)).WillByDefault(Return(kRouterOS));
    ON_CALL(dns, Records(_)).WillByDefault(Return(std::vector<drivers::Record>{}));
  }

  // `objects` replaces the world's work queue when given.
  ReconcilerDeps Deps(services::DriverFactories factories,
                      storage::repositories::ManagedObjectRepository* objects = nullptr) {
    // The result refers to members of the fixture, which outlive a reconciler made inside a test.
    // No transaction repository is set here, so leftover transactions are skipped unless a test
    // adds one.
    ReconcilerDeps d{.proxyNodes = *w.proxyNodes,
                     .dnsNodes = *w.dnsNodes,
                     .objects = objects != nullptr ? *objects : *w.objects,
                     .certificates = *w.certificates,
                     .box = w.box,
                     .planner = planner.get(),
                     .failover = failover,
                     .options = options};
    d.logger = logs.logger;
    d.factories = std::move(factories);
    // Reads the fixture's clock at each call, so Advance also acts on a reconciler that already
    // exists.
    d.now = [this] {
      std::lock_guard<std::mutex> g(nowMu);
      return now;
    };
    return d;
  }
  ReconcilerDeps Deps() { return Deps(services::testing::ForwardingFactories(proxy, dns)); }

  // Sealed with the same box that Deps hands to the reconciler, which needs it to build a driver
  // for the node.
  std::string Sealed() { return *w.box.Seal(services::EncodeCredentials({"admin", "secret"})); }
  domain::ProxyNode ProxyNode(const std::string& name) {
    domain::ProxyNode n;
    n.Name = name;
    n.SiteID = 1;
    n.Type = "haproxy";
    n.EndpointURL = "http://" + name;
    n.Credentials = Sealed();
    n.AdvertisedIPv4 = "192.0.2.1";
    // Create fills in the id, which the tests then use to address the node.
    EXPECT_OK(w.proxyNodes->Create(n));
    return n;
  }
  domain::DNSNode DNSNode(const std::string& name) {
    domain::DNSNode n;
    n.Name = name;
    n.SiteID = 1;
    n.Type = "mikrotik_routeros";
    n.EndpointURL = "http://" + name;
    n.Credentials = Sealed();
    EXPECT_OK(w.dnsNodes->Create(n));
    return n;
  }
  // Queues an object for a node, with the id filled in by Upsert. A freshly stored object is
  // pending, so the next run applies it unless the test calls Done first.
  domain::ManagedObject Object(std::string_view nodeKind, std::uint64_t nodeID, std::string kind, std::string key,
                               std::string payload) {
    domain::ManagedObject o;
    o.NodeKind = nodeKind;
    o.NodeID = nodeID;
    o.Kind = std::move(kind);
    o.Key = std::move(key);
    o.Payload = std::move(payload);
    o.SourceKind = "proxy_host";
    EXPECT_OK(w.objects->Upsert(o));
    return o;
  }
  // Reads the row afresh, since the copies a test holds do not follow the database. For an unknown
  // id it gives an empty object, so a comparison with an expected state fails.
  domain::ManagedObject Row(std::uint64_t id) {
    auto all = w.objects->All();
    for (auto& r : *all)
      if (r.ID == id) return r;
    return {};
  }
  bool Gone(std::uint64_t id) {
    auto all = w.objects->All();
    return std::none_of(all->begin(), all->end(), [&](const auto& r) { return r.ID == id; });
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> g(nowMu);
    // The cast is needed where the system clock is coarser than nanoseconds, as there is no
    // implicit conversion that loses precision.
    now += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
};

TEST_F(ReconcilerTest, OutcomesAreRecordedAndCounted) {
  const auto edge = ProxyNode("edge");
  const auto dnsNode = DNSNode("resolver");
  const auto ok = Object("proxy", edge.ID, "route", "a.example", R"({"host":"a.example","backend":"vyr_host_a"})");
  const auto bad = Object("proxy", edge.ID, "route", "b.example", R"({"host":"b.example","backend":"vyr_host_b"})");
  const auto gone = Object("proxy", edge.ID, "route", "c.example", R"({"host":"c.example","backend":"vyr_host_c"})");
  ASSERT_OK(w.objects->MarkDeleting("proxy", edge.ID, "route", "c.example"));
  const auto rec = Object("dns", dnsNode.ID, "record", "a.example/A",
                          R"({"name":"a.example","type":"A","values":["192.0.2.1"],"ttl_seconds":300})");

  // WillOnce covers both runs of this test: an object that is SYNCED must not be pushed again.
  EXPECT_CALL(proxy, SetRoute(_, drivers::Route{"a.example", "vyr_host_a"})).WillOnce(Return(errs::Error()));
  // Refuses every time, because a failed object comes back in the second run.
  EXPECT_CALL(proxy, SetRoute(_, drivers::Route{"b.example", "vyr_host_b"}))
      .WillRepeatedly(Return(errs::New("refused")));
  EXPECT_CALL(proxy, DeleteRoute(_, SV("c.example"))).WillOnce(Return(errs::Error()));
  EXPECT_CALL(dns, Records(_))
      .WillRepeatedly(Return(std::vector<drivers::Record>{{"*1", "a.example", "A", "10.9.9.9", 0, "manual"}}));
  // What the first cycle's drift check finds on the node.
  ON_CALL(proxy, Routes(_)).WillByDefault(Return(std::vector<drivers::Route>{{"a.example", "vyr_host_a"}}));

  Reconciler r(Deps());
  r.Run(Context::Background());

  EXPECT_EQ(Row(ok.ID).State, "SYNCED");
  EXPECT_TRUE(Row(ok.ID).LastSyncedAt);
  EXPECT_EQ(Row(bad.ID).State, "FAILED");
  EXPECT_EQ(Row(bad.ID).Attempts, 1);
  EXPECT_EQ(Row(bad.ID).LastError, "refused");
  // Once the node has let go of it, a deleting object loses its row instead of becoming SYNCED.
  EXPECT_TRUE(Gone(gone.ID));
  EXPECT_EQ(Row(rec.ID).State, "CONFLICT");
  EXPECT_EQ(Row(rec.ID).LastError,
            R"({"key":"sync.conflict_foreign","params":{"name":"a.example","type":"A","values":"10.9.9.9"}})");
  // One failure leaves the proxy SYNC_PENDING; a conflict leaves the DNS node HEALTHY.
  EXPECT_EQ(w.proxyNodes->FindByID(edge.ID)->Status, "SYNC_PENDING");
  EXPECT_EQ(w.dnsNodes->FindByID(dnsNode.ID)->Status, "HEALTHY");
  // The first failure is logged with attempts=1 and stored with the same count.
  EXPECT_EQ(logs.count("msg=\"job failed\" node=edge kind=proxy object=route/b.example attempts=1 error=refused"), 1u);
  EXPECT_EQ(logs.count("msg=\"foreign records, waiting for approval\" node=resolver kind=dns "
                       "object=record/a.example/A values=[10.9.9.9]"),
            1u);
  EXPECT_EQ(logs.count("msg=\"job done\" node=edge kind=proxy object=route/c.example deleting=true"), 1u);

  // A failed object is tried again on every cycle.
  r.Run(Context::Background());
  // The count goes on from the stored 1, which shows that the outcome of the first run was
  // written.
  EXPECT_EQ(Row(bad.ID).Attempts, 2);
  EXPECT_EQ(logs.count("attempts=2"), 1u);
}

// The work queue as the reconciler meets it when the store of a success fails.
class DoneFails final : public storage::repositories::ManagedObjectRepository {
 public:
  explicit DoneFails(std::shared_ptr<ManagedObjectRepository> inner) : in_(std::move(inner)) {}
  // The one method that differs: an object can be applied, but its success cannot be written. The
  // rest forwards to the real repository, so reads and failures behave as usual.
  errs::Error Done(const domain::ManagedObject&) override { return errs::New("database is locked"); }
  errs::Error Upsert(domain::ManagedObject& o) override { return in_->Upsert(o); }
  errs::Error UpsertAll(std::vector<domain::ManagedObject>& o) override { return in_->UpsertAll(o); }
  errs::Error StoreNode(std::string_view k, std::uint64_t id, std::vector<domain::ManagedObject>& d) override {
    return in_->StoreNode(k, id, d);
  }
  errs::Error StoreDesired(const std::vector<domain::NodeDesired>& n) override { return in_->StoreDesired(n); }
  errs::Error StoreTouched(const std::vector<storage::repositories::TouchedNode>& n) override {
    return in_->StoreTouched(n);
  }
  std::uint64_t RemovalsOutsidePlans() const override { return in_->RemovalsOutsidePlans(); }
  errs::Error MarkDeleting(std::string_view a, std::uint64_t b, std::string_view c, std::string_view d) override {
    return in_->MarkDeleting(a, b, c, d);
  }
  errs::Error MarkDeletingBySource(std::string_view a, std::uint64_t b) override {
    return in_->MarkDeletingBySource(a, b);
  }
  errs::Error MarkDeletingForNode(std::string_view a, std::uint64_t b) override {
    return in_->MarkDeletingForNode(a, b);
  }
  errs::Result<std::vector<domain::ManagedObject>> PendingForNode(std::string_view a, std::uint64_t b) override {
    return in_->PendingForNode(a, b);
  }
  errs::Result<std::vector<domain::ManagedObject>> ForNode(std::string_view a, std::uint64_t b) override {
    return in_->ForNode(a, b);
  }
  errs::Result<std::vector<domain::ManagedObject>> All() override { return in_->All(); }
  errs::Error Each(const storage::repositories::ObjectFilter& f,
                   const std::function<bool(const domain::ManagedObject&)>& v) override {
    return in_->Each(f, v);
  }
  errs::Result<std::vector<storage::repositories::NodeStateCount>> CountPerNodeAndState() override {
    return in_->CountPerNodeAndState();
  }
  errs::Result<std::map<std::string, std::int64_t>> CountPerState() override { return in_->CountPerState(); }
  errs::Result<std::vector<storage::repositories::HostNodeState>> WorstStatePerHostAndNode() override {
    return in_->WorstStatePerHostAndNode();
  }
  errs::Error Failed(const domain::ManagedObject& o, std::string_view t) override { return in_->Failed(o, t); }
  errs::Error Conflict(const domain::ManagedObject& o, std::string_view t) override { return in_->Conflict(o, t); }
  errs::Error RecordTogether(const std::function<errs::Error()>& r) override { return in_->RecordTogether(r); }
  errs::Error Approve(std::uint64_t id) override { return in_->Approve(id); }
  errs::Error SetState(std::uint64_t id, std::string_view s, std::string_view e) override {
    return in_->SetState(id, s, e);
  }
  errs::Error SetState(const domain::ManagedObject& o, std::string_view s, std::string_view e) override {
    return in_->SetState(o, s, e);
  }
  errs::Result<std::map<std::uint64_t, std::int64_t>> CountPendingPerNode(std::string_view k) override {
    return in_->CountPendingPerNode(k);
  }
  errs::Result<std::map<std::string, std::map<std::uint64_t, std::int64_t>, std::less<>>> CountPending() override {
    return in_->CountPending();
  }
  errs::Error DeleteForNode(std::string_view k, std::uint64_t id) override { return in_->DeleteForNode(k, id); }

 private:
  std::shared_ptr<ManagedObjectRepository> in_;
};

TEST_F(ReconcilerTest, AnAppliedObjectWhoseSuccessIsNotStoredIsOutstanding) {
  const auto edge = ProxyNode("edge");
  Object("proxy", edge.ID, "route", "a.example", R"({"host":"a.example","backend":"vyr_host_a"})");
  // The node accepts the route, so the push itself leaves nothing outstanding.
  EXPECT_CALL(proxy, SetRoute(_, _)).WillOnce(Return(errs::Error()));
  DoneFails objects(w.objects);
  // The temporary reconciler lives to the end of this statement, which is long enough as Run joins
  // its threads.
  Reconciler(Deps(services::testing::ForwardingFactories(proxy, dns), &objects)).Run(Context::Background());
  // processJobs adds the success that was not stored to its count, 0 + 1, and one outstanding
  // object makes the node SYNC_PENDING.
  EXPECT_EQ(w.proxyNodes->FindByID(edge.ID)->Status, "SYNC_PENDING");
  EXPECT_EQ(
      logs.count("msg=\"record success\" node=edge kind=proxy object=route/a.example error=\"database is locked\""),
      1u);
}

TEST_F(ReconcilerTest, FilesFirstRemovalsLastOnTheWire) {
  const auto edge = ProxyNode("edge");
  // Stored in another order than the expected one: a backend comes before both files, so the
  // sorting has to move it.
  Object("proxy", edge.ID, "backend", "vyr_host_a", R"({"name":"vyr_host_a"})");
  Object("proxy", edge.ID, "error_page", "vyr_err_1_x.http", R"({"name":"vyr_err_1_x.http","response":"r"})");
  Object("proxy", edge.ID, "pinned_ca", "vyr_pin_a.pem", R"({"name":"vyr_pin_a.pem","content_pem":"CA"})");
  Object("proxy", edge.ID, "backend", "vyr_host_old", R"({"name":"vyr_host_old"})");
  // Marked as deleting, so this backend is removed and not applied.
  ASSERT_OK(w.objects->MarkDeleting("proxy", edge.ID, "backend", "vyr_host_old"));
  // Needs no mutex, as a single node means a single worker thread.
  std::vector<std::string> calls;
  ON_CALL(proxy, ApplyBackend(_, _)).WillByDefault([&](const Context&, const drivers::Backend& b) {
    calls.push_back("apply " + b.Name);
    return errs::Error();
  });
  ON_CALL(proxy, SetGeneralFile(_, _, _)).WillByDefault([&](const Context&, SV name, SV) {
    calls.push_back("file " + std::string(name));
    return errs::Error();
  });
  ON_CALL(proxy, DeleteBackend(_, _)).WillByDefault([&](const Context&, SV name) {
    calls.push_back("delete " + std::string(name));
    return errs::Error();
  });
  Reconciler(Deps()).Run(Context::Background());
  // Files come first, then the backend, and the removal comes last.
  EXPECT_EQ(calls, (std::vector<std::string>{"file vyr_err_1_x.http", "file vyr_pin_a.pem", "apply vyr_host_a",
                                             "delete vyr_host_old"}));
}

TEST_F(ReconcilerTest, UnreachableOncePerOutageAndDriftCheckWhenItAnswersAgain) {
  const auto edge = ProxyNode("edge");
  const auto route = Object("proxy", edge.ID, "route", "a.example", R"({"host":"a.example","backend":"vyr_host_a"})");
  // Already stored as done, so the cycles have nothing to push and the route reads come from the
  // drift check.
  ASSERT_OK(w.objects->Done(route));
  int probes = 0;
  ON_CALL(proxy, Probe(_)).WillByDefault([&](const Context&) -> errs::Result<drivers::ProxyInfo> {
    ++probes;
    // Probe 1 answers, probes 2 to 4 refuse, and from probe 5 on the node answers again.
    if (probes >= 2 && probes <= 4) return errs::New("connection refused");
    return kHealthyProxy;
  });
  std::atomic<int> driftReads{0};
  ON_CALL(proxy, Routes(_)).WillByDefault([&](const Context&) {
    // The node holds just the route it should, so the check finds no drift to repair.
    ++driftReads;
    return errs::Result<std::vector<drivers::Route>>(std::vector<drivers::Route>{{"a.example", "vyr_host_a"}});
  });
  Reconciler r(Deps());
  r.Run(Context::Background());  // answers: first drift check
  EXPECT_EQ(driftReads.load(), 1);
  const auto seen = w.proxyNodes->FindByID(edge.ID)->LastSeen;
  ASSERT_TRUE(seen);
  for (int i = 0; i < 3; ++i) {
    // Three steps of 30min put the clock 90min past the first check, beyond the period of 1h. An
    // unreachable node leaves the cycle before the due check is asked, so the time is not stamped
    // and the check stays due.
    Advance(30min);
    r.Run(Context::Background());  // refuses three times while the check falls due
  }
  auto down = *w.proxyNodes->FindByID(edge.ID);
  EXPECT_EQ(down.Status, "UNREACHABLE");
  EXPECT_EQ(down.LastError, "connection refused");
  // The last contact is kept during an outage; only a node that answers moves it on.
  EXPECT_EQ(down.LastSeen, seen);
  // Three refusals give one line, because the second and third find the node already UNREACHABLE.
  EXPECT_EQ(logs.count("msg=\"node unreachable\" node=edge kind=proxy error=\"connection refused\""), 1u);
  EXPECT_EQ(driftReads.load(), 1);
  r.Run(Context::Background());  // answers again: the overdue check runs at once
  EXPECT_EQ(driftReads.load(), 2);
  EXPECT_EQ(w.proxyNodes->FindByID(edge.ID)->Status, "HEALTHY");
  // The clock has not moved since the last check, so none is due.
  r.Run(Context::Background());
  EXPECT_EQ(driftReads.load(), 2);
}

// A drift check that cannot read the node leaves the node's status as it is, but says so in
// its last error until a later check succeeds, also in the cycles between two checks.
TEST_F(ReconcilerTest, AFailedDriftCheckShowsInTheNodesLastErrorUntilOneSucceeds) {
  const auto edge = ProxyNode("edge");
  const auto resolver = DNSNode("resolver");
  const std::string cut = "/v3/services/haproxy/configuration/backends: response is not valid JSON: unexpected end";
  // Switches the failing reads of both nodes; it is changed between runs, when no node thread
  // exists.
  bool broken = true;
  ON_CALL(proxy, Backends(_)).WillByDefault([&](const Context&) -> errs::Result<std::vector<drivers::Backend>> {
    if (broken) return errs::New(cut);
    return std::vector<drivers::Backend>{};
  });
  ON_CALL(dns, Records(_)).WillByDefault([&](const Context&) -> errs::Result<std::vector<drivers::Record>> {
    if (broken) return errs::New("/control/rewrite/list: HTTP 500");
    return std::vector<drivers::Record>{};
  });
  // The text as it is stored: a message key with its parameter, not a finished sentence.
  const auto stored = [](const std::string& detail) {
    return R"({"key":"errors.node.drift_check_failed","params":{"detail":")" + detail + R"("}})";
  };
  Reconciler r(Deps());
  r.Run(Context::Background());
  // The first round looks at the run that checked and failed, the second at a run without a check.
  // The status stays HEALTHY in both, as the probe answers.
  for (int cycle = 0; cycle < 2; ++cycle) {
    const auto p = *w.proxyNodes->FindByID(edge.ID);
    EXPECT_EQ(p.Status, "HEALTHY");
    EXPECT_EQ(p.LastError, stored(cut));
    const auto d = *w.dnsNodes->FindByID(resolver.ID);
    EXPECT_EQ(d.Status, "HEALTHY");
    EXPECT_EQ(d.LastError, stored("/control/rewrite/list: HTTP 500"));
    r.Run(Context::Background());  // no check due: the failure stays shown
  }
  // Three runs have been made by now, but each of the two nodes was checked just once: one line
  // per node.
  EXPECT_EQ(logs.count("full reconcile not possible"), 2u);
  broken = false;
  // Beyond the period of 1h, so the next run checks again and a success removes the kept failure.
  Advance(2h);
  r.Run(Context::Background());
  EXPECT_EQ(w.proxyNodes->FindByID(edge.ID)->LastError, "");
  EXPECT_EQ(w.dnsNodes->FindByID(resolver.ID)->LastError, "");
}

TEST_F(ReconcilerTest, DegradedNodeStillGetsItsObjects) {
  const auto edge = ProxyNode("edge");
  const auto route = Object("proxy", edge.ID, "route", "a.example", R"({"host":"a.example","backend":"vyr_host_a"})");
  const std::string hint = R"({"key":"hints.base_config_outdated","params":{"maps":"vyr_errors.map"}})";
  // The probe succeeds but reports the base configuration as not in order, which is no reason to
  // hold back the objects.
  ON_CALL(proxy, Probe(_)).WillByDefault(Return(drivers::ProxyInfo{"2.6.12", 3, false, hint}));
  // The drift check in the same run finds the route it expects, so the object stays SYNCED.
  ON_CALL(proxy, Routes(_)).WillByDefault(Return(std::vector<drivers::Route>{{"a.example", "vyr_host_a"}}));
  EXPECT_CALL(proxy, SetRoute(_, _)).WillOnce(Return(errs::Error()));
  Reconciler(Deps()).Run(Context::Background());
  auto n = *w.proxyNodes->FindByID(edge.ID);
  EXPECT_EQ(n.Status, "DEGRADED");
  // The hint is shown as the last error, while the node also keeps it in BaseConfigHint.
  EXPECT_EQ(n.LastError, hint);
  EXPECT_EQ(n.BaseConfigHint, hint);
  EXPECT_FALSE(n.BaseConfigOK);
  EXPECT_EQ(n.ServiceVersion, "2.6.12");
  EXPECT_EQ(Row(route.ID).State, "SYNCED");
}

// The real failover over a site without DNS nodes: an outage lasting many cycles is one event
// and one re-plan; only a new outage after it ended is told and planned again.
TEST_F(ReconcilerTest, LastingOutageIsOneEventAndOneReplan) {
  // The steps below run 1 + 20 + 3 + 5 = 29 cycles a minute apart, so the regular plan falls due
  // only in the first. Later planner runs can come only from failover.
  options.FullReconcile = 24h;
  auto events = repos::NewEventRepository(w.db);
  auto site = w.site("home");
  auto edge = ProxyNode("edge");
  // Moves the node into the site made above, so that failover has one proxy node to judge it by.
  edge.SiteID = site.ID;
  ASSERT_OK(w.proxyNodes->Update(edge));
  bool answers = false;
  ON_CALL(proxy, Probe(_)).WillByDefault([&](const Context&) -> errs::Result<drivers::ProxyInfo> {
    if (answers) return kHealthyProxy;
    return errs::New("connection refused");
  });
  ReconcilerDeps d = Deps();
  // Gets the same clock as the reconciler, so both see the minutes pass alike.
  d.failover = std::make_shared<Failover>(FailoverDeps{w.sites.get(), w.proxyNodes.get(), w.dnsNodes.get(),
                                                       events.get(), logs.logger, [this] {
                                                         std::lock_guard<std::mutex> g(nowMu);
                                                         return now;
                                                       }});
  Reconciler r(std::move(d));
  // Reads the events back from the database, so it counts what was stored and not what was logged.
  auto siteDowns = [&] { return events->FindAll("site_down", 0, false, 0)->size(); };
  // The numbers are totals, not additions. The first step has 2 plans: the regular one before the
  // nodes are visited and one after failover reports a change. The last step adds one event and
  // one plan, to 2 and 3.
  const struct {
    bool answers;
    int cycles;
    std::size_t siteDowns;  // stored after the cycles
    int plans;              // planner runs after the cycles
  } steps[] = {
      {false, 1, 1, 2},   // the first cycle plans; the outage's event re-plans once
      {false, 20, 1, 2},  // it lasts: nothing new
      {true, 3, 1, 2},    // it ended: no event, nothing to plan
      {false, 5, 2, 3},   // a new outage is told and planned once
  };
  for (const auto& step : steps) {
    answers = step.answers;
    for (int i = 0; i < step.cycles; ++i) {
      Advance(1min);
      r.Run(Context::Background());
    }
    EXPECT_EQ(siteDowns(), step.siteDowns) << "answers=" << step.answers;
    EXPECT_EQ(planner->calls.load(), step.plans) << "answers=" << step.answers;
  }
}

TEST_F(ReconcilerTest, StatusSaveKeepsAnEditMadeDuringTheCycle) {
  const auto edge = ProxyNode("edge");
  const auto resolver = DNSNode("resolver");
  // The edit falls between the cycle's read of the nodes and its save of the status. Saving the
  // whole row would bring back the old address and drop the other edits.
  ON_CALL(proxy, Probe(_)).WillByDefault([&](const Context&) -> errs::Result<drivers::ProxyInfo> {
    auto n = *w.proxyNodes->FindByID(edge.ID);
    n.EndpointURL = "http://edge-new";
    n.MaintenanceMode = true;
    n.FailedOverSince = now;
    EXPECT_OK(w.proxyNodes->Update(n));
    return kHealthyProxy;
  });
  ON_CALL(dns, Probe(_)).WillByDefault([&](const Context&) -> errs::Result<drivers::DNSInfo> {
    auto n = *w.dnsNodes->FindByID(resolver.ID);
    n.Name = "resolver-renamed";
    EXPECT_OK(w.dnsNodes->Update(n));
    return kRouterOS;
  });
  Reconciler(Deps()).Run(Context::Background());
  auto p = *w.proxyNodes->FindByID(edge.ID);
  EXPECT_EQ(p.EndpointURL, "http://edge-new");
  EXPECT_TRUE(p.MaintenanceMode);
  EXPECT_TRUE(p.FailedOverSince);
  // The status is saved next to the edit, so both writes last.
  EXPECT_EQ(p.Status, "HEALTHY");
  auto d = *w.dnsNodes->FindByID(resolver.ID);
  EXPECT_EQ(d.Name, "resolver-renamed");
  EXPECT_EQ(d.Status, "HEALTHY");
  // Taken from the probe, which shows that such fields are stored together with the status.
  EXPECT_TRUE(d.TTLPerRecord);
}

TEST_F(ReconcilerTest, NodeWithoutDriverIsUnreachable) {
  auto n = ProxyNode("nginx");
  n.Type = "nginx";
  ASSERT_OK(w.proxyNodes->Update(n));
  // Uses the standard factories in place of the mocks, as those would give any type a driver.
  Reconciler(Deps(services::DriverFactories::Standard())).Run(Context::Background());
  auto stored = *w.proxyNodes->FindByID(n.ID);
  // There is no driver to probe with, yet the node is reported the same way as one that does not
  // answer.
  EXPECT_EQ(stored.Status, "UNREACHABLE");
  EXPECT_EQ(stored.LastError, R"(no driver for this type: "nginx")");
}

TEST_F(ReconcilerTest, PlanningAndFailoverAroundTheNodes) {
  options.FullReconcile = 1h;
  Reconciler r(Deps());
  // The planner fails throughout, which must stop neither the node tasks nor failover.
  planner->result = errs::New("boom");
  r.Run(Context::Background());
  EXPECT_EQ(planner->calls, 1);  // the first cycle always plans
  EXPECT_EQ(logs.count("msg=\"compute desired state\" error=boom"), 1u);
  r.Run(Context::Background());
  EXPECT_EQ(planner->calls, 1) << "a failed run is not repeated before the next period";
  // Exactly one period later counts as due, since only a shorter time is refused.
  Advance(1h);
  r.Run(Context::Background());
  EXPECT_EQ(planner->calls, 2);
  failover->changed = true;
  // The regular plan is not due here, so the third call comes from the change that failover
  // reports.
  r.Run(Context::Background());
  EXPECT_EQ(planner->calls, 3);
  EXPECT_EQ(logs.count("msg=\"compute desired state after failover\" error=boom"), 1u);
  // Evaluated once in each of the four runs, whether or not planning failed.
  EXPECT_EQ(failover->calls, 4);

  options.FullReconcile = 0ns;
  failover->changed = false;
  // Deps copies the options, so the changed period needs a new reconciler.
  Reconciler every(Deps());
  every.Run(Context::Background());
  every.Run(Context::Background());
  // The third call was the last before; with a period of 0 both runs plan, and 3 + 2 gives 5.
  EXPECT_EQ(planner->calls, 5);
}

// A proxy driver whose probe takes a while and whose other calls answer empty.
class SlowProxy final : public services::testing::ProxyForward {
 public:
  SlowProxy(drivers::MockProxyDriver& m, std::atomic<int>& inFlight, std::atomic<int>& peak, std::atomic<int>& done)
      : ProxyForward(m), inFlight_(inFlight), peak_(peak), done_(done) {}
  errs::Result<drivers::ProxyInfo> Probe(const Context&) override {
    const int now = ++inFlight_;
    // Raises the peak to `now` unless it is already as high. When another thread was faster, the
    // exchange loads its value into p and the comparison is made again.
    for (int p = peak_.load(); now > p && !peak_.compare_exchange_weak(p, now);) {
    }
    // Long enough for the probes of other workers to overlap with this one.
    std::this_thread::sleep_for(20ms);
    --inFlight_;
    ++done_;
    return kHealthyProxy;
  }

 private:
  std::atomic<int>& inFlight_;
  std::atomic<int>& peak_;
  std::atomic<int>& done_;
};

TEST_F(ReconcilerTest, TwentySlowNodesAtMostEightAtOnceThenFailover) {
  for (int i = 0; i < 20; ++i) ProxyNode("edge-" + std::to_string(i));
  std::atomic<int> inFlight{0}, peak{0}, done{0};
  services::DriverFactories f = services::testing::ForwardingFactories(proxy, dns);
  // Gives every node its own driver; the counters are shared by reference and outlive the run.
  f.proxy = [&](SV, SV, SV, SV, bool) -> errs::Result<std::unique_ptr<drivers::ProxyDriver>> {
    return std::unique_ptr<drivers::ProxyDriver>(std::make_unique<SlowProxy>(proxy, inFlight, peak, done));
  };
  // Stays at -1 if failover is not evaluated at all, so the expectation below would fail.
  int doneAtEvaluate = -1;
  failover->onEvaluate = [&] { doneAtEvaluate = done.load(); };
  Reconciler(Deps(f)).Run(Context::Background());
  // The limit is kMaxNodeTasks. How many threads really overlap depends on the scheduler, so the
  // lower bound is just 1.
  EXPECT_LE(peak.load(), 8);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(doneAtEvaluate, 20) << "failover is evaluated after the last node";
  auto nodes = w.proxyNodes->FindAll();
  for (const auto& n : *nodes) EXPECT_EQ(n.Status, "HEALTHY") << n.Name;
}

TEST_F(ReconcilerTest, CleanupOfAnUnreachableNodeLeavesTheObjectsMarked) {
  const auto edge = ProxyNode("edge");
  const auto route = Object("proxy", edge.ID, "route", "a.example", R"({"host":"a.example","backend":"vyr_host_a"})");
  // Synced before the clean-up, so it is the marking that puts the object back into the queue.
  ASSERT_OK(w.objects->Done(route));
  // The clean-up gets the refusal; the cycle that follows finds the node answering.
  EXPECT_CALL(proxy, Probe(_))
      .WillOnce(Return(errs::Result<drivers::ProxyInfo>(errs::New("connection refused"))))
      .WillRepeatedly(Return(kHealthyProxy));
  // One removal in the whole test: the failed clean-up must not try it.
  EXPECT_CALL(proxy, DeleteRoute(_, SV("a.example"))).WillOnce(Return(errs::Error()));
  Reconciler r(Deps());
  auto result = r.CleanupNode(Context::Background(), "proxy", edge.ID);
  ASSERT_FALSE(result.ok());
  const auto* m = i18n::AsMessageError(result.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->message().Encode(),
            R"({"key":"errors.node.cleanup_unreachable","params":{"detail":"connection refused"}})");
  // The plain cause stays available under the translated message.
  EXPECT_EQ(result.error().unwrap().text(), "connection refused");
  EXPECT_TRUE(Row(route.ID).Deleting);
  // Marking sets a synced object back to PENDING, so that an ordinary cycle picks it up.
  EXPECT_EQ(Row(route.ID).State, "PENDING");
  EXPECT_EQ(w.proxyNodes->FindByID(edge.ID)->Status, "UNKNOWN") << "clean-up leaves the node's status alone";
  // A normal cycle finishes the clean-up, as marks are stored and need no second call.
  r.Run(Context::Background());
  EXPECT_TRUE(Gone(route.ID));
}

TEST_F(ReconcilerTest, CleanupCountsWhatStays) {
  const auto resolver = DNSNode("resolver");
  Object("dns", resolver.ID, "record", "a.example/A", R"({"name":"a.example","type":"A","values":["192.0.2.1"]})");
  Object("dns", resolver.ID, "record", "b.example/A", R"({"name":"b.example","type":"A","values":["192.0.2.1"]})");
  EXPECT_CALL(dns, DeleteRecordSet(_, SV("a.example"), SV("A"))).WillOnce(Return(errs::Error()));
  // This removal fails and its object stays on the node, so the count is 1; the other object is
  // gone.
  EXPECT_CALL(dns, DeleteRecordSet(_, SV("b.example"), SV("A"))).WillOnce(Return(errs::New("busy")));
  Reconciler r(Deps());
  auto left = r.CleanupNode(Context::Background(), "dns", resolver.ID);
  ASSERT_TRUE(left.ok()) << left.error().text();
  EXPECT_EQ(*left, 1);
  // The clean-up logs the node's id where a cycle logs its name, because its logger is made before
  // the node is read.
  EXPECT_EQ(logs.count("node=" + std::to_string(resolver.ID) + " kind=dns action=cleanup object=record/b.example/A"),
            1u);
  // Marking finds no objects for the unknown id and passes; the error comes from looking up the
  // node.
  EXPECT_TRUE(errs::Is(r.CleanupNode(Context::Background(), "dns", 999).error(), storage::ErrNotFound()));
  EXPECT_EQ(r.CleanupNode(Context::Background(), "router", 1).error().text(), R"(unknown node kind "router")");
}

TEST_F(ReconcilerTest, CleanupNeverOverlapsTheNodesCycle) {
  const auto edge = ProxyNode("edge");
  std::atomic<int> inside{0}, overlaps{0}, probes{0};
  std::atomic<bool> cycleInProbe{false};
  ON_CALL(proxy, Probe(_)).WillByDefault([&](const Context&) -> errs::Result<drivers::ProxyInfo> {
    // A value above 1 means that the cycle and the clean-up are inside Probe at the same moment.
    if (++inside > 1) ++overlaps;
    if (++probes == 1) {
      // Tells the test that the cycle holds the node's guard, as the probe comes after the guard
      // is taken.
      cycleInProbe = true;
      std::this_thread::sleep_for(100ms);  // time for the clean-up to try to get in
    }
    --inside;
    return kHealthyProxy;
  });
  Reconciler r(Deps());
  std::thread cycle([&] { r.Run(Context::Background()); });
  while (!cycleInProbe) std::this_thread::sleep_for(1ms);
  auto left = r.CleanupNode(Context::Background(), "proxy", edge.ID);
  cycle.join();
  EXPECT_TRUE(left.ok());
  // One probe by the cycle and one by the clean-up: the clean-up waited for its turn and was not
  // dropped.
  EXPECT_EQ(probes.load(), 2);
  EXPECT_EQ(overlaps.load(), 0);
}

// The transactions noted for a proxy node and never closed are what a killed run left open:
// the next cycle removes them by their ids before it pushes (another node's stay noted), keeps
// one the node could not remove, and has the driver note what it opens from then on.
TEST_F(ReconcilerTest, TransactionsLeftOpenAreDiscardedByTheirIdsBeforeThePush) {
  const auto edge = ProxyNode("edge");
  const auto other = ProxyNode("other");
  auto transactions = storage::repositories::NewNodeTransactionRepository(w.db);
  // Added by hand without any run, which leaves the same notes as a process that was killed.
  ASSERT_OK(transactions->Add(edge.ID, "left-1"));
  ASSERT_OK(transactions->Add(edge.ID, "left-2"));
  ASSERT_OK(transactions->Add(other.ID, "others"));
  Object("proxy", edge.ID, "route", "a.example", R"({"host":"a.example","backend":"vyr_host_a"})");
  // Every node's cycle has the driver note its transactions; the edge's does so in this order.
  EXPECT_CALL(proxy, NoteTransactionsIn(_)).Times(AnyNumber());
  {
    // Expectations made while this object lives must be met in their order: both discards, then
    // the ledger, then the push.
    InSequence order;
    EXPECT_CALL(proxy, DiscardTransaction(_, SV("left-1"))).WillOnce(Return(errs::Error()));
    EXPECT_CALL(proxy, DiscardTransaction(_, SV("left-2"))).WillOnce(Return(errs::New("node busy")));
    // The newest matching expectation is tried first. When the other node attaches its ledger
    // before the discards here are done, this one is not yet open, and the call falls to the
    // expectation above the block.
    EXPECT_CALL(proxy, NoteTransactionsIn(_)).Times(AtLeast(1));
    EXPECT_CALL(proxy, SetRoute(_, _)).WillOnce(Return(errs::Error()));
  }
  // Outside the sequence, since the other node runs on its own thread and may come at any point.
  EXPECT_CALL(proxy, DiscardTransaction(_, SV("others"))).WillOnce(Return(errs::Error()));
  ReconcilerDeps d = Deps();
  d.transactions = transactions.get();
  Reconciler r(std::move(d));
  r.Run(Context::Background());
  // The refused id stays noted for the next cycle; the discarded one is forgotten.
  EXPECT_EQ(*transactions->ForNode(edge.ID), std::vector<std::string>{"left-2"});
  EXPECT_TRUE(transactions->ForNode(other.ID)->empty());
  EXPECT_EQ(logs.count("transaction=left-2"), 1u);
}

TEST_F(ReconcilerTest, StartRunsAtOnceWakesOnTriggerAndStopsWithTheContext) {
  Reconciler r(Deps());
  Context ctx = Context::WithCancel(Context::Background());
  std::thread loop([&] { r.Start(ctx); });
  while (failover->calls.load() < 1) std::this_thread::sleep_for(1ms);
  // Called through the interface, as other parts of the program would ask for a cycle.
  services::Triggerer& t = r;
  // The ticker's period is 24h, so the second cycle can come only from this trigger.
  t.Trigger();
  while (failover->calls.load() < 2) std::this_thread::sleep_for(1ms);
  ctx.cancel();
  loop.join();
  EXPECT_EQ(logs.count("msg=\"reconciler started\" interval=24h0m0s full_reconcile=1h0m0s"), 1u);
  // Logged after RunLoop has returned, so the ticker has been joined by then.
  EXPECT_EQ(logs.count("msg=\"reconciler stopped\""), 1u);
}

TEST_F(ReconcilerTest, ShutDownMidCycleRecordsNoFailures) {
  const auto edge = ProxyNode("edge");
  const auto a = Object("proxy", edge.ID, "route", "a.example", R"({"host":"a.example","backend":"vyr_host_a"})");
  const auto b = Object("proxy", edge.ID, "route", "b.example", R"({"host":"b.example","backend":"vyr_host_b"})");
  Context ctx = Context::WithCancel(Context::Background());
  // The context ends inside the first push, which then returns the matching error. WillOnce also
  // makes sure that the second route is not tried.
  EXPECT_CALL(proxy, SetRoute(_, _)).WillOnce([&](const Context&, const drivers::Route&) {
    ctx.cancel();
    return lifecycle::Canceled();
  });
  Reconciler(Deps()).Run(ctx);
  EXPECT_EQ(Row(a.ID).State, "PENDING");
  // No attempt is counted, so a shut-down does not look like a failure of the object.
  EXPECT_EQ(Row(a.ID).Attempts, 0);
  EXPECT_EQ(Row(b.ID).State, "PENDING");
  // The cycle leaves before it saves the status, so the node keeps the one it was created with.
  EXPECT_EQ(w.proxyNodes->FindByID(edge.ID)->Status, "UNKNOWN");
  // Run returns after the node tasks when the context has ended.
  EXPECT_EQ(failover->calls, 0);
}

TEST(NodeStatus, AfterAProbe) {
  const domain::Time t = std::chrono::system_clock::now();
  struct Case {
    std::int64_t outstanding;
    bool degraded;
    std::string status, lastError;
  };
  // A degraded node is DEGRADED whether 0 or 3 objects are outstanding. The hint is passed in all
  // four cases but shows only in the degraded ones.
  for (const Case& c : {Case{0, false, "HEALTHY", ""}, Case{2, false, "SYNC_PENDING", ""},
                        Case{0, true, "DEGRADED", "hint"}, Case{3, true, "DEGRADED", "hint"}}) {
    domain::NodeBase n;
    // An old error must not last: it gives way to the hint or to an empty text.
    n.LastError = "old";
    NodeReachable(n, c.outstanding, c.degraded, "hint", t);
    EXPECT_EQ(n.Status, c.status);
    EXPECT_EQ(n.LastError, c.lastError);
    EXPECT_EQ(n.LastSeen, t);
  }
  domain::NodeBase n;
  n.Status = "HEALTHY";
  n.LastSeen = t;
  // True because the status was HEALTHY before; the reconciler logs the outage on this answer.
  EXPECT_TRUE(NodeUnreachable(n, i18n::Err("errors.driver.unreachable", "target", "http://x", "detail", "refused")));
  // False as the node is already UNREACHABLE, yet the error text is still replaced by the newer
  // one.
  EXPECT_FALSE(NodeUnreachable(n, errs::New("again")));
  EXPECT_EQ(n.Status, "UNREACHABLE");
  EXPECT_EQ(n.LastError, "again");
  // A failed contact does not move the time of the last one.
  EXPECT_EQ(n.LastSeen, t);
}

}  // namespace
}  // namespace vyr::core::reconcile
