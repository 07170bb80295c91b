#pragma once
// Test-only crash points: the process kills itself with SIGKILL at the named step when the
// environment variable VYR_TEST_KILL_AT names that step; without the variable, and in a build
// without the test hooks (VYR_TEST_HOOKS off, as the release preset builds), nothing happens.
// Tests of what a crash leaves behind start the real process with it.

#include <string_view>

namespace vyr::lifecycle {

void KillPoint(std::string_view step);

}  // namespace vyr::lifecycle
