// The test harness's child processes: what they write is collected while the test does other
// things, so a program that logs a lot never stops on a full pipe.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/fsutil/temp_dir_test_support.hpp"
#include "tests/process/process.hpp"

namespace vyr::tests {
namespace {

using namespace std::chrono_literals;

TEST(Process, ChildWritingMuchGoesOnWhileTheTestDoesNotRead) {
  fsutil::testing::TempDir tmp{"vyr-process"};
  const auto marker = tmp.path() / "written";
  // Four MiB on each stream, far more than a pipe holds, then a file the test can see.
  Process p("/bin/sh", {"-c",
                        "head -c 4194304 /dev/zero | tr '\\0' o; head -c 4194304 /dev/zero | tr '\\0' e >&2; "
                        "touch '" +
                            marker.string() + "'; echo done"});
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the child stalled on its output";
  ASSERT_EQ(p.wait(30s), 0);
  const std::string out = p.out();
  EXPECT_EQ(out.size(), 4194304u + 5u);
  EXPECT_TRUE(out.ends_with("odone\n"));
  EXPECT_EQ(p.err().size(), 4194304u);
  EXPECT_EQ(p.outSince(4194304), "done\n");
  EXPECT_EQ(p.outSize(), out.size());
}

// A child still running when the test ends it keeps everything it wrote before the signal.
TEST(Process, AChildWritingMoreThanAPipeHoldsIsNotHeldUpAndKeepsItsOutputWhenSignalled) {
  fsutil::testing::TempDir dir{"vyr-process"};
  const std::string marker = (dir.path() / "written").string();
  Process p("/bin/sh", {"-c",
                        "head -c 300000 /dev/zero | tr '\\000' x; head -c 200000 /dev/zero | tr '\\000' y >&2; "
                        "touch " +
                            marker + "; sleep 30"});
  // Only the file system is watched: reading the output here would hide the fault.
  bool written = false;
  for (int i = 0; i < 1000 && !written; ++i) {
    written = std::filesystem::exists(marker);
    if (!written) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(written);
  p.signal(SIGTERM);
  EXPECT_TRUE(p.wait(10s));
  EXPECT_EQ(p.out(), std::string(300000, 'x'));
  EXPECT_EQ(p.err(), std::string(200000, 'y'));
}

}  // namespace
}  // namespace vyr::tests
