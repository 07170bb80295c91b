/*
 * Spawns a program with its output on a pipe and reads that pipe until the address line appears.
 * The constructor does all the waiting and reports failure only by leaving the address empty;
 * stopping signals the child and reaps it, and the destructor does so too.
 */
#include "tests/fakes/standalone_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vyr::fakes {
namespace {

// Guards against a program that never prints its address; not a speed limit.
constexpr int kStartWaitMs = 30'000;

}  // namespace

StandaloneProcess::StandaloneProcess(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share the pipe, so usage and error texts are captured as well.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, the read below sees end of file once the child has exited.
  close(fds[1]);
  out_ = fds[0];
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  const std::string prefix = "listening on ";
  std::string line;
  while (true) {
    pollfd p{out_, POLLIN, 0};
    // The limit applies to each wait for a byte, not to the whole start.
    if (poll(&p, 1, kStartWaitMs) <= 0) return;
    char c;
    if (read(out_, &c, 1) != 1) return;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind(prefix, 0) == 0) {
      url_ = line.substr(prefix.size());
      return;
    }
    output_ += line + "\n";
    line.clear();
  }
}

int StandaloneProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const pid_t done = waitpid(pid_, &status, 0);
  // Makes a second call, such as the destructor's, return early and not signal a process id that
  // may have been reused.
  pid_ = -1;
  if (done <= 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

StandaloneProcess::~StandaloneProcess() {
  stop();
  if (out_ >= 0) close(out_);
}

}  // namespace vyr::fakes
