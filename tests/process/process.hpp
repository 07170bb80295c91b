#pragma once
// Starting the built executable in tests: arguments, environment, captured output, signals.
// Output is read on a thread of its own, so a chatty program never blocks on a full pipe while
// the test is busy elsewhere.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vyr::tests {

class Process {
 public:
  // Starts `exe` with `args`; `env` entries are set on top of the current environment
  // (an empty value removes the variable).
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for the exit status (or -signal) up to `timeout`; nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // Waits until standard output holds `needle`; false on time-out or exit.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
  std::string out();
  std::string err();
  // How much standard output there is so far, and what came after `offset` of it.
  std::size_t outSize();
  std::string outSince(std::size_t offset);
  pid_t pid() const { return pid_; }

 private:
  void read();
  // After the exit: waits a moment for the last output the program wrote.
  void awaitOutputEnd();
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::mutex mu_;
  std::condition_variable ended_;
  std::string out_, err_;
  bool outputEnded_ = false;
  std::atomic<bool> stopReading_{false};
  std::thread reader_;
  std::optional<int> status_;
};

// A loopback TCP port that was free a moment ago, for peers that cannot take port 0. A port
// handed to `vyr` is better left to it (port 0, then ListeningPort): another test may take a
// free port before `vyr` binds it.
int FreePort();

// The port `p` (a `vyr` started with port 0) logs once it listens on its main address; 0 when it
// exits first or the time runs out.
int ListeningPort(Process& p, std::chrono::milliseconds timeout);

// The environment entries that keep the caller's VYR_* variables from redirecting a started
// `vyr` (its data directory, address and master key come from the test alone).
inline std::map<std::string, std::string> ServiceEnvironment() {
  return {{"VYR_DATA", ""}, {"VYR_HOST", ""}, {"VYR_PORT", ""}, {"VYR_SECRET_KEY", ""}, {"VYR_SECRET_KEY_FILE", ""}};
}

// Waits until something accepts connections on 127.0.0.1:port while `p` runs; false when
// `p` exits first or the time runs out.
bool WaitListening(Process& p, int port, std::chrono::milliseconds timeout);

}  // namespace vyr::tests
