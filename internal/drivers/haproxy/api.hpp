#pragma once
// Pieces both halves of the driver share: the API's base path, path segments, the
// configuration version and lenient readers of answer members.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/drivers/http/client.hpp"
#include "internal/errs/result.hpp"

namespace vyr::drivers::haproxy {

inline constexpr std::string_view kBase = "/v3/services/haproxy";

// A name as one percent-encoded path segment.
std::string Seg(std::string_view name);

// GET .../configuration/version: a bare JSON integer.
errs::Result<std::int64_t> ConfigVersion(const lifecycle::Context& ctx, const http::HTTPClient& client);

// GET of a list answer, its elements handed to `each` one at a time as they arrive (an
// answer that is no list holds none); an error of `each` ends the read with it.
errs::Error ForEachListed(const lifecycle::Context& ctx, const http::HTTPClient& client, const std::string& path,
                          const http::HTTPClient::ListElement& each);

// Member texts and integers of answer objects; absent or mistyped members read as empty/0.
std::string TextOf(const nlohmann::json& obj, std::string_view name);
std::int64_t IntOf(const nlohmann::json& obj, std::string_view name);

// "<what> "<name>" lacks the prefix "vyr_"<suffix>" when the name is not VYR's, else empty.
errs::Error RequireOwnPrefix(std::string_view what, std::string_view name, std::string_view suffix = "");

}  // namespace vyr::drivers::haproxy
