#pragma once
// The DNS driver for MikroTik RouterOS through its REST API: VYR's records are static DNS
// entries. Entries keep a TTL and a comment, so VYR marks its own entries and, unless told to
// take entries over, changes and removes only marked ones. The entry list is read once per
// driver and kept current with the driver's own writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drivers/drivers.hpp"
#include "internal/drivers/http/client.hpp"
#include "internal/drivers/record_sets/known_list.hpp"

namespace vyr::drivers::routeros {

// The JSON form of a static entry; every member is left out when empty.
struct routerosRecord {
  std::string id;  // ".id", e.g. "*1A"
  std::string name;
  std::string type;
  std::string address;
  std::string cname;
  std::string ttl;  // RouterOS duration text
  std::string comment;
  std::string disabled;  // "true" or "false" (also "yes"/"no")
};

class RouterOS final : public DNSDriver {
 public:
  // `decodes`: what its decoded answers count with (see http::AnswerDecodes); nullptr, nothing.
  RouterOS(std::string_view endpointURL, std::string_view userName, std::string_view password, bool tlsVerify,
           http::AnswerDecodes* decodes = nullptr);

  errs::Error DeleteRecordSet(const Context& ctx, std::string_view name, std::string_view type) override;
  errs::Result<DNSInfo> Probe(const Context& ctx) override;
  errs::Result<std::vector<Record>> Records(const Context& ctx) override;
  errs::Result<std::vector<Record>> RecordsOf(const Context& ctx, std::string_view name,
                                              std::string_view type) override;
  errs::Error SetRecordSet(const Context& ctx, const RecordSet& set) override;

  // The entries of `name` (any letter case) and `type`; unless `takeOver`, only VYR's own.
  errs::Result<std::vector<Record>> entries(const Context& ctx, std::string_view name, std::string_view type,
                                            bool takeOver);
  // Writes `value` of the set: PATCH of entry `id`, or PUT of a new entry when `id` is empty.
  errs::Error write(const Context& ctx, std::string_view id, std::string_view value, const RecordSet& set,
                    bool enable = false);
  // Deletes an entry; one that is already gone counts as deleted.
  errs::Error deleteEntry(const Context& ctx, std::string_view id);

 private:
  // The node's static entries, read on first use.
  errs::Result<const record_sets::KnownList<Record>*> list(const Context& ctx);
  errs::Result<std::vector<Record>> readList(const Context& ctx);
  // Puts the entry the device answered a write with into the known list, in place of the
  // entry of the same id or at the end.
  void noteWritten(const nlohmann::json& answer);

  http::HTTPClient client_;
  // What the device holds as far as this driver knows: the list as read, with the driver's
  // own writes applied since (each from the device's answer); dropped when a write fails or
  // its answer cannot be read, as the device's state is then unknown.
  std::optional<record_sets::KnownList<Record>> known_;
};

// "/ip/dns/static/" + the id as one escaped path segment, with "*" kept as it is.
std::string idPath(std::string_view id);
// The entry's type upper-cased; else CNAME with a cname, AAAA with an IPv6 address, else A.
std::string typeFromRouterOS(const routerosRecord& entry);
// RouterOS TTL texts: "1d2h3m4s" runs (units w d h m s), a clock "h:m:s" / "m:s", or whole
// units before a clock ("1d02:03:04"); 0 for anything else.
std::int64_t secondsFromDuration(std::string_view text);
std::int64_t secondsFromClock(std::string_view text);

}  // namespace vyr::drivers::routeros
