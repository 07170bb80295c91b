#pragma once
// Fakes of the DNS providers' record APIs that DNS-01 challenges are answered through
// (Cloudflare, Route 53, Hetzner DNS, deSEC, DigitalOcean, IONOS). Each speaks its provider's
// paths, shapes, authentication and refusals over one shared state: zones and their TXT
// records. Writes that add a value and writes that remove one are counted apart.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.hpp"

namespace vyr::fakes {

struct FakeZone {
  std::string id;
  std::string name;  // lower case, no trailing dot
};

struct FakeRecord {
  std::string id;
  std::string zoneID;
  std::string name;   // the full name, lower case, no trailing dot
  std::string value;  // unquoted
  int ttl = 60;
};

// The secret a fake accepts: a token, or an access key id and secret key (Route 53).
struct FakeCredential {
  std::string token;
  std::string accessKeyID;
  std::string secretAccessKey;
};

class FakeDNSProvider : public FakePeer {
 public:
  explicit FakeDNSProvider(FakeCredential credential);
  FakeServer& server() override { return server_; }
  bool start() { return server_.start(); }
  std::string url() const { return server_.url(); }

  // State, read and written under the server's lock.
  void addZone(std::string_view name);
  std::vector<std::string> values(const std::string& name) const;  // TXT values of a full name
  // The zone that holds the records of a full name, "" when there are none.
  std::string zoneOf(const std::string& name) const;
  int adds() const;
  int deletes() const;
  // Called after every change of a name's TXT values (under the server's lock, before the
  // answer goes out), with the name and all its values now: a real resolver can be fed.
  using ChangeHook = std::function<void(const std::string& name, const std::vector<std::string>& values)>;
  void onChange(ChangeHook hook);

 protected:
  const FakeZone* zoneByID(const std::string& id) const;
  const FakeZone* zoneByName(const std::string& name) const;
  // Adds one record; returns it.
  const FakeRecord& addRecord(const std::string& zoneID, const std::string& name, const std::string& value, int ttl);
  bool deleteRecord(const std::string& id);
  // Replaces the TXT values of a name with `values` (empty: none), counting what changed.
  void replaceValues(const std::string& zoneID, const std::string& name, const std::vector<std::string>& values,
                     int ttl);
  std::vector<const FakeRecord*> recordsOf(const std::string& zoneID, const std::string& name) const;

  FakeServer server_;
  FakeCredential credential_;
  std::vector<FakeZone> zones_;
  std::vector<FakeRecord> records_;
  int nextID_ = 1000;
  ChangeHook hook_;
  void changed(const std::string& name);
  int adds_ = 0;
  int deletes_ = 0;

 private:
  nlohmann::json dump() const;
};

std::unique_ptr<FakeDNSProvider> NewFakeCloudflare(FakeCredential credential);
std::unique_ptr<FakeDNSProvider> NewFakeRoute53(FakeCredential credential);
std::unique_ptr<FakeDNSProvider> NewFakeHetzner(FakeCredential credential);
std::unique_ptr<FakeDNSProvider> NewFakeDeSEC(FakeCredential credential);
std::unique_ptr<FakeDNSProvider> NewFakeDigitalOcean(FakeCredential credential);
std::unique_ptr<FakeDNSProvider> NewFakeIONOS(FakeCredential credential);

// Lower case, no trailing dot.
std::string FakeDNSName(std::string_view name);

}  // namespace vyr::fakes
