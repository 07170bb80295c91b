#pragma once
// The shape of providers that keep one record per TXT value (Cloudflare, Hetzner,
// DigitalOcean, IONOS): find the zone, list the name's TXT records, add one record or delete
// the one that holds the value. Subclasses speak the provider's API.

#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/providers/provider.hpp"
#include "internal/errs/result.hpp"
#include "internal/json/reader.hpp"

namespace vyr::acme::providers {

struct Zone {
  std::string id;
  std::string name;  // normalised
};

struct TXTRecord {
  std::string id;
  std::string value;  // without surrounding quotes
};

class RecordProvider : public DNSProvider {
 public:
  explicit RecordProvider(std::string code) : code_(std::move(code)) {}

  errs::Error Present(const lifecycle::Context& ctx, std::string_view fqdn, std::string_view value) final;
  errs::Error CleanUp(const lifecycle::Context& ctx, std::string_view fqdn, std::string_view value) final;

 protected:
  // Every zone of the account.
  virtual errs::Result<std::vector<Zone>> zones(const lifecycle::Context& ctx) const = 0;
  // The TXT records of `fqdn` (normalised) in `zone`.
  virtual errs::Result<std::vector<TXTRecord>> records(const lifecycle::Context& ctx, const Zone& zone,
                                                       const std::string& fqdn) const = 0;
  virtual errs::Error add(const lifecycle::Context& ctx, const Zone& zone, const std::string& fqdn,
                          std::string_view value) const = 0;
  virtual errs::Error remove(const lifecycle::Context& ctx, const Zone& zone, const TXTRecord& record) const = 0;

 private:
  errs::Result<Zone> zoneOf(const lifecycle::Context& ctx, const std::string& fqdn) const;
  std::string code_;
};

// A record id as text, whether the API sends it as a string or a number; "" otherwise.
std::string IDText(const json::Value& v);
// A TXT value without one pair of surrounding double quotes.
std::string Unquoted(std::string_view value);
// The text of a string member, "" when absent or no string.
std::string StringMember(const json::Value& object, std::string_view name);

}  // namespace vyr::acme::providers
