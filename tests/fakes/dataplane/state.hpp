#pragma once
// What the fake Data Plane API holds: the committed configuration and its version, open
// transactions with their staged copies, runtime maps (in memory and in their files),
// certificate and general-file storage, runtime server states and canned statistics. The
// state's JSON form is the stand-alone program's dump and seed format and the input of the
// haproxy.cfg renderer in tests/haproxy.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/drivers/haproxy/base_config.hpp"

namespace vyr::fakes::dataplane {

// The fake node carries the base configuration VYR relies on.
using drivers::haproxy::kCertificateDir;
using drivers::haproxy::kFrontend;
using drivers::haproxy::kGeneralFileDir;
using drivers::haproxy::kMapsDir;
using drivers::haproxy::kUnauthorizedPage;

// A backend or frontend: its body as written through the API ("name" included), its
// children in order (servers of a backend, binds of a frontend) and, for backends, the two
// HTTP rule lists.
struct Section {
  nlohmann::json body = nlohmann::json::object();
  std::vector<nlohmann::json> children;
  nlohmann::json requestRules = nlohmann::json::array();
  nlohmann::json responseRules = nlohmann::json::array();

  std::string name() const;
  nlohmann::json* child(std::string_view name);
};

// Sections in order, shared between the committed configuration and the copies that
// transactions stage: copying a configuration copies one pointer per section, and a section
// is copied only once it is reached through a mutable access while another copy shares it.
class Sections {
  using Ptr = std::shared_ptr<Section>;

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Section;
    using difference_type = std::ptrdiff_t;
    using pointer = Section*;
    using reference = Section&;
    iterator() = default;
    Section& operator*() const { return Own(*it_); }
    Section* operator->() const { return &Own(*it_); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++it_;
      return was;
    }
    bool operator==(const iterator&) const = default;

   private:
    friend class Sections;
    explicit iterator(std::vector<Ptr>::iterator it) : it_(it) {}
    std::vector<Ptr>::iterator it_;
  };
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Section;
    using difference_type = std::ptrdiff_t;
    using pointer = const Section*;
    using reference = const Section&;
    const_iterator() = default;
    const Section& operator*() const { return **it_; }
    const Section* operator->() const { return it_->get(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++it_;
      return was;
    }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class Sections;
    explicit const_iterator(std::vector<Ptr>::const_iterator it) : it_(it) {}
    std::vector<Ptr>::const_iterator it_;
  };

  iterator begin() { return iterator(items_.begin()); }
  iterator end() { return iterator(items_.end()); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  Section& operator[](std::size_t i) { return Own(items_[i]); }
  const Section& operator[](std::size_t i) const { return *items_[i]; }
  void push_back(Section s) {
    hashes_.push_back(NameHash(s));
    items_.push_back(std::make_shared<Section>(std::move(s)));
  }
  iterator erase(iterator it) {
    hashes_.erase(hashes_.begin() + (it.it_ - items_.begin()));
    return iterator(items_.erase(it.it_));
  }
  // Removes the section named `name` without copying it; false when there is none.
  bool erase(std::string_view name);
  void clear() {
    items_.clear();
    hashes_.clear();
  }

  // The section whose body names it `name`; only that one is copied for a mutable access.
  Section* find(std::string_view name);
  const Section* find(std::string_view name) const;

 private:
  static Section& Own(Ptr& p) {
    if (p.use_count() > 1) p = std::make_shared<Section>(*p);
    return *p;
  }
  std::ptrdiff_t indexOf(std::string_view name) const;
  static std::size_t NameHash(const Section& s);
  std::vector<Ptr> items_;
  // Per section, the hash of its name when it was added (the API never renames a section):
  // a look-up compares hashes before it reads any section.
  std::vector<std::size_t> hashes_;
};

struct Configuration {
  Sections backends;
  Sections frontends;

  Section* backend(std::string_view name);
  Section* frontend(std::string_view name);
  const Section* backend(std::string_view name) const;
  const Section* frontend(std::string_view name) const;
};

struct Transaction {
  std::string id;
  std::int64_t version = 0;            // the configuration version it was opened at
  std::string status = "in_progress";  // "in_progress", "failed" or "outdated"
  Configuration staged;
};

struct MapEntry {
  std::string key;
  std::string value;
};

struct RuntimeMap {
  std::string id;
  std::string file;                   // full path on the node
  std::vector<MapEntry> entries;      // in the running process
  std::vector<MapEntry> fileEntries;  // in the map file (written by force_sync)

  // The name under which the API addresses the map: the file's last path element.
  std::string name() const;

  // Writes through the API; `sync` (force_sync) also writes the map file, which then holds
  // what the process holds. While the file is known to match, a sync repeats the one change
  // instead of copying every entry.
  void add(MapEntry e, bool sync);
  void setValue(std::size_t i, std::string value, bool sync);
  void erase(std::size_t i, bool sync);
  // The position of the first entry with `key` in `entries`, found without a scan.
  std::optional<std::size_t> find(const std::string& key);

 private:
  void written(bool sync, const std::function<void(std::vector<MapEntry>&)>& change);
  bool fileMatches_ = false;  // fileEntries equals entries, set only by the writes above
  // Key to position in `entries`, kept by the writes above; rebuilt when `entries` was set
  // another way (a loaded state).
  std::unordered_map<std::string, std::size_t> positions_;
};

struct StoredFile {
  std::string name;
  std::string content;
};

struct ServerState {
  std::string backend;
  std::string server;
  std::string adminState;
};

// True when some section of `config` (body, children or rules) names `path` as a value.
bool Names(const Configuration& config, const std::string& path);

struct State {
  std::int64_t version = 1;
  Configuration committed;
  std::vector<Transaction> transactions;
  std::vector<RuntimeMap> maps;
  std::vector<StoredFile> certificates;
  std::vector<StoredFile> generalFiles;
  std::vector<ServerState> serverStates;
  // Canned native statistics (the elements of `stats`); when absent each committed
  // backend reports status "UP" and zero counters.
  std::optional<nlohmann::json> stats;
  std::string apiVersion = "v3.0.0";
  std::string haproxyVersion = "2.6.12-1+deb12u4";
  std::int64_t nextTransaction = 1;
  // Reloads requested by storage changes (they name the Reload-ID answers).
  std::int64_t storageReloads = 0;
  // The API's max_open_transactions: no new transaction while this many are in progress.
  std::int64_t maxOpenTransactions = 20;
  // Body members a lenient fake dropped because the API's model lacks them ("backend.x").
  std::vector<std::string> dropped;

  // A node whose base configuration is in place: its frontend without binds and its maps,
  // all empty.
  static State Initial();

  Transaction* transaction(std::string_view id);
  RuntimeMap* map(std::string_view nameOrId);
  static StoredFile* file(std::vector<StoredFile>& files, std::string_view name);

  nlohmann::json toJSON() const;
  // Replaces nothing on failure; returns an error text or "".
  static std::string FromJSON(const nlohmann::json& j, State& out);
};

}  // namespace vyr::fakes::dataplane
