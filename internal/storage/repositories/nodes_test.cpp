#include "internal/storage/repositories/nodes.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "internal/errs/errs_test_support.hpp"

#include "internal/storage/database_test_support.hpp"
#include "internal/storage/records.hpp"

namespace vyr::storage::repositories {
namespace {

using domain::DNSNode;
using domain::ProxyNode;
using domain::Site;

class Nodes : public ::testing::Test {
 protected:
  Database db = testing::OpenMigrated(":memory:");
  std::shared_ptr<ProxyNodeRepository> proxies = NewProxyNodeRepository(db);
  std::shared_ptr<DNSNodeRepository> dns = NewDNSNodeRepository(db);
  std::shared_ptr<SiteRepository> sites = NewSiteRepository(db);

  ProxyNode Proxy(std::string name, std::uint64_t site) {
    ProxyNode n;
    n.Name = std::move(name);
    n.SiteID = site;
    n.Type = "haproxy";
    n.EndpointURL = "https://old";
    n.Credentials = "sealed";
    EXPECT_OK(proxies->Create(n));
    return n;
  }
  DNSNode DNS(std::string name, std::uint64_t site) {
    DNSNode n;
    n.Name = std::move(name);
    n.SiteID = site;
    n.Type = "adguard_home";
    n.EndpointURL = "http://x";
    n.Credentials = "c";
    EXPECT_OK(dns->Create(n));
    return n;
  }
};

TEST_F(Nodes, StatusSavesLeaveTheOperatorsColumnsAlone) {
  auto n = Proxy("a", 1);
  EXPECT_EQ(n.Status, "UNKNOWN");
  ProxyNode cycle = *proxies->FindByID(n.ID);  // what the reconciler read

  ProxyNode edit = *proxies->FindByID(n.ID);  // the operator's concurrent edit
  edit.EndpointURL = "https://new";
  edit.Credentials = "sealed-2";
  edit.MaintenanceMode = true;
  ASSERT_OK(proxies->Update(edit));

  cycle.Status = "HEALTHY";
  cycle.ServiceVersion = "3.0";
  cycle.BaseConfigOK = true;
  cycle.LastSeen = domain::Time{} + std::chrono::hours(1000);
  ASSERT_OK(proxies->SaveStatus(cycle));
  cycle.FailedOverSince = cycle.LastSeen;
  ASSERT_OK(proxies->SaveFailover(cycle));

  auto stored = *proxies->FindByID(n.ID);
  EXPECT_EQ(stored.EndpointURL, "https://new");
  EXPECT_EQ(stored.Credentials, "sealed-2");
  EXPECT_TRUE(stored.MaintenanceMode);
  EXPECT_EQ(stored.Status, "HEALTHY");
  EXPECT_EQ(stored.ServiceVersion, "3.0");
  EXPECT_TRUE(stored.BaseConfigOK);
  EXPECT_EQ(stored.FailedOverSince, cycle.LastSeen);

  cycle.Status = "UNREACHABLE";
  cycle.LastError = "dial: refused";
  cycle.ServiceVersion = "ignored";
  ASSERT_OK(proxies->SaveUnreachable(cycle));
  stored = *proxies->FindByID(n.ID);
  EXPECT_EQ(stored.Status, "UNREACHABLE");
  EXPECT_EQ(stored.ServiceVersion, "3.0");
}

// A node's version moves with what operators edit and stays through the reconciler's saves;
// a save held to a loaded version is refused once another save has moved it, checked in the
// save's own transaction, and the held version serves one save only.
TEST_F(Nodes, TheVersionFollowsOperatorEditsAndHoldsASaveToIt) {
  auto n = Proxy("a", 1);
  const std::string created = n.Version;
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(proxies->FindByID(n.ID)->Version, created);

  ProxyNode cycle = *proxies->FindByID(n.ID);
  cycle.Status = "HEALTHY";
  cycle.ServiceVersion = "3.0";
  ASSERT_OK(proxies->SaveStatus(cycle));
  cycle.FailedOverSince = domain::Time{} + std::chrono::hours(5);
  ASSERT_OK(proxies->SaveFailover(cycle));
  ASSERT_OK(proxies->SaveUnreachable(cycle));
  const ProxyNode afterCycle = *proxies->FindByID(n.ID);
  EXPECT_NE(afterCycle.UpdatedAt, n.UpdatedAt);
  EXPECT_EQ(afterCycle.Version, created) << "status saves moved the version";

  struct Edit {
    const char* what;
    std::function<void(ProxyNode&)> change;
  } edits[] = {
      {"name", [](ProxyNode& p) { p.Name = "b"; }},
      {"endpoint", [](ProxyNode& p) { p.EndpointURL = "https://new"; }},
      {"credentials", [](ProxyNode& p) { p.Credentials = "sealed-2"; }},
      {"address", [](ProxyNode& p) { p.PublicIPv4 = "203.0.113.9"; }},
      {"failover switch", [](ProxyNode& p) { p.FailoverDisabled = true; }},
  };
  std::string before = created;
  for (const auto& e : edits) {
    SCOPED_TRACE(e.what);
    ProxyNode edit = *proxies->FindByID(n.ID);
    e.change(edit);
    {
      const std::string loaded = before;
      LoadedVersion held = LoadedMatching<ProxyNode>(n.ID, [loaded](const ProxyNode& p) {
        return domain::EditVersion(p) == loaded;
      });
      ASSERT_OK(proxies->Update(edit));
    }
    EXPECT_NE(edit.Version, before);
    EXPECT_EQ(proxies->FindByID(n.ID)->Version, edit.Version);

    // A second save that loaded the same version is refused and changes nothing.
    ProxyNode stale = edit;
    stale.Name = "stale";
    {
      const std::string loaded = before;
      LoadedVersion held = LoadedMatching<ProxyNode>(n.ID, [loaded](const ProxyNode& p) {
        return domain::EditVersion(p) == loaded;
      });
      auto refused = proxies->Update(stale);
      EXPECT_EQ(refused.text(), ErrChangedMeanwhile().text());
      // Used up by that save: the next one is not held to it.
      stale.Name = edit.Name;
      EXPECT_OK(proxies->Update(stale));
    }
    EXPECT_EQ(proxies->FindByID(n.ID)->Name, edit.Name);
    before = edit.Version;
  }

  // A held version concerns its own row only.
  auto other = Proxy("c", 1);
  LoadedVersion held = LoadedUpdatedAt(ProxyNode::Meta(), n.ID, domain::Time{});
  other.Name = "d";
  EXPECT_OK(proxies->Update(other));
  ProxyNode mine = *proxies->FindByID(n.ID);
  EXPECT_EQ(proxies->Update(mine).text(), ErrChangedMeanwhile().text());
}

// An operator's edit saved after a cycle's status save, a maintenance switch and failover
// stamps written since the form loaded keeps them all; it answers with the row as stored and
// is held to the version it loaded as a whole-row save is.
TEST_F(Nodes, EditSavesLeaveTheColumnsOthersOwn) {
  auto n = Proxy("a", 1);
  ProxyNode edit = *proxies->FindByID(n.ID);  // what the form loaded
  const std::string loaded = edit.Version;

  ProxyNode cycle = *proxies->FindByID(n.ID);
  cycle.Status = "DEGRADED";
  cycle.LastError = "map missing";
  cycle.LastSeen = domain::Time{} + std::chrono::hours(1000);
  cycle.ServiceVersion = "3.0";
  cycle.BaseConfigOK = true;
  cycle.BaseConfigHint = "hint";
  ASSERT_OK(proxies->SaveStatus(cycle));
  cycle.MaintenanceMode = true;
  cycle.FailedOverSince = cycle.LastSeen;
  ASSERT_OK(proxies->SaveMaintenance(cycle));
  cycle.HealthySince = cycle.LastSeen;
  ASSERT_OK(proxies->SaveFailover(cycle));
  const ProxyNode saved = *proxies->FindByID(n.ID);

  edit.SiteID = 2;
  edit.Name = "b";
  edit.EndpointURL = "https://new";
  edit.Credentials = "sealed-2";
  edit.TLSVerify = !edit.TLSVerify;
  edit.AdvertisedIPv4 = "192.0.2.1";
  edit.AdvertisedIPv6 = "2001:db8::1";
  edit.PublicIPv4 = "203.0.113.1";
  edit.PublicIPv6 = "2001:db8::2";
  edit.AdvertisedIPv4Secondary = "192.0.2.2";
  edit.AdvertisedIPv6Secondary = "2001:db8::3";
  edit.FailoverDisabled = true;
  edit.Username = "ops";
  {
    LoadedVersion held = LoadedMatching<ProxyNode>(n.ID, [loaded](const ProxyNode& p) {
      return domain::EditVersion(p) == loaded;
    });
    ASSERT_OK(proxies->SaveEdit(edit));
  }
  const ProxyNode stored = *proxies->FindByID(n.ID);
  const ProxyNode& answered = edit;
  for (const ProxyNode* p : {&stored, &answered}) {
    EXPECT_EQ(p->SiteID, 2u);
    EXPECT_EQ(p->Name, "b");
    EXPECT_EQ(p->EndpointURL, "https://new");
    EXPECT_EQ(p->Credentials, "sealed-2");
    EXPECT_EQ(p->TLSVerify, !n.TLSVerify);
    EXPECT_EQ(p->AdvertisedIPv4, "192.0.2.1");
    EXPECT_EQ(p->AdvertisedIPv6, "2001:db8::1");
    EXPECT_EQ(p->PublicIPv4, "203.0.113.1");
    EXPECT_EQ(p->PublicIPv6, "2001:db8::2");
    EXPECT_EQ(p->AdvertisedIPv4Secondary, "192.0.2.2");
    EXPECT_EQ(p->AdvertisedIPv6Secondary, "2001:db8::3");
    EXPECT_TRUE(p->FailoverDisabled);
    EXPECT_EQ(p->Status, "DEGRADED");
    EXPECT_EQ(p->LastError, "map missing");
    EXPECT_EQ(p->LastSeen, saved.LastSeen);
    EXPECT_EQ(p->ServiceVersion, "3.0");
    EXPECT_TRUE(p->BaseConfigOK);
    EXPECT_EQ(p->BaseConfigHint, "hint");
    EXPECT_TRUE(p->MaintenanceMode);
    EXPECT_EQ(p->FailedOverSince, saved.FailedOverSince);
    EXPECT_EQ(p->HealthySince, saved.HealthySince);
  }
  EXPECT_EQ(edit.Username, "ops");
  EXPECT_EQ(edit.Version, stored.Version);
  EXPECT_NE(edit.Version, loaded);

  // A second edit made on the same loaded version is refused and changes nothing.
  ProxyNode stale = edit;
  stale.Name = "stale";
  {
    LoadedVersion held = LoadedMatching<ProxyNode>(n.ID, [loaded](const ProxyNode& p) {
      return domain::EditVersion(p) == loaded;
    });
    EXPECT_EQ(proxies->SaveEdit(stale).text(), ErrChangedMeanwhile().text());
  }
  EXPECT_EQ(proxies->FindByID(n.ID)->Name, "b");

  // A DNS node keeps the TTL facts its cycle learnt.
  const DNSNode d = DNS("dns", 1);
  DNSNode dnsEdit = *dns->FindByID(d.ID);
  DNSNode dnsCycle = *dns->FindByID(d.ID);
  dnsCycle.Status = "HEALTHY";
  dnsCycle.TTLPerRecord = true;
  dnsCycle.ServerTTLSeconds = 300;
  ASSERT_OK(dns->SaveStatus(dnsCycle));
  dnsEdit.Name = "dns-2";
  dnsEdit.EndpointURL = "http://y";
  ASSERT_OK(dns->SaveEdit(dnsEdit));
  for (const DNSNode& p : {*dns->FindByID(d.ID), dnsEdit}) {
    EXPECT_EQ(p.Name, "dns-2");
    EXPECT_EQ(p.EndpointURL, "http://y");
    EXPECT_EQ(p.Status, "HEALTHY");
    EXPECT_TRUE(p.TTLPerRecord);
    EXPECT_EQ(p.ServerTTLSeconds, 300);
  }
}

// An operator's site edit saved after the failover flagged the site keeps the flag and its
// time, answers with the row as stored, and is held to the version it loaded.
TEST_F(Nodes, SiteEditSavesLeaveTheFailoverFlag) {
  Site other;
  other.Name = "Hamburg";
  ASSERT_OK(sites->Create(other));
  Site s;
  s.Name = "Berlin";
  ASSERT_OK(sites->Create(s));
  Site edit = *sites->FindByID(s.ID);  // what the form loaded

  Site evaluation = *sites->FindByID(s.ID);
  evaluation.FailoverActive = true;
  evaluation.FailoverSince = domain::Time{} + std::chrono::hours(480000);
  ASSERT_OK(sites->SaveFailover(evaluation));
  const Site flagged = *sites->FindByID(s.ID);

  edit.Name = "Berlin-Mitte";
  edit.Description = "hall 2";
  edit.FailoverMode = "active_passive";
  edit.FailoverThresholdSeconds = 60;
  edit.GracePeriodSeconds = 0;
  edit.EmergencySiteID = other.ID;
  {
    LoadedVersion held = LoadedUpdatedAt(Site::Meta(), s.ID, flagged.UpdatedAt);
    ASSERT_OK(sites->SaveEdit(edit));
  }
  const Site stored = *sites->FindByID(s.ID);
  const Site& answered = edit;
  for (const Site* p : {&stored, &answered}) {
    EXPECT_EQ(p->Name, "Berlin-Mitte");
    EXPECT_EQ(p->Description, "hall 2");
    EXPECT_EQ(p->FailoverMode, "active_passive");
    EXPECT_EQ(p->FailoverThresholdSeconds, 60);
    EXPECT_EQ(p->GracePeriodSeconds, 0);
    EXPECT_EQ(p->EmergencySiteID, other.ID);
    EXPECT_TRUE(p->FailoverActive);
    EXPECT_EQ(p->FailoverSince, flagged.FailoverSince);
  }
  EXPECT_EQ(edit.UpdatedAt, stored.UpdatedAt);
  EXPECT_EQ(edit.CreatedAt, stored.CreatedAt);

  // An edit made on a version the row has left is refused and changes nothing.
  Site stale = stored;
  stale.Name = "stale";
  stale.EmergencySiteID.reset();
  {
    LoadedVersion held = LoadedUpdatedAt(Site::Meta(), s.ID, domain::Time{});
    EXPECT_EQ(sites->SaveEdit(stale).text(), ErrChangedMeanwhile().text());
  }
  EXPECT_EQ(sites->FindByID(s.ID)->Name, "Berlin-Mitte");
  EXPECT_EQ(sites->FindByID(s.ID)->EmergencySiteID, other.ID);
}

TEST_F(Nodes, SavesOfADeletedRowReportNotFoundAndInsertNothing) {
  auto n = Proxy("a", 1);
  ASSERT_OK(proxies->Delete(n.ID));
  EXPECT_TRUE(errs::Is(proxies->Delete(n.ID), ErrNotFound()));
  EXPECT_TRUE(errs::Is(proxies->SaveStatus(n), ErrNotFound()));
  EXPECT_TRUE(errs::Is(proxies->SaveFailover(n), ErrNotFound()));
  EXPECT_TRUE(errs::Is(proxies->SaveMaintenance(n), ErrNotFound()));
  EXPECT_TRUE(errs::Is(proxies->SaveEdit(n), ErrNotFound()));
  EXPECT_TRUE(errs::Is(proxies->Update(n), ErrNotFound()));
  EXPECT_TRUE(proxies->FindAll()->empty());

  Site s;
  s.Name = "x";
  ASSERT_OK(sites->Create(s));
  ASSERT_OK(sites->Delete(s.ID));
  s.FailoverActive = true;
  EXPECT_TRUE(errs::Is(sites->SaveFailover(s), ErrNotFound()));
  EXPECT_TRUE(errs::Is(sites->SaveEdit(s), ErrNotFound()));
  EXPECT_TRUE(errs::Is(sites->Update(s), ErrNotFound()));
  EXPECT_TRUE(sites->FindAll()->empty());
}

TEST_F(Nodes, CountsPerKindAndOrderByName) {
  Proxy("b", 1);
  Proxy("a", 1);
  const DNSNode d = DNS("dns", 2);
  auto all = proxies->FindAll();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "a");
  EXPECT_EQ(*proxies->CountBySite(1), 2);
  EXPECT_EQ(*dns->CountBySite(1), 0);
  auto counts = sites->CountNodes();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->first, (std::map<std::uint64_t, std::int64_t>{{1, 2}}));
  EXPECT_EQ(counts->second, (std::map<std::uint64_t, std::int64_t>{{2, 1}}));
  // Ids are per table: the DNS node may share the proxy node's id.
  EXPECT_EQ(d.ID, 1u);
}

TEST_F(Nodes, SiteDefaultsAndNames) {
  Site s;
  s.Name = "Berlin";
  ASSERT_OK(sites->Create(s));
  EXPECT_EQ(s.FailoverMode, "active_active");
  EXPECT_EQ(s.FailoverThresholdSeconds, 30);
  EXPECT_EQ(s.GracePeriodSeconds, 300);
  EXPECT_TRUE(*sites->ExistsByName("Berlin", 0));
  EXPECT_FALSE(*sites->ExistsByName("berlin", 0));
  EXPECT_FALSE(*sites->ExistsByName("Berlin", s.ID));
  s.FailoverThresholdSeconds = 0;
  ASSERT_OK(sites->Update(s));
  EXPECT_EQ(sites->FindByID(s.ID)->FailoverThresholdSeconds, 0);
}

// The transactions noted for a node come back in the order they were noted, a removal takes
// only the one named, and they go with their node.
TEST_F(Nodes, NotedTransactionsPerNode) {
  Site site;
  site.Name = "berlin";
  ASSERT_OK(sites->Create(site));
  auto a = Proxy("a", site.ID);
  auto b = Proxy("b", site.ID);
  auto transactions = NewNodeTransactionRepository(db);
  ASSERT_OK(transactions->Add(a.ID, "tx-2"));
  ASSERT_OK(transactions->Add(a.ID, "tx-1"));
  ASSERT_OK(transactions->Add(b.ID, "tx-1"));
  EXPECT_EQ(*transactions->ForNode(a.ID), (std::vector<std::string>{"tx-2", "tx-1"}));
  ASSERT_OK(transactions->Remove(a.ID, "tx-1"));
  ASSERT_OK(transactions->Remove(a.ID, "never noted"));
  EXPECT_EQ(*transactions->ForNode(a.ID), std::vector<std::string>{"tx-2"});
  EXPECT_EQ(*transactions->ForNode(b.ID), std::vector<std::string>{"tx-1"});
  ASSERT_OK(proxies->Delete(a.ID));
  EXPECT_TRUE(transactions->ForNode(a.ID)->empty());
}

// One change removes the closed and adds the opened together; one that fails (a node that does
// not exist) changes nothing, the removals included.
TEST_F(Nodes, ChangedTransactionsAllOrNone) {
  Site site;
  site.Name = "berlin";
  ASSERT_OK(sites->Create(site));
  auto a = Proxy("a", site.ID);
  auto transactions = NewNodeTransactionRepository(db);
  ASSERT_OK(transactions->Add(a.ID, "tx-1"));
  ASSERT_OK(transactions->Add(a.ID, "tx-2"));
  auto note = [](std::uint64_t node, std::string id) {
    domain::NodeTransaction t;
    t.NodeID = node;
    t.TransactionID = std::move(id);
    return t;
  };
  ASSERT_OK(transactions->Change({note(a.ID, "tx-3"), note(a.ID, "tx-4")}, {note(a.ID, "tx-1")}));
  EXPECT_EQ(*transactions->ForNode(a.ID), (std::vector<std::string>{"tx-2", "tx-3", "tx-4"}));
  EXPECT_FALSE(transactions->Change({note(a.ID, "tx-5"), note(a.ID + 100, "tx-6")}, {note(a.ID, "tx-2")}).ok());
  EXPECT_EQ(*transactions->ForNode(a.ID), (std::vector<std::string>{"tx-2", "tx-3", "tx-4"}));
}

}  // namespace
}  // namespace vyr::storage::repositories
