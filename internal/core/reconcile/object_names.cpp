#include "internal/core/reconcile/object_names.hpp"

#include "internal/core/reconcile/names.hpp"

namespace vyr::core::reconcile {

namespace {

constexpr std::string_view kPEMSuffix = ".pem";

}  // namespace

std::string WithSourceSuffix(std::string_view name, std::uint64_t id) {
  const bool file = name.size() >= kPEMSuffix.size() && name.substr(name.size() - kPEMSuffix.size()) == kPEMSuffix;
  const std::string_view stem = file ? name.substr(0, name.size() - kPEMSuffix.size()) : name;
  std::string out(stem);
  out += '-';
  out += std::to_string(id);
  if (file) out += kPEMSuffix;
  return out;
}

ObjectNames::ObjectNames(const std::vector<domain::ProxyHost>& hosts, const PoolNames& pools,
                         const CertificateIndex& certificates)
    : pools_(pools) {
  for (const auto& host : hosts) {
    if (!host.Enabled) continue;
    if (host.OwnBackend()) {
      Claim(backends_, HostBackendName(host.MainRouteKey()), host.ID);
      if (host.BackendTLSMode == "pinned") Claim(pinned_, PinnedFileName(host.MainRouteKey()), host.ID);
    } else if (auto p = pools.find(*host.PoolID); p != pools.end()) {
      Claim(backends_, PoolBackendName(p->second), p->first);
    }
    if (!host.CertificateID) continue;
    if (auto c = certificates.find(*host.CertificateID); c != certificates.end() && c->second->Status == "active")
      Claim(certificates_, CertificateFileName(c->second->Name), c->first);
  }
}

void ObjectNames::Claim(Claims& claims, std::string name, std::uint64_t id) {
  auto [it, fresh] = claims.try_emplace(std::move(name), id);
  if (!fresh && id < it->second) it->second = id;
}

std::string ObjectNames::NameFor(const Claims& claims, std::string name, std::uint64_t id) {
  auto it = claims.find(name);
  if (it == claims.end() || it->second == id) return name;
  return WithSourceSuffix(name, id);
}

std::string ObjectNames::PoolBackend(std::uint64_t poolID) const {
  auto p = pools_.find(poolID);
  return NameFor(backends_, PoolBackendName(p == pools_.end() ? std::string_view() : std::string_view(p->second)),
                 poolID);
}

std::string ObjectNames::HostBackend(const domain::ProxyHost& host) const {
  return NameFor(backends_, HostBackendName(host.MainRouteKey()), host.ID);
}

std::string ObjectNames::PinnedFile(const domain::ProxyHost& host) const {
  return NameFor(pinned_, PinnedFileName(host.MainRouteKey()), host.ID);
}

std::string ObjectNames::CertificateFile(const domain::Certificate& certificate) const {
  return NameFor(certificates_, CertificateFileName(certificate.Name), certificate.ID);
}

}  // namespace vyr::core::reconcile
