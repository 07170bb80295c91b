#pragma once
// What the server must know of a route before it reads the body: whether its handler waits on
// nodes or hashes passwords, and which callers may send it a large body.

#include <cstddef>

#include "internal/api/router/routes.hpp"

namespace vyr::api::controllers {

// Every route whose handler calls nodes: it runs apart from the other requests.
inline RouteTraits CallsNodes() {
  RouteTraits t;
  t.waitsOnNodes = true;
  return t;
}

// A route that calls nodes to do something (backup, clean-up, node test, test alert) rather
// than to show something: it runs on threads kept for operations, which views cannot take.
inline RouteTraits Operation() {
  RouteTraits t = CallsNodes();
  t.operation = true;
  return t;
}

// Every route whose handler hashes or checks a password: it runs on the few threads kept for it.
inline RouteTraits HashesPasswords() {
  RouteTraits t;
  t.hashesPasswords = true;
  return t;
}

// POST /backup/restore: a backup archive of up to 256 MiB, streamed to a temporary file, from a
// caller holding backup:write; anyone else keeps the usual 4 MiB.
inline constexpr std::size_t kRestoreUploadBytes = std::size_t{256} * 1024 * 1024;
inline RouteTraits RestoreUpload() {
  RouteTraits t;
  t.largeBodyBytes = kRestoreUploadBytes;
  t.largeBodyPermission = "backup:write";
  return t;
}

}  // namespace vyr::api::controllers
