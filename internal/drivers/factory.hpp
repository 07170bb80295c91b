#pragma once
// The driver factories: the node's type code picks the implementation. Nothing is contacted
// when a driver is made, so callers make one afresh whenever they need it.

#include <memory>
#include <string_view>

#include "internal/drivers/drivers.hpp"
#include "internal/errs/result.hpp"

namespace vyr::drivers {

// "haproxy"; any other type fails with ErrNoDriver: no driver for this type: "<type>".
errs::Result<std::unique_ptr<ProxyDriver>> NewProxy(std::string_view type, std::string_view endpointURL,
                                                    std::string_view userName, std::string_view password,
                                                    bool tlsVerify);

// "adguard_home" or "mikrotik_routeros"; any other type fails the same way.
errs::Result<std::unique_ptr<DNSDriver>> NewDNS(std::string_view type, std::string_view endpointURL,
                                                std::string_view userName, std::string_view password,
                                                bool tlsVerify);

}  // namespace vyr::drivers
