#pragma once
// Helpers of the crypto tests: a failing random source and a runner
// for small checks with Debian's python3 (whose cryptography and argon2 packages serve as
// independent implementations).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/crypto/random.hpp"
#include "internal/fsutil/temp_dir_test_support.hpp"
#include "internal/text/base64.hpp"

namespace vyr::crypto::testing {

class FailingRandom final : public RandomSource {
 public:
  explicit FailingRandom(errs::Error err) : err_(std::move(err)) {}
  errs::Result<std::string> Bytes(std::size_t) const override { return err_; }

 private:
  errs::Error err_;
};

inline constexpr const char* kSystemPython = "/usr/bin/python3";

// True when Debian's python3 can import `module`.
inline bool PythonHas(const std::string& module) {
  const std::string cmd = std::string(kSystemPython) + " -c 'import " + module + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct PythonRun {
  int status = -1;
  std::string out;  // standard output, last line break removed
};

// Runs `script` with arguments that need no shell quoting (hex, base64, '$'-free words).
inline PythonRun RunPython(const std::string& script, const std::vector<std::string>& args) {
  const fsutil::testing::TempDir dir("vyr-py");
  const auto file = dir.path() / "check.py";
  if (FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  std::string cmd = std::string(kSystemPython) + " " + file.string();
  for (const auto& a : args) cmd += " '" + a + "'";
  PythonRun run;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
    run.status = ::pclose(p);
  }
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run;
}

}  // namespace vyr::crypto::testing
