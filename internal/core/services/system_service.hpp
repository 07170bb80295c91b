#pragma once
// What the running program is: version, build, build time, compiler, platform and uptime.

#include <cstdint>
#include <string>

#include "internal/core/domain/record.hpp"
#include "internal/core/services/clock.hpp"

namespace vyr::core::services {

struct SystemInfo {
  std::string Version;
  std::string Build;
  std::string BuiltAt;   // UTC, RFC 3339
  std::string Compiler;  // the toolchain the program was built with
  std::string Platform;  // "linux/amd64"
  std::int64_t UptimeSeconds = 0;
};
// {"version","build","built_at","compiler","platform","uptime_seconds"}
std::string ToJSON(const SystemInfo& info);

class SystemService {
 public:
  // The uptime counts from here.
  explicit SystemService(Clock clock = nullptr);

  SystemInfo Info() const;

 private:
  Clock now_;
  domain::Time started_;
};

}  // namespace vyr::core::services
