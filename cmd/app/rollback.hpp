#pragma once
// The `rollback` sub-command as the entry point dispatches it: argv[1] is "rollback", the
// options follow. The work lives in internal/storage/rollback (link vyr_rollback).

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "internal/storage/rollback/rollback.hpp"

namespace vyr::app {

// Returns the exit status (0, 1 or 2).
inline int RunRollback(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  // The executable's own path, for the default data directory beside it.
  std::string exe(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n > 0) exe.resize(static_cast<std::size_t>(n));
  else exe = argc > 0 ? argv[0] : "";
  return storage::rollback::Command(args, exe, std::cout, std::cerr);
}

}  // namespace vyr::app
