#pragma once
// Static files from an in-memory file tree: "index.html" is a folder's index, every file
// served gets "Cache-Control: public, max-age=N" when N > 0, and a path that names no file
// is answered with the not-found file (status 200, no Cache-Control) when one is set. Only
// the tree is read, so no request path can reach the disk.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/api/router/routes.hpp"

namespace vyr::api {

// Path relative to the tree's root ("index.html", "assets/app.js") → bytes.
using FileTree = std::map<std::string, std::string, std::less<>>;

struct FileServerOptions {
  std::string index = "index.html";
  long maxAgeSeconds = 0;
  std::string notFoundFile;  // empty: a missing file is a 404 HTTPError
};

Endpoint ServeFiles(std::shared_ptr<const FileTree> tree, FileServerOptions options);

// The Content-Type for a file name, from its extension.
std::string ContentTypeFor(std::string_view name);

}  // namespace vyr::api
