#pragma once
// Helpers of the identity tests: a random source that hands out fixed bytes, and the command
// runner through which the independent tools (oathtool, zbarimg) are asked.

#include <cstdio>
#include <string>

#include "internal/crypto/random.hpp"

namespace vyr::core::services::identity::testing {

class FixedRandom final : public crypto::RandomSource {
 public:
  explicit FixedRandom(std::string bytes) : bytes_(std::move(bytes)) {}
  errs::Result<std::string> Bytes(std::size_t n) const override { return bytes_.substr(0, n); }

 private:
  std::string bytes_;
};

// Standard output of a shell command, trailing line breaks removed; `status` gets pclose's.
inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = rc;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The code oathtool (Debian package oathtool) computes for the base32 secret at that time.
inline std::string OathtoolCode(const std::string& secret, long long unixSeconds, int* status = nullptr) {
  return Shell("oathtool --totp -b " + secret + " --now '@" + std::to_string(unixSeconds) + "' 2>&1", status);
}

}  // namespace vyr::core::services::identity::testing
