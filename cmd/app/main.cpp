// vyr: the control plane's one process. `vyr rollback ...` is the emergency sub-command; any
// other invocation runs the service.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/app/rollback.hpp"
#include "cmd/app/run.hpp"
#include "internal/cli/flags.hpp"
#include "internal/logging/logger.hpp"
#include "internal/version/release.hpp"

namespace {

// Ends the process without running static destructors: background threads may still be
// using them.
[[noreturn]] void exitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// True when standard error is the stream systemd connected to its journal (JOURNAL_STREAM
// holds its device and inode).
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || ::fstat(2, &st) != 0) return false;
  return std::string_view(stream) == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A fatal failure once logging is set up is an INFO record on standard output; the same text
// goes to standard error at ERROR too, so that level filters and the journal's priorities show
// why the service is down. The journal takes the priority from the "<3>" prefix.
void fatalOnStderr(std::string_view text) {
  std::string line = stderrIsJournal() ? "<3>" : "";
  line += vyr::logging::Default()->format(std::chrono::system_clock::now(), vyr::logging::Level::Error, text, nullptr,
                                          0);
  line += '\n';
  for (std::string_view rest = line; !rest.empty();) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer closing a connection must never kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  if (argc > 1 && std::string(argv[1]) == "rollback") exitNow(vyr::app::RunRollback(argc, argv));

  std::vector<std::string> args(argv + 1, argv + argc);

  vyr::cli::FlagSet flags(argc > 0 ? argv[0] : "vyr");
  auto* configPath = flags.String("config", "", "path to config.json (default: in the data directory)");
  auto* dataDir = flags.String(
      "data", "",
      "data directory for config.json, database and version.json (default: directory of the binary; for containers e.g. /data)");
  auto* debug = flags.Bool("debug", false, "debug mode: raises the log level to debug");
  auto* showVersion = flags.Bool("version", false, "print the version and exit");
  if (auto e = flags.Parse(args); !e.ok()) {
    exitNow(vyr::errs::Is(e, vyr::cli::ErrHelp()) ? 0 : 2);
  }
  if (*showVersion) {
    std::printf("%s %s\n", std::string(vyr::version::kProduct).c_str(), vyr::version::VersionWithBuild().c_str());
    exitNow(0);
  }

  // Signals are taken by the signal watcher thread alone (sigwait); every thread started
  // from here on inherits the mask. SIGHUP stops like SIGTERM: VYR has no reload.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vyr::app::Options options{*configPath, *dataDir, *debug};
  if (auto e = vyr::app::Run(options); !e.ok()) {
    vyr::logging::Fatal(e.text());
    if (vyr::logging::IsSetUp()) fatalOnStderr(e.text());
    exitNow(1);
  }
  exitNow(0);
}
