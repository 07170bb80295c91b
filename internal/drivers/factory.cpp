#include "internal/drivers/factory.hpp"

#include <fmt/format.h>

#include "internal/drivers/adguard/adguard.hpp"
#include "internal/drivers/haproxy/haproxy.hpp"
#include "internal/drivers/routeros/routeros.hpp"
#include "internal/text/quote.hpp"

namespace vyr::drivers {
namespace {

errs::Error noDriver(std::string_view type) {
  return errs::Errorf(ErrNoDriver(), "{}: {}", ErrNoDriver().text(), text::Quote(type));
}

}  // namespace

errs::Result<std::unique_ptr<ProxyDriver>> NewProxy(std::string_view type, std::string_view endpointURL,
                                                    std::string_view userName, std::string_view password,
                                                    bool tlsVerify) {
  if (type == kTypeHAProxy) {
    return std::unique_ptr<ProxyDriver>(
        std::make_unique<haproxy::HAProxy>(endpointURL, userName, password, tlsVerify));
  }
  return noDriver(type);
}

errs::Result<std::unique_ptr<DNSDriver>> NewDNS(std::string_view type, std::string_view endpointURL,
                                                std::string_view userName, std::string_view password,
                                                bool tlsVerify) {
  if (type == kTypeAdGuard) {
    return std::unique_ptr<DNSDriver>(
        std::make_unique<adguard::AdGuardHome>(endpointURL, userName, password, tlsVerify));
  }
  if (type == kTypeRouterOS) {
    return std::unique_ptr<DNSDriver>(
        std::make_unique<routeros::RouterOS>(endpointURL, userName, password, tlsVerify));
  }
  return noDriver(type);
}

}  // namespace vyr::drivers
