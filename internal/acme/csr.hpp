#pragma once
// The certificate signing request sent to finalize an order.

#include <string>
#include <vector>

#include "internal/acme/keys.hpp"
#include "internal/errs/result.hpp"

namespace vyr::acme {

// A DER CSR for `domains` signed with the certificate key: every domain as a DNS
// subject-alternative name, the first one also as common name when it fits (64 characters).
errs::Result<std::string> BuildCSR(const PrivateKey& certificateKey, const std::vector<std::string>& domains);

}  // namespace vyr::acme
