/*
 * Gathers the facts about the running program into a SystemInfo and writes that record out as
 * JSON. Compiler and architecture are fixed by preprocessor branches while building. The uptime is
 * worked out anew on each Info call, from the start time that the constructor read from the same
 * clock.
 */
#include "internal/core/services/system_service.hpp"

#include <chrono>

#include "internal/json/writer.hpp"
#include "internal/version/release.hpp"

namespace vyr::core::services {

namespace {

// The build time of this release.
constexpr std::string_view kBuiltAt = "2026-09-27T22:37:49Z";

constexpr std::string_view Architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string Compiler() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so its branch has to come before the g++ one.
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

std::string ToJSON(const SystemInfo& info) {
  json::Writer w;
  w.beginObject()
      .member("version", info.Version)
      .member("build", info.Build)
      .member("built_at", info.BuiltAt)
      .member("compiler", info.Compiler)
      .member("platform", info.Platform)
      .member("uptime_seconds", info.UptimeSeconds)
      .endObject();
  return w.take();
}

// now_ is declared before started_, so it is already set when started_ calls it.
SystemService::SystemService(Clock clock) : now_(OrSystemClock(std::move(clock))), started_(now_()) {}

SystemInfo SystemService::Info() const {
  SystemInfo info;
  info.Version = version::kVersion;
  info.Build = version::kBuild;
  info.BuiltAt = kBuiltAt;
  info.Compiler = Compiler();
  info.Platform = "linux/" + std::string(Architecture());
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(now_() - started_).count();
  // A clock that was set back gives a negative difference, which is reported as 0.
  info.UptimeSeconds = up < 0 ? 0 : up;
  return info;
}

}  // namespace vyr::core::services
