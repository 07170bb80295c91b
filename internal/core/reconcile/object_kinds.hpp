#pragma once
// The closed vocabulary of managed-object kinds: each kind's stored text, the node kind that
// carries it and its place in the apply order. A stored text turns into an ObjectKind here,
// once; the apply and drift tables dispatch on the enum.

#include <cstddef>
#include <iterator>
#include <string_view>

#include "internal/errs/result.hpp"

namespace vyr::core::reconcile {

inline constexpr std::string_view kNodeKindProxy = "proxy";
inline constexpr std::string_view kNodeKindDNS = "dns";

// Object kinds on proxy nodes, then the one kind on DNS nodes (the stored texts).
inline constexpr std::string_view kKindBackend = "backend";
inline constexpr std::string_view kKindRoute = "route";
inline constexpr std::string_view kKindCert = "cert";
inline constexpr std::string_view kKindPinnedCA = "pinned_ca";
inline constexpr std::string_view kKindRateLimit = "ratelimit";
inline constexpr std::string_view kKindBind = "bind";
inline constexpr std::string_view kKindIPGroup = "ipgroup";
inline constexpr std::string_view kKindErrorPage = "error_page";
inline constexpr std::string_view kKindErrorRoute = "error_route";
inline constexpr std::string_view kKindRecord = "record";

enum class ObjectKind { Backend, Route, Cert, PinnedCA, RateLimit, Bind, IPGroup, ErrorPage, ErrorRoute, Record };

// A kind's share of the apply order (ApplyRank turns it into ranks): files come first and go
// last, backends and routes have ranks of their own, everything else waits in between.
enum class ApplyGroup { File, Backend, Route, Other };

struct ObjectKindRow {
  ObjectKind kind;
  std::string_view text;
  std::string_view nodeKind;
  ApplyGroup group;
};

inline constexpr ObjectKindRow kObjectKinds[] = {
    {ObjectKind::Backend, kKindBackend, kNodeKindProxy, ApplyGroup::Backend},
    {ObjectKind::Route, kKindRoute, kNodeKindProxy, ApplyGroup::Route},
    {ObjectKind::Cert, kKindCert, kNodeKindProxy, ApplyGroup::File},
    {ObjectKind::PinnedCA, kKindPinnedCA, kNodeKindProxy, ApplyGroup::File},
    {ObjectKind::RateLimit, kKindRateLimit, kNodeKindProxy, ApplyGroup::Other},
    {ObjectKind::Bind, kKindBind, kNodeKindProxy, ApplyGroup::Other},
    {ObjectKind::IPGroup, kKindIPGroup, kNodeKindProxy, ApplyGroup::Other},
    {ObjectKind::ErrorPage, kKindErrorPage, kNodeKindProxy, ApplyGroup::File},
    {ObjectKind::ErrorRoute, kKindErrorRoute, kNodeKindProxy, ApplyGroup::Other},
    {ObjectKind::Record, kKindRecord, kNodeKindDNS, ApplyGroup::Other},
};

// The table lists the kinds in the enum's order, so that a kind finds its row by position.
constexpr bool InEnumOrder() {
  for (std::size_t i = 0; i < std::size(kObjectKinds); ++i)
    if (kObjectKinds[i].kind != static_cast<ObjectKind>(i)) return false;
  return true;
}
static_assert(InEnumOrder() && std::size(kObjectKinds) == static_cast<std::size_t>(ObjectKind::Record) + 1,
              "one row per object kind, in the enum's order");

constexpr const ObjectKindRow& RowOf(ObjectKind kind) { return kObjectKinds[static_cast<std::size_t>(kind)]; }
constexpr std::string_view TextOf(ObjectKind kind) { return RowOf(kind).text; }

// The kind of a stored text on a proxy node; any other text fails with
// a proxy has no object kind "<text>".
errs::Result<ObjectKind> DecodeProxyKind(std::string_view text);
// The same on a DNS node: a resolver has no object kind "<text>".
errs::Result<ObjectKind> DecodeDNSKind(std::string_view text);

// The group of a stored text of any node kind; Other for a text no kind has, whose apply
// reports it.
ApplyGroup GroupOf(std::string_view text);

// True when `table` has a row for every kind of `nodeKind`: the apply and drift tables check
// themselves with it at compile time, so a new kind cannot miss its operations.
template <typename Table>
constexpr bool CoversKinds(const Table& table, std::string_view nodeKind) {
  for (const auto& k : kObjectKinds) {
    if (k.nodeKind != nodeKind) continue;
    bool found = false;
    for (const auto& row : table) found = found || row.kind == k.kind;
    if (!found) return false;
  }
  return true;
}

}  // namespace vyr::core::reconcile
