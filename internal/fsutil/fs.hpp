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

// Flushes a directory's entries (created, renamed or removed names) to stable storage.
errs::Error SyncDir(const std::string& dir);

// The whole content of a file; a missing file gives an error that errs::Is(ErrNotExist()).
errs::Result<std::string> ReadFile(const std::string& path);

// Creates the directory and any missing parents; an existing directory is fine.
errs::Error MkdirAll(const std::string& path, mode_t mode);

// True when something exists at the path (symbolic links are followed).
bool Exists(const std::string& path);

// Creates an empty file with `mode` unless something exists at the path already.
errs::Error CreateIfMissing(const std::string& path, mode_t mode);

// Clears every permission bit outside `allowed` on an existing file; a missing file is no
// error. True when the mode had to change.
errs::Result<bool> LimitMode(const std::string& path, mode_t allowed);

// An exclusive advisory lock (flock) on a file, held until the object is destroyed or the
// process ends; the descriptor is not inherited by child programs.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The sentinel found with errs::Is when another process holds the lock.
const errs::Error& ErrLocked();

// Takes the lock without waiting, creating the file (mode 0600) when missing, and writes this
// process's id into it. Held elsewhere: an error that errs::Is(ErrLocked()), worded
// "<path> is locked by process <pid>" (the id the holder wrote, when readable).
errs::Result<FileLock> LockFile(const std::string& path);

}  // namespace vyr::fsutil
