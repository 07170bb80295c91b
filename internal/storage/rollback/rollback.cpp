/*
 * Changes one proxy host directly in the database and leaves the removal or rebuilding of its
 * routes to a later reconcile. Command parses the options and settles the data directory, Run
 * opens the database there, and DisableHost or RollbackHost does the work. Failures travel back as
 * error values, and Command alone turns them into a log line and an exit status. Result lines go
 * to a separate stream and are written only after the change has succeeded.
 */
#include "internal/storage/rollback/rollback.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "internal/cli/flags.hpp"
#include "internal/core/domain/json.hpp"
#include "internal/storage/repositories/hosts.hpp"
#include "internal/storage/repositories/identity.hpp"
#include "internal/storage/repositories/managed_objects.hpp"
#include "internal/text/quote.hpp"
#include "internal/text/timefmt.hpp"

namespace vyr::storage::rollback {

namespace domain = core::domain;

namespace {

// Loads all hosts and takes the first exact, case-sensitive match. An empty optional means that no
// host has the name; an error means that the hosts could not be read. RollbackHost relies on the
// difference, since it carries on without a row.
errs::Result<std::optional<domain::ProxyHost>> FindHost(const Database& db, const std::string& hostname) {
  VYR_ASSIGN_OR_RETURN(auto hosts, repositories::NewProxyHostRepository(db)->FindAll());
  for (auto& h : hosts)
    if (h.Hostname == hostname) return std::optional<domain::ProxyHost>(std::move(h));
  return std::optional<domain::ProxyHost>();
}

// "02.01.2006 15:04:05" in local time.
std::string GermanTime(domain::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  // The text takes 19 characters, as in "02.01.2006 15:04:05", so 32 bytes hold it with its
  // terminator.
  std::strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  return buf;
}

}  // namespace

errs::Error DisableHost(const Database& db, const std::string& hostname, std::ostream& out) {
  VYR_ASSIGN_OR_RETURN(auto found, FindHost(db, hostname));
  if (!found) return errs::Newf("no service named {} found", text::Quote(hostname));
  domain::ProxyHost host = std::move(*found);
  host.Enabled = false;
  // Both writes belong together: a host switched off without its objects being marked, or the
  // reverse, would leave the two tables disagreeing. The result line is printed after the
  // transaction, so it never announces a change that failed.
  VYR_TRY(db.Transaction([&]() -> errs::Error {
    auto overrides = host.Overrides;
    // The host goes back with the sites and overrides it was read with, so only Enabled is meant
    // to differ.
    VYR_TRY(repositories::NewProxyHostRepository(db)->Update(host, host.Sites, overrides));
    return repositories::NewManagedObjectRepository(db)->MarkDeletingBySource("proxy_host", host.ID);
  }));
  out << "service " << text::Quote(hostname) << " is disabled; its routes are removed on the next reconcile\n";
  return {};
}

errs::Error RollbackHost(const Database& db, const std::string& hostname, std::ostream& out) {
  VYR_ASSIGN_OR_RETURN(auto found, FindHost(db, hostname));
  auto audit = repositories::NewAuditRepository(db);
  // With a row, up to 50 entries of its id are searched. Without one the old id is unknown, so id
  // 0 asks for up to 200 entries of any host and the name check below picks the right one. That
  // also finds a renamed host by its former name: the entry carries the id of the row that still
  // exists, and the update gives it the old name back.
  VYR_ASSIGN_OR_RETURN(auto candidates,
                       found ? audit->FindAll("proxy_host", found->ID, 50) : audit->FindAll("proxy_host", 0, 200));

  // Points into candidates, which must therefore stay alive and unchanged until the entry's time
  // has been printed.
  const domain::AuditEntry* entry = nullptr;
  domain::ProxyHost host;
  for (const auto& c : candidates) {
    // Entries without a before-state, with unreadable JSON or with another name are passed over
    // rather than ending the search. The first one that fits wins, so the repository has to
    // deliver the newest entries first.
    if (c.BeforeJSON.empty()) continue;
    domain::ProxyHost decoded;
    if (!domain::FromJSONText(c.BeforeJSON, decoded).ok() || decoded.Hostname != hostname) continue;
    entry = &c;
    host = std::move(decoded);
    break;
  }
  if (!entry) return errs::Newf("no audit state found for {}", text::Quote(hostname));

  // The list columns are not part of the JSON: rebuild them from the restored lists.
  host.SetAliasList(host.Aliases);
  host.SetHeaderList(host.Headers);
  host.SetPathList(host.Paths);
  host.SecurityProfile.reset();
  host.Certificate.reset();
  host.IPGroup.reset();

  auto hosts = repositories::NewProxyHostRepository(db);
  auto overrides = host.Overrides;
  // A snapshot without an id cannot name a row to update, so it is treated like a missing row and
  // goes on to the recreation below.
  errs::Error err = host.ID == 0 ? ErrNotFound() : hosts->Update(host, host.Sites, overrides);
  if (err.ok()) {
    out << "service " << text::Quote(hostname) << " has been rolled back to the state of "
        << GermanTime(entry->CreatedAt) << "\n";
    return {};
  }
  // Only a host whose row is gone is created anew; any other failure is reported as it is.
  if (!errs::Is(err, ErrNotFound())) return err;
  // The old id and times belong to the deleted row; clearing them lets the recreated host be
  // stored as a new one.
  host.ID = 0;
  host.CreatedAt = host.UpdatedAt = {};
  // Stored as the entry holds it: a plain create would turn a switched-off HTTP/2 on again.
  if (auto cerr = hosts->CreateAsEntered(host); !cerr.ok())
    return errs::Errorf(cerr, "wiederherstellen: {}", cerr.text());
  out << "service " << text::Quote(hostname) << " was deleted and has been recreated from the audit log\n";
  return {};
}

errs::Error Run(const std::string& dataDir, const std::string& host, const std::string& disableHost,
                std::ostream& out) {
  const std::string path = dataDir + "/vyr.db";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved at once, because later library calls may overwrite it.
    int e = errno;
    if (e == ENOENT) return errs::Newf("open database ({}): no database file at this path", path);
    return errs::Newf("open database ({}): stat {}: {}", path, path, std::strerror(e));
  }
  OpenOptions opts;
  // The check above gives the clearer message; this setting still keeps Open from creating a file
  // should the database vanish in between.
  opts.create = false;
  auto db = Open(path, opts);
  if (!db) return errs::Errorf(db.error(), "open database ({}): {}", path, db.error().text());
  if (!disableHost.empty()) return DisableHost(*db, disableHost, out);
  return RollbackHost(*db, host, out);
}

int Command(const std::vector<std::string>& args, const std::string& executable, std::ostream& out, std::ostream& err) {
  cli::FlagSet flags("rollback");
  flags.SetHeading("vyr rollback — emergency access when the web interface is unreachable");
  flags.SetOutput([&err](const std::string& s) { err << s; });
  std::string* data = flags.String("data", "", "data directory (as for the service)");
  std::string* host = flags.String("host", "", "roll a service back to its last audit state");
  std::string* disable = flags.String("disable-host", "", "emergency brake: disable a service (routes are removed)");
  // Parse prints its own messages through the output set above, so only the status is chosen here.
  if (auto perr = flags.Parse(args); !perr.ok()) return errs::Is(perr, cli::ErrHelp()) ? 0 : 2;

  // Returns 1 so that each failing path can write its line and leave in one statement.
  auto fail = [&](const errs::Error& e) {
    err << text::FormatPlainLogTime(std::chrono::system_clock::now()) << " " << e.text() << "\n";
    err.flush();
    return 1;
  };
  if (host->empty() && disable->empty()) {
    err << flags.Usage();
    return fail(errs::New("specify either --host or --disable-host"));
  }
  std::string dir = *data;
  if (dir.empty()) {
    // "/x/vyr" gives "/x", and a bare "vyr" gives the current directory. "/vyr" gives an empty
    // string, which Run turns into "/vyr.db".
    auto slash = executable.rfind('/');
    dir = slash == std::string::npos ? "." : executable.substr(0, slash);
  }
  if (auto e = Run(dir, *host, *disable, out); !e.ok()) return fail(e);
  out.flush();
  return 0;
}

}  // namespace vyr::storage::rollback
