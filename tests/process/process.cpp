/*
 * Runs a child program with both output streams captured, and offers loopback port helpers for
 * tests that talk to such a child. The constructor forks and starts a reader thread, which appends
 * what arrives on the two pipes to buffers guarded by mu_; the accessors copy from those buffers
 * under the same lock. The exit status is reaped in either wait or waitForOutput and cached in
 * status_, which no lock guards, so those calls and signal belong on one thread. ListeningPort and
 * WaitListening watch a started child through its Process.
 */
#include "tests/process/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace vyr::tests {

Process::Process(const std::string& exe, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // Done after the fork, so only the child's copy of the environment changes and the test
    // program keeps its own.
    for (const auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv;
    // The array borrows its pointers from exe and args, which live until execv replaces the
    // process. Entry 0 is the program itself, and a null pointer must end the list.
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  // Started last, because read() takes its descriptors from outFd_ and errFd_.
  reader_ = std::thread([this] { read(); });
}

Process::~Process() {
  // Once status_ is set the child has been reaped and its id may belong to another process, so it
  // must not be signalled any more.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The thread polls these descriptors, so it has to end before they are closed. It sees the flag
  // within about 100 ms, the poll timeout.
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// Copies both pipes into the buffers until both end (or the object goes away; a descendant
// of the program may keep a pipe open after the program itself has ended).
void Process::read() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* dst[2] = {&out_, &err_};
  int open = 2;
  char buf[65536];
  while (open > 0 && !stopReading_) {
    if (::poll(fds, 2, 100) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // then returns 0 to mark the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        dst[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so an ended stream stops waking the loop. The real
        // descriptor stays in outFd_ or errFd_ for the destructor to close.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reached after a poll error too, so awaitOutputEnd is released however the loop ended.
  std::lock_guard<std::mutex> lock(mu_);
  outputEnded_ = true;
  ended_.notify_all();
}

void Process::awaitOutputEnd() {
  std::unique_lock<std::mutex> lock(mu_);
  ended_.wait_for(lock, std::chrono::seconds(2), [this] { return outputEnded_; });
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 is stored as 3, death by SIGTERM (15) as -15, so the sign tells the two apart.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    // Checked after waitpid, so a timeout of zero still looks for the exit once; WaitListening
    // relies on that.
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  awaitOutputEnd();
  return status_;
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool Process::waitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Holds the lock for one search only, which lets the reader append between two looks.
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return out_.find(needle) != std::string::npos;
  };
  for (;;) {
    if (seen()) return true;
    if (status_ || std::chrono::steady_clock::now() > until) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // The needle may be in the last bytes written before the exit, so the pipes are drained
      // before the final look.
      awaitOutputEnd();
      return seen();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::size_t Process::outSize() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.size();
}

std::string Process::outSince(std::size_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  // An offset past the end gives an empty string, where substr alone would throw.
  return offset < out_.size() ? out_.substr(offset) : std::string();
}

namespace {

// The first port the system hands out for outgoing connections (and for port 0).
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) return 32768;
  return low;
}

bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int SystemChosenPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which asks the system to choose; getsockname then tells
  // which one it took.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

// Drawn below the system's ephemeral range: a port from inside it can be taken meanwhile as
// the source port of any outgoing connection on the machine, of which the load tests open
// thousands. No port is handed out twice by one test program.
int FreePort() {
  static std::mutex mu;
  static std::set<int> handedOut;
  static std::mt19937 draw(std::random_device{}());
  constexpr int kLowest = 20000;
  const int high = EphemeralLow() - 1;
  std::lock_guard lock(mu);
  // With a range starting at 32768, high is 32767 and the draw is wide enough. With one starting
  // at 1024, high is 1023 and the system's choice below is used instead.
  if (high - kLowest >= 1000) {
    std::uniform_int_distribution<int> pick(kLowest, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int port = pick(draw);
      if (handedOut.contains(port) || !Bindable(port)) continue;
      handedOut.insert(port);
      return port;
    }
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = SystemChosenPort();
    // A repeated port is tried again, while 0 is passed on at once as failure.
    if (port == 0 || handedOut.insert(port).second) return port;
  }
  return 0;
}

int ListeningPort(Process& p, std::chrono::milliseconds timeout) {
  const std::string lead = "msg=listening address=http://";
  if (!p.waitForOutput(lead, timeout)) return 0;
  const std::string out = p.out();
  const std::size_t at = out.find(lead) + lead.size();
  const std::size_t end = out.find('\n', at);
  const std::string address = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(address.c_str() + colon + 1);
}

bool WaitListening(Process& p, int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    // Asked after connecting, so a connection accepted by some other process does not count once
    // the child has exited.
    if (p.wait(std::chrono::milliseconds(0))) return false;
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vyr::tests
