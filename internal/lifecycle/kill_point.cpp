/*
 * Kills the process with SIGKILL at a matching step, reading the variable only at the first call.
 */
#include "internal/lifecycle/kill_point.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace vyr::lifecycle {

void KillPoint(std::string_view step) {
#ifdef VYR_TEST_HOOKS
  static const char* const at = std::getenv("VYR_TEST_KILL_AT");
  if (at && step == at) ::kill(::getpid(), SIGKILL);
#else
  (void)step;
#endif
}

}  // namespace vyr::lifecycle
