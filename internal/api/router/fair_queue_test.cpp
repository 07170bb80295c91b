#include "internal/api/router/fair_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vyr::api {
namespace {

using namespace std::chrono_literals;

// Pushes a job that records its source when run.
struct Recorder {
  FairQueue& q;
  std::vector<std::string> ran;
  std::string lastName;  // the last job's name when it held one of its name's places
  FairQueue::Verdict push(const std::string& source, const std::string& name = "",
                          FairQueue::Clock::time_point now = FairQueue::Clock::now(), bool known = false) {
    return q.Push(
        source, name, known,
        [this, source, name](bool nameCounted) {
          ran.push_back(source);
          lastName = nameCounted ? name : "";
        },
        now);
  }
  FairQueue::Verdict pushKnown(const std::string& source, const std::string& name) {
    return push(source, name, FairQueue::Clock::now(), true);
  }
  // Runs every waiting job the way a worker does and reports each as done.
  void drain(bool failed = false, FairQueue::Clock::time_point now = FairQueue::Clock::now()) {
    while (auto job = q.Next()) {
      (*job)();
      q.Done(ran.back(), lastName, true, failed, now);
    }
  }
};

TEST(FairQueue, OneSourceCannotTakeEveryPlace) {
  FairQueueLimits l;
  l.workers = 2;
  l.queue = 16;
  l.perSource = 4;
  l.keptForNew = 4;
  FairQueue q(l);
  Recorder r{q};
  int queued = 0;
  for (int i = 0; i < 32; ++i) queued += r.push("attacker").queued;
  EXPECT_EQ(queued, 4) << "one address holds at most its share";
  // Ten other addresses fill the shared places; the kept ones take only newcomers.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(r.push("spray-" + std::to_string(i)).queued) << i;
  EXPECT_FALSE(r.push("spray-0").queued) << "an address holding a place is no newcomer";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.push("newcomer-" + std::to_string(i)).queued) << i;
  EXPECT_FALSE(r.push("one-too-many").queued) << "the line is full";
}

TEST(FairQueue, KeptPlacesAreOnlyForSourcesHoldingNone) {
  FairQueueLimits l;
  l.workers = 1;
  l.queue = 4;
  l.perSource = 10;
  l.keptForNew = 2;
  FairQueue q(l);
  Recorder r{q};
  int queued = 0;
  for (int i = 0; i < 10; ++i) queued += r.push("busy").queued;
  EXPECT_EQ(queued, 3) << "one worker and two shared places";
  EXPECT_TRUE(r.push("real user").queued);
  EXPECT_TRUE(r.push("second user").queued);
  EXPECT_FALSE(r.push("third user").queued);
}

TEST(FairQueue, SourcesAreServedInTurn) {
  FairQueueLimits l;
  l.workers = 1;
  l.queue = 16;
  l.perSource = 8;
  l.keptForNew = 0;
  FairQueue q(l);
  Recorder r{q};
  for (int i = 0; i < 4; ++i) r.push("a");
  r.push("b");
  r.push("c");
  r.drain();
  EXPECT_EQ(r.ran, (std::vector<std::string>{"a", "b", "c", "a", "a", "a"}));
}

TEST(FairQueue, OneNameFromManyFailingSourcesCannotFillTheLine) {
  FairQueueLimits l;
  l.workers = 2;
  l.queue = 16;
  l.perSource = 4;
  l.perName = 8;
  FairQueue q(l);
  Recorder r{q};
  // Each bot has failed at the name once.
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(r.push("bot-" + std::to_string(i), "user:admin").queued);
    auto job = q.Next();
    (*job)();
    q.Done(r.ran.back(), "", true, true);
  }
  int queued = 0;
  for (int i = 0; i < 18; ++i) queued += r.push("bot-" + std::to_string(i), "user:admin").queued;
  EXPECT_EQ(queued, 8);
  EXPECT_TRUE(r.push("someone", "user:alice").queued);
  // The name's places are not held against sources without failures, nor known browsers.
  EXPECT_TRUE(r.push("the real admin", "user:admin").queued);
  EXPECT_TRUE(r.pushKnown("known:admin", "user:admin").queued);
}

TEST(FairQueue, SourcesWithoutFailuresAreNotCountedAgainstTheName) {
  FairQueueLimits l;
  l.workers = 1;
  l.queue = 16;
  l.perName = 2;
  l.keptForNew = 0;
  FairQueue q(l);
  Recorder r{q};
  int queued = 0;
  for (int i = 0; i < 10; ++i) queued += r.push("fresh-" + std::to_string(i), "user:admin").queued;
  EXPECT_EQ(queued, 10);
  r.drain(/*failed=*/true);
  // Now each has failed once: those holding no name place share two.
  queued = 0;
  for (int i = 0; i < 10; ++i) queued += r.push("fresh-" + std::to_string(i), "user:admin").queued;
  EXPECT_EQ(queued, 2);
}

TEST(FairQueue, KnownBrowsersKeepPlacesAndGoFirst) {
  FairQueueLimits l;
  l.workers = 1;
  l.queue = 8;
  l.perSource = 4;
  l.keptForNew = 2;
  l.keptForKnown = 3;
  FairQueue q(l);
  Recorder r{q};
  // A flood from ever-new sources takes every place it may: all but the three kept ones.
  int flood = 0;
  for (int i = 0; i < 50; ++i) flood += r.push("new-" + std::to_string(i), "user:admin").queued;
  EXPECT_EQ(flood, 9 - 3);
  EXPECT_TRUE(r.pushKnown("known:admin", "user:admin").queued);
  EXPECT_TRUE(r.pushKnown("known:alice", "user:alice").queued);
  EXPECT_FALSE(r.push("new-again", "user:admin").queued) << "the kept places are not for unknown sources";
  EXPECT_TRUE(r.pushKnown("known:admin", "user:admin").queued);
  EXPECT_FALSE(r.pushKnown("known:bob", "user:bob").queued) << "the line is full";
  r.drain();
  ASSERT_EQ(r.ran.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(r.ran.begin(), r.ran.begin() + 3),
            (std::vector<std::string>{"known:admin", "known:alice", "known:admin"}))
      << "known browsers are served before the flood";
}

TEST(FairQueue, RepeatedFailuresBackOffOnlyTheirSource) {
  FairQueueLimits l;
  l.workers = 1;
  l.freeFailures = 3;
  l.maxBackoff = 8s;
  FairQueue q(l);
  Recorder r{q};
  const auto t0 = FairQueue::Clock::now();
  struct Step {
    int failuresBefore;          // failures in a row the source has when it asks
    std::chrono::seconds after;  // time since t0 when it asks
    bool queued;
    std::chrono::seconds retryAfter;
  };
  const Step steps[] = {
      {0, 0s, true, 0s},  {1, 0s, true, 0s},  {2, 0s, true, 0s},
      {3, 0s, true, 0s},  {4, 0s, false, 1s},  // the fourth failure asks for one second
      {4, 1s, true, 0s},  {5, 1s, false, 2s},  // then two
      {5, 3s, true, 0s},  {6, 3s, false, 4s}, {6, 7s, true, 0s},
      {7, 7s, false, 8s}, {7, 15s, true, 0s}, {8, 15s, false, 8s},  // never beyond the cap
  };
  int failures = 0;
  for (const auto& s : steps) {
    ASSERT_EQ(failures, s.failuresBefore);
    auto v = r.push("guesser", "", t0 + s.after);
    EXPECT_EQ(v.queued, s.queued) << "after " << s.failuresBefore << " failures";
    EXPECT_EQ(v.retryAfter, s.retryAfter) << "after " << s.failuresBefore << " failures";
    EXPECT_TRUE(r.push("other", "", t0 + s.after).queued) << "another address is never held back";
    while (auto job = q.Next()) {
      (*job)();
      const bool guess = r.ran.back() == "guesser";
      q.Done(r.ran.back(), "", true, guess, t0 + s.after);
      failures += guess;
    }
  }
  // A success forgets the failures.
  auto v = r.push("guesser", "", t0 + 40s);
  ASSERT_TRUE(v.queued);
  auto job = q.Next();
  (*job)();
  q.Done("guesser", "", true, false, t0 + 40s);
  EXPECT_TRUE(r.push("guesser", "", t0 + 40s).queued);
}

}  // namespace
}  // namespace vyr::api
