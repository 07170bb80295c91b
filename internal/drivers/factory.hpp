#pragma once
// The driver factories: the node's type code picks the implementation. Nothing is contacted
// when a driver is made, so callers make one afresh whenever they need it.

#include <memory>
#include <string_view>

#include "internal/drivers/drivers.hpp"
#include "internal/errs/result.hpp"

namespace vyr::drivers {

// The node type codes: one proxy type, two DNS types.
inline constexpr std::string_view kTypeHAProxy = "haproxy";
inline constexpr std::string_view kTypeAdGuard = "adguard_home";
inline constexpr std::string_view kTypeRouterOS = "mikrotik_routeros";

// kTypeHAProxy; any other type fails with ErrNoDriver: no driver for this type: "<type>".
errs::Result<std::unique_ptr<ProxyDriver>> NewProxy(std::string_view type, std::string_view endpointURL,
                                                    std::string_view userName, std::string_view password,
                                                    bool tlsVerify);

// kTypeAdGuard or kTypeRouterOS; any other type fails the same way.
errs::Result<std::unique_ptr<DNSDriver>> NewDNS(std::string_view type, std::string_view endpointURL,
                                                std::string_view userName, std::string_view password,
                                                bool tlsVerify);

}  // namespace vyr::drivers
