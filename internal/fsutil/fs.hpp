#pragma once
// File-system operations with errors worded the way operators read them in logs:
// "open /x/y: permission denied" (operation, path, lower-case system text).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/errs/error.hpp"
#include "internal/errs/result.hpp"

namespace vyr::fsutil {

// A failed system call on a path. Its cause is ErrNotExist() when the path was missing.
class PathError final : public errs::ErrorValue {
 public:
  PathError(std::string op, std::string path, int errnum);
  std::string text() const override;
  const errs::Error* cause() const override;

  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
  errs::Error cause_;
};

// "<op> <path>: <system text>" with its chain as above.
errs::Error NewPathError(std::string op, std::string path, int errnum);
// The system's text for an errno value, starting lower-case ("no such file or directory").
std::string ErrnoText(int errnum);

// The sentinel found with errs::Is in every error about a missing file or directory.
const errs::Error& ErrNotExist();

// Replaces `path` with `data` so that readers see either the old or the new content, never a
// mix: a temporary file in the same directory, created with `mode` before any data is written,
// synced and renamed over the target, then the directory is synced. On failure the
// temporary file is removed and the target is left as it was.
errs::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole content of a file; a missing file gives an error that errs::Is(ErrNotExist()).
errs::Result<std::string> ReadFile(const std::string& path);

// Creates the directory and any missing parents; an existing directory is fine.
errs::Error MkdirAll(const std::string& path, mode_t mode);

// True when something exists at the path (symbolic links are followed).
bool Exists(const std::string& path);

}  // namespace vyr::fsutil
