#pragma once
// Where the certificate engine puts its HTTP-01 answers: a proxy node serves them from a
// runtime map. Start-up binds it to the proxy-node service.

#include <cstdint>
#include <string_view>

#include "internal/errs/error.hpp"

namespace vyr::lifecycle {
class Context;
}

namespace vyr::core::certificates {

class ChallengeStore {
 public:
  virtual ~ChallengeStore() = default;
  // The proxy node `nodeID` answers /.well-known/acme-challenge/<token> with `keyAuthorization`.
  virtual errs::Error PutChallenge(const lifecycle::Context& ctx, std::uint64_t nodeID, std::string_view token,
                                   std::string_view keyAuthorization) = 0;
  virtual errs::Error DeleteChallenge(const lifecycle::Context& ctx, std::uint64_t nodeID, std::string_view token) = 0;
};

}  // namespace vyr::core::certificates
