#pragma once
// The waiting line of the password workers: requests are taken from their sources in turn, so
// one source (a client network, or a browser known to have signed in before) can hold only a
// few places, some places stay free for sources that hold none and some for known browsers,
// which are also served first; guesses at one user name from sources that have failed hold
// only a few places, and a source that keeps failing is told to come back later instead of
// crowding out everyone else.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vyr::api {

struct FairQueueLimits {
  std::size_t workers = 2;       // jobs running at once
  std::size_t queue = 16;        // jobs waiting at once
  std::size_t perSource = 4;     // running and waiting jobs of one source
  std::size_t perName = 4;       // running and waiting jobs naming one user, of sources that have failed
  std::size_t keptForNew = 4;    // of `queue`, places only a source holding none may take
  std::size_t keptForKnown = 0;  // of `queue`, places only known sources may take
  // Failures in a row a source may have before it must wait; each further failure doubles
  // the wait, up to `maxBackoff`. A success forgets the failures.
  std::size_t freeFailures = 5;
  std::chrono::seconds maxBackoff{30};
};

class FairQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs one request; `nameCounted` says whether it holds one of its name's places (Done
  // then gets the name).
  using Job = std::function<void(bool nameCounted)>;

  struct Verdict {
    bool queued = false;
    bool startWorker = false;            // the caller starts a worker that calls Next until it is empty
    std::chrono::seconds retryAfter{0};  // when refused: when to come back (0: the caller's default)
  };

  explicit FairQueue(FairQueueLimits limits) : limits_(limits) {}

  // `name` may be empty (not counted per name). `known`: the source is a browser that signed in
  // as `name` before; it takes the places kept for such sources and goes first.
  Verdict Push(const std::string& source, const std::string& name, bool known, Job job,
               Clock::time_point now = Clock::now());
  // The next job, taken from the sources in turn, ready to run; none ends the calling worker.
  std::optional<std::function<void()>> Next();
  // A job has finished: `failed` counts towards the source's back-off, a success resets it.
  // `counted` false: neither (the outcome says nothing about the caller). `name` is the job's
  // name when it ran with `nameCounted`, else empty.
  void Done(const std::string& source, const std::string& name, bool counted, bool failed,
            Clock::time_point now = Clock::now());

 private:
  struct Waiting {
    bool nameCounted;
    Job job;
  };
  struct Source {
    std::deque<Waiting> waiting;
    std::size_t held = 0;  // running and waiting
    bool known = false;
  };
  struct Failures {
    std::size_t inARow = 0;
    Clock::time_point until{};
    Clock::time_point last{};
  };

  void forgetOldFailures(Clock::time_point now);

  FairQueueLimits limits_;
  std::mutex mu_;  // guards every member below
  std::map<std::string, Source> sources_;
  std::map<std::string, std::size_t> names_;
  std::map<std::string, Failures> failures_;
  std::list<std::string> turn_;       // sources with waiting jobs, next first
  std::list<std::string> knownTurn_;  // the same for known sources, served before the others
  std::size_t waiting_ = 0;
  std::size_t running_ = 0;
  std::size_t workers_ = 0;
};

}  // namespace vyr::api
