// The host input against the shapes it feeds: a member the request can carry but the stored
// host (or, for the backend's groups, the payload) has no place for would be accepted and
// silently lost.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/core/domain/publishing.hpp"
#include "internal/core/services/proxy_host_service.hpp"
#include "internal/drivers/records_json.hpp"

namespace vyr::core::services {
namespace {

std::set<std::string> Names(const json::Fields& fields) {
  std::set<std::string> out;
  for (const auto& f : fields.list) out.emplace(f.name);
  return out;
}

const json::Fields& InputFields() { return FieldsOf(static_cast<const ProxyHostInput*>(nullptr)); }

// Input members the host keeps in another form: the site ids as its linked sites.
const std::set<std::string> kKeptOtherwise = {"site_ids"};

TEST(ProxyHostInputTest, EveryInputMemberHasAPlaceInTheStoredHost) {
  const std::set<std::string> host = Names(domain::ProxyHost::Meta().json);
  for (const auto& name : Names(InputFields())) {
    if (kKeptOtherwise.contains(name)) continue;
    EXPECT_TRUE(host.contains(name)) << name << " is read from the request, but the host has no member of that name";
  }
}

TEST(ProxyHostInputTest, EveryMemberOfTheBackendGroupsTravelsFromInputToPayload) {
  const std::set<std::string> input = Names(InputFields());
  const std::set<std::string> host = Names(domain::ProxyHost::Meta().json);
  const std::set<std::string> payload = Names(drivers::FieldsOf(static_cast<const drivers::Backend*>(nullptr)));
  const struct {
    const char* group;
    json::Fields fields;
  } groups[] = {{"backend options", domain::GroupJSON<domain::BackendOptions>()},
                {"host features", domain::GroupJSON<domain::HostFeatures>()},
                {"security features", domain::GroupJSON<domain::SecurityFeatures>()}};
  for (const auto& g : groups) {
    ASSERT_FALSE(g.fields.list.empty()) << g.group;
    for (const auto& name : Names(g.fields)) {
      EXPECT_TRUE(input.contains(name)) << g.group << ": " << name << " missing from the host input";
      EXPECT_TRUE(host.contains(name)) << g.group << ": " << name << " missing from the stored host";
      EXPECT_TRUE(payload.contains(name)) << g.group << ": " << name << " missing from the backend payload";
    }
  }
}

// The members the request can set reach the stored host's description under the same names,
// so a host's JSON answer read back as input keeps every group value (the audit rollback and
// the console's edit both rely on it).
TEST(ProxyHostInputTest, AHostAnswerReadAsInputKeepsItsGroups) {
  domain::ProxyHost host;
  host.TimeoutServerMs = 1234;
  host.Reuse = "safe";
  host.SSE = true;
  host.CacheTTLSeconds = 30;
  host.WAFMode = "log";
  host.WAFScanners = true;
  auto parsed = json::Parse(json::Encode(host));
  ASSERT_TRUE(parsed.ok());
  ProxyHostInput in;
  ASSERT_TRUE(json::Decode(*parsed, in).ok());
  EXPECT_EQ(in.Options, host.Options());
  EXPECT_EQ(in.Features(), host.Features());
  EXPECT_EQ(in.Security(), host.Security());
}

}  // namespace
}  // namespace vyr::core::services
