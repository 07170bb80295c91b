#pragma once
// Fake DNS nodes for tests of the DNS-record view: a factory whose drivers answer by the
// node's endpoint URL from a table the test fills (probe result and record list).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/services/node_access.hpp"
#include "internal/drivers/factory.hpp"

namespace vyr::core::services::testing {

struct FakeDNSNode {
  errs::Result<drivers::DNSInfo> info = drivers::DNSInfo{};
  errs::Result<std::vector<drivers::Record>> records = std::vector<drivers::Record>{};
};

class FakeDNSDriver final : public drivers::DNSDriver {
 public:
  explicit FakeDNSDriver(const FakeDNSNode& n) : n_(n) {}
  errs::Error DeleteRecordSet(const lifecycle::Context&, std::string_view, std::string_view) override {
    return drivers::ErrNotSupported();
  }
  errs::Result<drivers::DNSInfo> Probe(const lifecycle::Context&) override { return n_.info; }
  errs::Result<std::vector<drivers::Record>> Records(const lifecycle::Context&) override { return n_.records; }
  errs::Error SetRecordSet(const lifecycle::Context&, const drivers::RecordSet&) override {
    return drivers::ErrNotSupported();
  }

 private:
  const FakeDNSNode& n_;
};

// The DNS types VYR knows get a fake answering from `nodes` (keyed by endpoint URL; unknown
// URLs answer an empty node); other types have no driver. `nodes` must outlive the factory.
inline DNSFactory FakeDNSFactory(std::map<std::string, FakeDNSNode>& nodes) {
  return [&nodes](std::string_view type, std::string_view url, std::string_view, std::string_view,
                  bool) -> errs::Result<std::unique_ptr<drivers::DNSDriver>> {
    auto known = drivers::DecodeNodeType(type);
    if (!known || drivers::ClassOf(*known) != drivers::NodeClass::DNS) return drivers::ErrNoDriver();
    return std::unique_ptr<drivers::DNSDriver>(std::make_unique<FakeDNSDriver>(nodes[std::string(url)]));
  };
}

inline drivers::Record DNSRecord(std::string name, std::string type, std::string value, std::int64_t ttl = 0,
                                 std::string marker = "") {
  return {"", std::move(name), std::move(type), std::move(value), ttl, std::move(marker)};
}

}  // namespace vyr::core::services::testing
