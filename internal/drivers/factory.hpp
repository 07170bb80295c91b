#pragma once
// The node types and their driver factories: the node's type code picks the implementation.
// Nothing is contacted when a driver is made, so callers make one afresh whenever they need it.

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/drivers/drivers.hpp"
#include "internal/errs/result.hpp"

namespace vyr::drivers {

namespace http {
class AnswerDecodes;
}

// The node type codes (stored and sent as they are): one proxy type, two DNS types.
inline constexpr std::string_view kTypeHAProxy = "haproxy";
inline constexpr std::string_view kTypeAdGuard = "adguard_home";
inline constexpr std::string_view kTypeRouterOS = "mikrotik_routeros";

// A new type goes last, and the table's size check in factory.cpp counts to it.
enum class NodeType { HAProxy, RouterOS, AdGuardHome };
// The kind of node a type serves, and so which driver interface it has.
enum class NodeClass { Proxy, DNS };

using ProxyMaker = std::unique_ptr<ProxyDriver> (*)(std::string_view endpointURL, std::string_view userName,
                                                    std::string_view password, bool tlsVerify,
                                                    http::AnswerDecodes* decodes);
using DNSMaker = std::unique_ptr<DNSDriver> (*)(std::string_view endpointURL, std::string_view userName,
                                                std::string_view password, bool tlsVerify,
                                                http::AnswerDecodes* decodes);

// One node type: its code, its class and the factory of its driver (the one of its class is
// set). The driver's Probe is what a connection test and each cycle ask the node.
struct NodeTypeRow {
  NodeType type;
  std::string_view code;
  NodeClass nodeClass;
  ProxyMaker proxy;
  DNSMaker dns;
};

// Every node type, in the enum's order, which is also the order a type check lists them in.
std::span<const NodeTypeRow> NodeTypes();

// The type of a stored code; any other fails with ErrNoDriver: no driver for this type: "<code>".
errs::Result<NodeType> DecodeNodeType(std::string_view code);
std::string_view CodeOf(NodeType type);
NodeClass ClassOf(NodeType type);
// The codes of the class's types, in table order.
std::vector<std::string_view> TypeCodesOf(NodeClass nodeClass);

// A proxy type's driver; any other code fails with ErrNoDriver as DecodeNodeType does. Its
// decoded answers count with those of the other drivers given the same `decodes`.
errs::Result<std::unique_ptr<ProxyDriver>> NewProxy(std::string_view type, std::string_view endpointURL,
                                                    std::string_view userName, std::string_view password,
                                                    bool tlsVerify, http::AnswerDecodes* decodes = nullptr);

// A DNS type's driver; any other code fails the same way.
errs::Result<std::unique_ptr<DNSDriver>> NewDNS(std::string_view type, std::string_view endpointURL,
                                                std::string_view userName, std::string_view password, bool tlsVerify,
                                                http::AnswerDecodes* decodes = nullptr);

}  // namespace vyr::drivers
