#pragma once
// Fetching the certificate chain a backend presents over TLS and pinning it: the chain is
// later installed on the proxy nodes as the CA file HAProxy verifies that backend against.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/certificates/check_upload.hpp"
#include "internal/core/domain/publishing.hpp"
#include "internal/errs/result.hpp"

namespace vyr::lifecycle {
class Context;
}

namespace vyr::core::certificates {

inline constexpr std::chrono::seconds kFetchTimeout{8};

// The PEM chain as the host's pin: common name, issuer and serial of the first certificate,
// its not-after, and `fetchedAt`. Errors as ParseLeaf.
errs::Result<domain::PinnedCertificate> Pin(std::string_view pem, Time fetchedAt);
errs::Result<domain::PinnedCertificate> Pin(std::string_view pem);

// Connects to host:port ("[host]:port" for IPv6) with TLS, verification off and the host
// as server name, within kFetchTimeout for connection and handshake together, and pins the
// chain presented: errors.pin.no_tls {target, detail}, errors.pin.no_certificate {target},
// or the chain check's error. The context does not bound the exchange.
errs::Result<domain::PinnedCertificate> FetchTargetCertificate(const lifecycle::Context& ctx, std::string_view host,
                                                               int port);

// Complete when the first certificate is its own issuer and may sign certificates, or when
// it verifies now against the others as trust anchors; else errors.pin.incomplete_chain
// {issuer}.
errs::Error ChainIsComplete(const std::vector<ParsedCertificate>& chain, Time now);

}  // namespace vyr::core::certificates
