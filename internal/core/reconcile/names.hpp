#pragma once
// Keys of managed objects and the names of the objects VYR generates on the nodes. Every
// generated proxy object begins with "vyr_" (the HAProxy driver refuses other names).

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/domain/desired.hpp"
#include "internal/core/reconcile/object_kinds.hpp"
#include "internal/drivers/haproxy/base_config.hpp"

namespace vyr::core::reconcile {

using domain::kSourceProxyHost;

// Storage directories of the node's base configuration; generated objects name files by these.
using drivers::haproxy::kCertificateDir;
using drivers::haproxy::kGeneralFileDir;

// The 401 page that every proxy node carries once, whatever the profiles.
inline constexpr std::string_view kSharedUnauthorizedPage = "vyr_err_unauthorized.http";
// The single server of an own-target backend.
inline constexpr std::string_view kTargetServerName = "target";

// Lower-cased, every run of characters other than a-z and 0-9 replaced by one "_", and "_"
// stripped from both ends: "App.Example.COM:8443" → "app_example_com_8443".
std::string Slug(std::string_view text);

std::string PoolBackendName(std::string_view poolName);                            // vyr_pool_<slug>
std::string HostBackendName(std::string_view mainRouteKey);                        // vyr_host_<slug>
std::string ErrorBackendName(std::uint64_t profileID, std::string_view pageKey);   // vyr_err_<id>_<key>
std::string CertificateFileName(std::string_view certificateName);                 // vyr_<slug>.pem
std::string PinnedFileName(std::string_view mainRouteKey);                         // vyr_pin_<slug>.pem
std::string ErrorPageFileName(std::uint64_t profileID, std::string_view pageKey);  // vyr_err_<id>_<key>.http
// "/etc/haproxy/general/" + name: how backends refer to stored general files.
std::string GeneralFilePath(std::string_view fileName);
std::string BindName(std::int64_t port);  // vyr_bind_<port>

// Key of an error route: "<profile id>:<page key>", or "default:<page key>".
std::string ErrorRouteKey(std::uint64_t profileID, std::string_view pageKey);
std::string DefaultErrorRouteKey(std::string_view pageKey);
// Key of a DNS record object: "<name>/<type>".
std::string RecordKey(std::string_view name, std::string_view type);

}  // namespace vyr::core::reconcile
