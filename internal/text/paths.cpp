/*
 * Works on slash-separated paths purely as text, without looking at a file system. The cleaning
 * routine scans the input once and builds the result in a string that it also cuts back when ".."
 * cancels an element. Joining and taking the directory prepare a string and leave the normalizing
 * to it, whereas the base name is cut out without cleaning.
 */
#include "internal/text/paths.hpp"

namespace vyr::text {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out.size() up to which ".." cannot be undone
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    // A doubled slash and a "." element are skipped alike, one character each.
    if (p[r] == '/') {  // NOLINT(bugprone-branch-clone)
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element with its slash: "abc/def" is cut at index 3 to "abc".
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to cancel in a relative path, so ".." is kept and dotdot moves past it,
        // protecting it from the next "..". In a rooted path it vanishes: "/../x" is "/x".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(part);
    any = true;
  }
  if (!any) return "";
  return CleanPath(joined);
}

std::string DirPath(std::string_view p) {
  std::size_t slash = p.rfind('/');
  // The slash stays in the prefix so that "/b" yields "/" and not an empty string, which would
  // clean to ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return CleanPath(dir);
}

std::string BasePath(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

}  // namespace vyr::text
