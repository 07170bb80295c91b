/*
 * Builds the names and keys under which generated objects are stored, by joining fixed prefixes
 * and suffixes to an ID, a port, a key or a slug. The functions are pure, so the same input gives
 * the same name on every run. Slugs are not unique: "Web-1" and "web 1" both become "web_1".
 */
#include "internal/core/reconcile/names.hpp"

#include "internal/text/unicode.hpp"

namespace vyr::core::reconcile {

std::string Slug(std::string_view text) {
  const std::string lower = text::ToLower(text);
  std::string out;
  out.reserve(lower.size());
  bool gap = false;
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t size = 1;
    const char32_t r = text::DecodeRune(lower, i, size);
    // Advances by the whole decoded character, so a multi-byte one counts as a single step.
    i += size;
    if ((r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9')) {
      // A gap becomes one "_" only between kept characters, so both ends stay clean.
      if (gap && !out.empty()) out.push_back('_');
      gap = false;
      // The test above admits only ASCII, so the cast loses nothing.
      out.push_back(static_cast<char>(r));
    } else {
      gap = true;
    }
  }
  return out;
}

// A name with no kept character leaves the bare prefix "vyr_pool_".
std::string PoolBackendName(std::string_view poolName) { return "vyr_pool_" + Slug(poolName); }

std::string HostBackendName(std::string_view mainRouteKey) { return "vyr_host_" + Slug(mainRouteKey); }

// The page key goes in as it stands, without Slug.
std::string ErrorBackendName(std::uint64_t profileID, std::string_view pageKey) {
  return "vyr_err_" + std::to_string(profileID) + "_" + std::string(pageKey);
}

std::string CertificateFileName(std::string_view certificateName) { return "vyr_" + Slug(certificateName) + ".pem"; }

std::string PinnedFileName(std::string_view mainRouteKey) { return "vyr_pin_" + Slug(mainRouteKey) + ".pem"; }

std::string ErrorPageFileName(std::uint64_t profileID, std::string_view pageKey) {
  return ErrorBackendName(profileID, pageKey) + ".http";
}

std::string GeneralFilePath(std::string_view fileName) { return std::string(kGeneralFileDir) + std::string(fileName); }

std::string BindName(std::int64_t port) { return "vyr_bind_" + std::to_string(port); }

std::string ErrorRouteKey(std::uint64_t profileID, std::string_view pageKey) {
  return std::to_string(profileID) + ":" + std::string(pageKey);
}

std::string DefaultErrorRouteKey(std::string_view pageKey) { return "default:" + std::string(pageKey); }

std::string RecordKey(std::string_view name, std::string_view type) {
  return std::string(name) + "/" + std::string(type);
}

}  // namespace vyr::core::reconcile
