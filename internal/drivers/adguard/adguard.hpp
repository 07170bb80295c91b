#pragma once
// The DNS driver for AdGuard Home: VYR's records are the server's DNS rewrites (domain →
// IPv4, IPv6 or host name). Rewrites carry neither comment nor TTL, so which ones are VYR's
// is decided by the callers from their managed objects. The rewrite list is read once per
// driver and kept current with the driver's own adds and deletes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/drivers.hpp"
#include "internal/drivers/http/client.hpp"
#include "internal/drivers/record_sets/known_list.hpp"

namespace vyr::drivers::adguard {

// One element of the rewrite list, and the body of add and delete.
struct adguardRewrite {
  std::string domain;
  std::string answer;
  // Newer servers can switch a rewrite off; older ones list no such member.
  std::optional<bool> enabled;
};

class AdGuardHome final : public DNSDriver {
 public:
  // `decodes`: what its decoded answers count with (see http::AnswerDecodes); nullptr, nothing.
  AdGuardHome(std::string_view endpointURL, std::string_view userName, std::string_view password, bool tlsVerify,
              http::AnswerDecodes* decodes = nullptr);

  errs::Error DeleteRecordSet(const Context& ctx, std::string_view name, std::string_view type) override;
  errs::Error DeleteRecordValues(const Context& ctx, std::string_view name, std::string_view type,
                                 const std::vector<std::string>& values) override;
  errs::Result<DNSInfo> Probe(const Context& ctx) override;
  errs::Result<std::vector<Record>> Records(const Context& ctx) override;
  errs::Result<std::vector<Record>> RecordsOf(const Context& ctx, std::string_view name,
                                              std::string_view type) override;
  errs::Error SetRecordSet(const Context& ctx, const RecordSet& set) override;

  // The rewrites whose domain equals `name` ignoring case and whose answer is of `type`.
  errs::Result<std::vector<adguardRewrite>> rewritesFor(const Context& ctx, std::string_view name,
                                                        std::string_view type);
  // Removes the rewrite; one that is already gone counts as removed.
  errs::Error remove(const Context& ctx, std::string_view domain, std::string_view answer);

 private:
  // The node's rewrite list, read on first use.
  errs::Result<const record_sets::KnownList<adguardRewrite>*> list(const Context& ctx);
  errs::Result<std::vector<adguardRewrite>> readList(const Context& ctx);
  errs::Error add(const Context& ctx, std::string_view domain, std::string_view answer);
  // Switches a rewrite that is off on the server on again, in its place.
  errs::Error enable(const Context& ctx, const adguardRewrite& rw);

  http::HTTPClient client_;
  // What the node holds as far as this driver knows: the list as read, with the driver's own
  // writes applied since; dropped when a write fails, as the node's state is then unknown.
  std::optional<record_sets::KnownList<adguardRewrite>> known_;
};

// "AAAA" when the answer contains ":", "A" for a dotted quad, otherwise "CNAME".
std::string typeFromResponse(std::string_view answer);
// Four dot-separated groups of one to three ASCII digits (no range check).
bool isIPv4(std::string_view text);

}  // namespace vyr::drivers::adguard
