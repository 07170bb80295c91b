/*
 * Answers requests from a map of paths to bytes held in memory. The endpoint made by ServeFiles
 * cleans the request path into a tree key, turns a folder into its index file and looks the key
 * up, trying the not-found file when that misses. The tree is shared and const, so a request
 * changes nothing another one could see.
 */
#include "internal/api/router/files.hpp"

#include <utility>

#include "internal/text/paths.hpp"

namespace vyr::api {
namespace {

// The tree has no entries for folders: one exists when some key starts with its name and a slash.
// Keys are sorted, so lower_bound lands on the first such key if there is one. With
// "assets/app.js" in the tree, "assets" is a folder, while the slash keeps "assets-old/app.js"
// from making it one.
bool isFolder(const FileTree& tree, const std::string& rel) {
  if (rel.empty()) return true;
  auto it = tree.lower_bound(rel + "/");
  return it != tree.end() && it->first.compare(0, rel.size() + 1, rel + "/") == 0;
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types{
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"},
  };
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder, so "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Only the last extension counts ("app.js.map" is looked up as ".map"), and case matters: ".PNG"
  // gets the default type.
  auto it = types.find(name.substr(dot));
  return it == types.end() ? "application/octet-stream" : it->second;
}

Endpoint ServeFiles(std::shared_ptr<const FileTree> tree, FileServerOptions options) {
  return [tree = std::move(tree), options = std::move(options)](Context& c) -> errs::Error {
    // Cleaning against "/" keeps every ".." inside the tree.
    std::string rel = text::CleanPath("/" + c.req.path).substr(1);
    // An index made up here may not exist in the tree; the lookup below then treats it like any
    // missing file.
    if (isFolder(*tree, rel)) rel = rel.empty() ? options.index : rel + "/" + options.index;
    auto it = tree->find(rel);
    bool fallback = false;
    if (it == tree->end() && !options.notFoundFile.empty()) {
      it = tree->find(options.notFoundFile);
      fallback = true;
    }
    // Also reached when the configured not-found file is itself absent from the tree.
    if (it == tree->end()) return NewHTTPError(404, "Cannot " + c.req.method + " " + c.req.rawPath);
    c.resp.status = 200;
    c.resp.set("Content-Type", ContentTypeFor(it->first));
    if (!fallback && options.maxAgeSeconds > 0) {
      c.resp.set("Cache-Control", "public, max-age=" + std::to_string(options.maxAgeSeconds));
    }
    c.resp.body = it->second;
    return {};
  };
}

}  // namespace vyr::api
