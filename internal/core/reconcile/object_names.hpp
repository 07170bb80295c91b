#pragma once
// Names of the objects that one source alone owns on the nodes: a pool's backend, an
// own-target host's backend and pinned CA file, a certificate's file. Sources whose names
// come out alike must not share one object, so among them the lowest id keeps the plain
// name and every other one carries "-<its id>" after the slug (a slug never holds "-").

#include <cstdint>
#include <map>
#include <optional>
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
  // One source's claim on a plain name; the kind keeps backends, pinned files and
  // certificate files apart.
  enum class NameKind { Backend, Pinned, Certificate };
  struct Claim {
    NameKind kind;
    std::string name;
    std::uint64_t id = 0;
    // Kind and name in one text, for indexes of who uses a name.
    std::string key() const;
  };

  // Only sources that put objects on the nodes compete for a name: enabled hosts, the pools
  // they name, their active certificates and the pinned files of their pinned own targets.
  ObjectNames(const std::vector<domain::ProxyHost>& hosts, const PoolNames& pools,
              const CertificateIndex& certificates = {});

  // The pool must be among `pools`.
  std::string PoolBackend(std::uint64_t poolID) const;
  std::string HostBackend(const domain::ProxyHost& host) const;
  std::string PinnedFile(const domain::ProxyHost& host) const;
  std::string CertificateFile(const domain::Certificate& certificate) const;

  // The claims a host makes: none when disabled; for its own backend (and pinned file), or
  // for its pool's backend under the pool's id, and for its active certificate.
  std::vector<Claim> ClaimsOf(const domain::ProxyHost& host, const CertificateIndex& certificates) const;
  // A host's claims come and go with it; claims are counted, so two hosts of one pool or one
  // certificate claim the same name together.
  void Add(const Claim& claim);
  void Remove(const Claim& claim);
  // The id that keeps the plain name; absent when nobody claims it.
  std::optional<std::uint64_t> Holder(const Claim& claim) const;
  // The pool names after pools changed. The claims made under the old names stay as they
  // are: whoever changes the pools takes their hosts' claims out before and in again after.
  void SetPools(PoolNames pools) { pools_ = std::move(pools); }

 private:
  // Plain name → the claiming ids with their claim counts; the lowest keeps the name.
  using Claims = std::unordered_map<std::string, std::map<std::uint64_t, unsigned>>;
  Claims& claimsOf(NameKind kind);
  const Claims& claimsOf(NameKind kind) const;
  static std::string NameFor(const Claims& claims, std::string name, std::uint64_t id);

  PoolNames pools_;
  Claims backends_;
  Claims pinned_;
  Claims certificates_;
};

}  // namespace vyr::core::reconcile
