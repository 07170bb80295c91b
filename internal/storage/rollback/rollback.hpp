#pragma once
// The `rollback` sub-command: emergency access to one proxy host directly in the database
// file when the web interface is unreachable. It switches the host off, or restores the state
// it had before its last recorded change; the running server carries the change to the nodes
// on its next reconcile cycle.

#include <ostream>
#include <string>
#include <vector>

#include "internal/errs/error.hpp"
#include "internal/storage/database.hpp"

namespace vyr::storage::rollback {

// Disables the first host whose name equals `hostname` exactly and marks its managed objects
// for deletion, in one transaction; prints the result line on `out`.
errs::Error DisableHost(const Database& db, const std::string& hostname, std::ostream& out);

// Restores the host from the newest audit entry whose before-state names it; recreates it
// when its row is gone. Prints the result line on `out`.
errs::Error RollbackHost(const Database& db, const std::string& hostname, std::ostream& out);

// Opens `<dataDir>/vyr.db` (which must exist: no empty database is ever created here) and
// disables (`disableHost` wins) or rolls back.
errs::Error Run(const std::string& dataDir, const std::string& host, const std::string& disableHost, std::ostream& out);

// The whole sub-command over the arguments after "rollback"; returns the exit status: 0 on
// success and for -h, 2 for a malformed or undefined option, 1 for a failure (written as one
// time-stamped line on `err`). `executable` is the program's own path, for the default data
// directory.
int Command(const std::vector<std::string>& args, const std::string& executable, std::ostream& out, std::ostream& err);

}  // namespace vyr::storage::rollback
