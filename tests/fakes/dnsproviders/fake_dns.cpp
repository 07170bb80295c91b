/*
 * Keeps the zones and TXT records that the provider fakes share, in plain vectors searched from
 * front to back. Names go through FakeDNSName before they are stored or looked up, so case and
 * trailing dots do not matter to callers. Tests come in through the public methods, which take the
 * server's lock; the protected helpers take none and leave that to their caller. Records are
 * written through addRecord, deleteRecord or replaceValues, which count the change and then hand
 * the name's new values to the hook.
 */
#include "tests/fakes/dnsproviders/fake_dns.hpp"

#include <algorithm>

namespace vyr::fakes {

std::string FakeDNSName(std::string_view name) {
  std::string out(name);
  while (!out.empty() && out.back() == '.') out.pop_back();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  // "Example.COM.." comes out as "example.com".
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

FakeDNSProvider::FakeDNSProvider(FakeCredential credential)
    : server_(ServerOptions{}), credential_(std::move(credential)) {
  server_.onStateDump([this] { return dump(); });
}

void FakeDNSProvider::addZone(std::string_view name) {
  auto lock = server_.lock();
  zones_.push_back({"z" + std::to_string(nextID_++), FakeDNSName(name)});
}

std::vector<std::string> FakeDNSProvider::values(const std::string& name) const {
  auto lock = server_.lock();
  std::vector<std::string> out;
  for (const auto& r : records_) {
    if (r.name == FakeDNSName(name)) out.push_back(r.value);
  }
  return out;
}

std::string FakeDNSProvider::zoneOf(const std::string& name) const {
  auto lock = server_.lock();
  for (const auto& r : records_) {
    if (r.name != FakeDNSName(name)) continue;
    const FakeZone* z = zoneByID(r.zoneID);
    return z == nullptr ? "" : z->name;
  }
  return "";
}

int FakeDNSProvider::adds() const {
  auto lock = server_.lock();
  return adds_;
}

int FakeDNSProvider::deletes() const {
  auto lock = server_.lock();
  return deletes_;
}

const FakeZone* FakeDNSProvider::zoneByID(const std::string& id) const {
  for (const auto& z : zones_) {
    if (z.id == id) return &z;
  }
  return nullptr;
}

const FakeZone* FakeDNSProvider::zoneByName(const std::string& name) const {
  for (const auto& z : zones_) {
    if (z.name == FakeDNSName(name)) return &z;
  }
  return nullptr;
}

// Zones and records draw on one counter, so their numbers do not repeat: "z1000", then "1001". The
// returned reference points into records_ and goes stale with the next write.
const FakeRecord& FakeDNSProvider::addRecord(const std::string& zoneID, const std::string& name,
                                             const std::string& value, int ttl) {
  records_.push_back({std::to_string(nextID_++), zoneID, FakeDNSName(name), value, ttl});
  ++adds_;
  changed(FakeDNSName(name));
  return records_.back();
}

void FakeDNSProvider::onChange(ChangeHook hook) {
  auto lock = server_.lock();
  hook_ = std::move(hook);
}

void FakeDNSProvider::changed(const std::string& name) {
  if (!hook_) return;
  std::vector<std::string> values;
  for (const auto& r : records_) {
    if (r.name == name) values.push_back(r.value);
  }
  hook_(name, values);
}

bool FakeDNSProvider::deleteRecord(const std::string& id) {
  // The name is copied out first because the hook needs it once the record is gone.
  std::string name;
  for (const auto& r : records_) {
    if (r.id == id) name = r.name;
  }
  const auto before = records_.size();
  std::erase_if(records_, [&](const FakeRecord& r) { return r.id == id; });
  if (records_.size() == before) return false;
  ++deletes_;
  changed(name);
  return true;
}

// With a and b stored, the values {b, c} drop a, give b the new TTL and add c: one add, one delete
// and one hook call, however many values moved. A change of TTL alone is neither counted nor
// reported.
void FakeDNSProvider::replaceValues(const std::string& zoneID, const std::string& name,
                                    const std::vector<std::string>& values, int ttl) {
  const std::string n = FakeDNSName(name);
  bool added = false;
  bool removed = false;
  std::vector<std::string> kept;
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->zoneID == zoneID && it->name == n) {
      if (std::find(values.begin(), values.end(), it->value) == values.end()) {
        removed = true;
        it = records_.erase(it);
        continue;
      }
      it->ttl = ttl;
      kept.push_back(it->value);
    }
    ++it;
  }
  for (const auto& v : values) {
    if (std::find(kept.begin(), kept.end(), v) != kept.end()) continue;
    records_.push_back({std::to_string(nextID_++), zoneID, n, v, ttl});
    // Noting v as kept makes a duplicate in `values` add one record, not two.
    kept.push_back(v);
    added = true;
  }
  if (added) ++adds_;
  if (removed) ++deletes_;
  if (added || removed) changed(n);
}

// An empty name selects the whole zone. The pointers go stale as soon as records_ changes.
std::vector<const FakeRecord*> FakeDNSProvider::recordsOf(const std::string& zoneID, const std::string& name) const {
  std::vector<const FakeRecord*> out;
  for (const auto& r : records_) {
    if (r.zoneID == zoneID && (name.empty() || r.name == FakeDNSName(name))) out.push_back(&r);
  }
  return out;
}

nlohmann::json FakeDNSProvider::dump() const {
  nlohmann::json zones = nlohmann::json::array();
  for (const auto& z : zones_) zones.push_back({{"id", z.id}, {"name", z.name}});
  nlohmann::json records = nlohmann::json::array();
  for (const auto& r : records_) {
    records.push_back({{"id", r.id}, {"zone", r.zoneID}, {"name", r.name}, {"value", r.value}, {"ttl", r.ttl}});
  }
  return {{"zones", zones}, {"records", records}, {"adds", adds_}, {"deletes", deletes_}};
}

}  // namespace vyr::fakes
