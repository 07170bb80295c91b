#pragma once
// Names of the objects that one source alone owns on the nodes: a pool's backend, an
// own-target host's backend and pinned CA file, a certificate's file. Sources whose names
// come out alike must not share one object, so among them the lowest id keeps the plain
// name and every other one carries "-<its id>" after the slug (a slug never holds "-").

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/domain/certificates.hpp"
#include "internal/core/domain/publishing.hpp"

namespace vyr::core::reconcile {

using PoolNames = std::map<std::uint64_t, std::string>;
using CertificateIndex = std::unordered_map<std::uint64_t, const domain::Certificate*>;

// "-<id>" after the slug: before ".pem" for files, at the end otherwise.
std::string WithSourceSuffix(std::string_view name, std::uint64_t id);

class ObjectNames {
 public:
  // Only sources that put objects on the nodes compete for a name: enabled hosts, the pools
  // they name, their active certificates and the pinned files of their pinned own targets.
  ObjectNames(const std::vector<domain::ProxyHost>& hosts, const PoolNames& pools,
              const CertificateIndex& certificates = {});

  // The pool must be among `pools`.
  std::string PoolBackend(std::uint64_t poolID) const;
  std::string HostBackend(const domain::ProxyHost& host) const;
  std::string PinnedFile(const domain::ProxyHost& host) const;
  std::string CertificateFile(const domain::Certificate& certificate) const;

 private:
  // Plain name → the lowest id that claims it.
  using Claims = std::unordered_map<std::string, std::uint64_t>;
  static void Claim(Claims& claims, std::string name, std::uint64_t id);
  static std::string NameFor(const Claims& claims, std::string name, std::uint64_t id);

  PoolNames pools_;
  Claims backends_;
  Claims pinned_;
  Claims certificates_;
};

}  // namespace vyr::core::reconcile
