#pragma once
// The one temporary directory of the tests: made fresh under the system's temporary
// directory, removed with everything in it when the owner goes.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace vyr::fsutil::testing {

class TempDir {
 public:
  // The directory is named "<prefix>-XXXXXX"; a test cannot run without it, so failure aborts.
  explicit TempDir(std::string_view prefix = "vyr-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Leaves the directory in place, for a look at what a failed test left behind.
  void Keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace vyr::fsutil::testing
