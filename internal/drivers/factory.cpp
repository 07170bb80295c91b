/*
 * Keeps one constant table of node types from which codes, classes and driver makers are all read.
 * Lookups by code scan it, while lookups by enum value index straight into it, so the rows must
 * stand in the enum's order. NewProxy and NewDNS find the row and call its maker; a known code of
 * the other class gets the same error as an unknown one.
 */
#include "internal/drivers/factory.hpp"

#include <fmt/format.h>

#include <iterator>

#include "internal/drivers/adguard/adguard.hpp"
#include "internal/drivers/haproxy/haproxy.hpp"
#include "internal/drivers/routeros/routeros.hpp"
#include "internal/text/quote.hpp"

namespace vyr::drivers {
namespace {

// Building on ErrNoDriver keeps errs::Is matching, while the text gains the refused code: nginx
// gives no driver for this type: "nginx".
errs::Error noDriver(std::string_view type) {
  return errs::Errorf(ErrNoDriver(), "{}: {}", ErrNoDriver().text(), text::Quote(type));
}

// Each instantiation is a plain function whose address fits ProxyMaker or DNSMaker, with the
// driver's pointer converted to its base on return.
template <typename Base, typename Driver>
std::unique_ptr<Base> Make(std::string_view endpointURL, std::string_view userName, std::string_view password,
                           bool tlsVerify, http::AnswerDecodes* decodes) {
  return std::make_unique<Driver>(endpointURL, userName, password, tlsVerify, decodes);
}

// The nullptr in the other class's column is what makes that class's factory refuse the code.
constexpr NodeTypeRow kTypes[] = {
    {NodeType::HAProxy, kTypeHAProxy, NodeClass::Proxy, Make<ProxyDriver, haproxy::HAProxy>, nullptr},
    {NodeType::RouterOS, kTypeRouterOS, NodeClass::DNS, nullptr, Make<DNSDriver, routeros::RouterOS>},
    {NodeType::AdGuardHome, kTypeAdGuard, NodeClass::DNS, nullptr, Make<DNSDriver, adguard::AdGuardHome>},
};

// This sees only rows that exist, so a missing last row would pass here; the size half of the
// assertion catches it.
constexpr bool InEnumOrder() {
  for (std::size_t i = 0; i < std::size(kTypes); ++i)
    if (kTypes[i].type != static_cast<NodeType>(i)) return false;
  return true;
}
// CodeOf and ClassOf index the table by the enum, so a type without a row must not compile.
static_assert(InEnumOrder() && std::size(kTypes) == static_cast<std::size_t>(NodeType::AdGuardHome) + 1,
              "one row per node type, in the enum's order");

// The pointer leads into the static table and stays valid; null means that no code matched
// exactly.
const NodeTypeRow* Find(std::string_view code) {
  for (const auto& row : NodeTypes())
    if (row.code == code) return &row;
  return nullptr;
}

}  // namespace

std::span<const NodeTypeRow> NodeTypes() { return kTypes; }

errs::Result<NodeType> DecodeNodeType(std::string_view code) {
  if (const auto* row = Find(code)) return row->type;
  return noDriver(code);
}

// The value must be one of the enumerators, as it is the index itself: RouterOS is 1 and reads the
// second row.
std::string_view CodeOf(NodeType type) { return kTypes[static_cast<std::size_t>(type)].code; }

NodeClass ClassOf(NodeType type) { return kTypes[static_cast<std::size_t>(type)].nodeClass; }

std::vector<std::string_view> TypeCodesOf(NodeClass nodeClass) {
  std::vector<std::string_view> codes;
  for (const auto& row : NodeTypes())
    if (row.nodeClass == nodeClass) codes.push_back(row.code);
  return codes;
}

errs::Result<std::unique_ptr<ProxyDriver>> NewProxy(std::string_view type, std::string_view endpointURL,
                                                    std::string_view userName, std::string_view password,
                                                    bool tlsVerify, http::AnswerDecodes* decodes) {
  const auto* row = Find(type);
  if (row == nullptr || row->proxy == nullptr) return noDriver(type);
  return row->proxy(endpointURL, userName, password, tlsVerify, decodes);
}

errs::Result<std::unique_ptr<DNSDriver>> NewDNS(std::string_view type, std::string_view endpointURL,
                                                std::string_view userName, std::string_view password, bool tlsVerify,
                                                http::AnswerDecodes* decodes) {
  const auto* row = Find(type);
  if (row == nullptr || row->dns == nullptr) return noDriver(type);
  return row->dns(endpointURL, userName, password, tlsVerify, decodes);
}

}  // namespace vyr::drivers
