/*
 * Turns a fake peer into a command-line program and reads back the address such a program prints.
 * Options are parsed first, then signals are blocked, the peer is built and started, and its
 * address is printed; the main thread then sleeps until SIGINT or SIGTERM and stops the server.
 * Exit status 2 means bad arguments, 1 a failed start.
 */
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/fake_server.hpp"

namespace vyr::fakes {
namespace {

void usage(std::string_view name) {
  std::fprintf(stderr,
               "Usage: %.*s --port N [--user U] [--password P] [--host H] [--tls]\n"
               "  --port 0 picks a free port; the address is printed as \"listening on <url>\".\n",
               static_cast<int>(name.size()), name.data());
}

}  // namespace

int RunStandalone(int argc, char** argv, std::string_view name,
                  const std::function<std::unique_ptr<FakePeer>(ServerOptions)>& make) {
  ServerOptions o;
  bool havePort = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Drops one dash, so "--port" and "-port" both compare equal to "-port" below.
    if (arg.starts_with("--")) arg.erase(0, 1);
    std::string value;
    bool inlineValue = false;
    // Splits "--port=0" at the first "=", so a value may itself contain one.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      inlineValue = true;
    }
    // Yields the inline value if there is one; otherwise it consumes the following argument by
    // advancing `i`.
    auto next = [&](std::string& out) {
      if (inlineValue) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-tls") {
      o.tls = SelfSignedIdentity();
    } else if ((arg == "-port" || arg == "-user" || arg == "-password" || arg == "-host") && next(v)) {
      if (arg == "-port") {
        char* end = nullptr;
        const long p = std::strtol(v.c_str(), &end, 10);
        // Refuses an empty text, where nothing was parsed, and trailing characters as in "80x".
        if (end == v.c_str() || *end != '\0' || p < 0 || p > 65535) {
          std::fprintf(stderr, "invalid port %s\n", v.c_str());
          return 2;
        }
        o.port = static_cast<int>(p);
        havePort = true;
      } else if (arg == "-user") {
        o.user = v;
      } else if (arg == "-password") {
        o.password = v;
      } else {
        o.host = v;
      }
    } else {
      usage(name);
      return 2;
    }
  }
  if (!havePort) {
    usage(name);
    return 2;
  }

  // Signals are taken by sigwait below, never by the server threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to come before the peer starts, because new threads inherit the mask; a thread with these
  // signals unblocked could take one, and its default action ends the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<FakePeer> peer = make(o);
  if (!peer->server().start()) {
    std::fprintf(stderr, "%.*s: cannot listen on %s:%d\n", static_cast<int>(name.size()), name.data(), o.host.c_str(),
                 o.port);
    return 1;
  }
  std::printf("listening on %s\n", peer->server().url().c_str());
  // Output to a pipe is buffered in full, so without the flush a waiting parent would not see the
  // address while this thread sleeps.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  peer->server().stop();
  return 0;
}

std::string ListeningURL(std::string_view output) {
  constexpr std::string_view kPrefix = "listening on ";
  const auto at = output.find(kPrefix);
  if (at == std::string_view::npos) return "";
  const auto start = at + kPrefix.size();
  const auto end = output.find('\n', start);
  // No newline yet means the address may be cut short, so nothing is returned.
  if (end == std::string_view::npos) return "";
  return std::string(output.substr(start, end - start));
}

}  // namespace vyr::fakes
