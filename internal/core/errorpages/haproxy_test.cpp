// Loads the built-in pages into a real HAProxy as error files: the node must accept every
// response as written, within its buffer size.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/core/errorpages/errorpages.hpp"
#include "internal/fsutil/temp_dir_test_support.hpp"

namespace vyr::core::errorpages {
namespace {

namespace fs = std::filesystem;

// HAProxy's default tune.bufsize holds a whole error file; tune.maxrewrite (1024 by default)
// stays free for headers that rules add to the answer.
constexpr size_t kBufSize = 16384;
constexpr size_t kRewriteReserve = 1024;

std::string FindHAProxy() {
  for (const char* p : {"/usr/sbin/haproxy", "/usr/local/sbin/haproxy", "/usr/bin/haproxy"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

// Runs a command and returns its exit status and combined output.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(HAProxy, AcceptsEveryBuiltInPageAsErrorFile) {
  const std::string haproxy = FindHAProxy();
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed";
  const fsutil::testing::TempDir dir("vyr-errpages");
  ASSERT_FALSE(dir.path().empty());

  const auto pages = Defaults();
  std::string cfg =
      "global\n"
      "  maxconn 100\n"
      "defaults\n"
      "  mode http\n"
      "  timeout connect 1s\n"
      "  timeout client 1s\n"
      "  timeout server 1s\n"
      "backend be_app\n"
      "  default-server init-addr none\n"
      "  server app 127.0.0.1:1\n";
  // One frontend per page: 403 appears twice, and each file must be checked on its own.
  int n = 0;
  for (const Case& c : Cases()) {
    const std::string response = Response(c.status, pages.at(std::string(c.key)));
    EXPECT_LT(response.size(), kBufSize - kRewriteReserve) << c.key;
    const fs::path file = dir.path() / ("vyr_err_" + std::string(c.key) + ".http");
    std::ofstream(file, std::ios::binary) << response;
    cfg += "frontend fe_" + std::string(c.key) + "\n";
    cfg += "  bind unix@" + (dir.path() / ("s" + std::to_string(n++) + ".sock")).string() + "\n";
    cfg += "  errorfile " + std::to_string(c.status) + " " + file.string() + "\n";
    cfg += "  default_backend be_app\n";
  }
  const fs::path cfg_file = dir.path() / "haproxy.cfg";
  std::ofstream(cfg_file) << cfg;

  auto [rc, out] = RunCommand("'" + haproxy + "' -c -f '" + cfg_file.string() + "'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("Configuration file is valid")) << out;
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("[WARNING]"))) << out;
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("[ALERT]"))) << out;
}

// The check above is only worth something if HAProxy refuses a file whose length is wrong.
TEST(HAProxy, RefusesAResponseWithAWrongLength) {
  const std::string haproxy = FindHAProxy();
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed";
  const fsutil::testing::TempDir dir("vyr-errpages");
  ASSERT_FALSE(dir.path().empty());
  const fs::path file = dir.path() / "vyr_err_bad.http";
  std::string response = Response(404, "abc");
  response.pop_back();
  std::ofstream(file, std::ios::binary) << response;
  const fs::path cfg_file = dir.path() / "haproxy.cfg";
  std::ofstream(cfg_file) << "defaults\n  mode http\n  timeout connect 1s\n  timeout client 1s\n"
                             "  timeout server 1s\nfrontend fe\n  bind unix@"
                          << (dir.path() / "s.sock").string() << "\n  errorfile 404 " << file.string() << "\n";
  auto [rc, out] = RunCommand("'" + haproxy + "' -c -f '" + cfg_file.string() + "'");
  EXPECT_NE(rc, 0) << out;
  EXPECT_THAT(out, ::testing::HasSubstr("content-length")) << out;
}

}  // namespace
}  // namespace vyr::core::errorpages
