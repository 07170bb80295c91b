// The providers that authenticate with a token header and speak JSON.
#include "tests/fakes/dnsproviders/fake_dns.hpp"

namespace vyr::fakes {
namespace {

// "_acme-challenge.example.com" in the zone "example.com" gives 27 - 11 - 1 = 15 characters,
// "_acme-challenge". The name must be the zone itself or lie below it, since the ending is cut off
// by length and not compared. The callers pass names built by fullName.
std::string relativeName(const std::string& fqdn, const FakeZone& zone) {
  if (fqdn == zone.name) return "@";
  return fqdn.substr(0, fqdn.size() - zone.name.size() - 1);
}

std::string fullName(const std::string& relative, const FakeZone& zone) {
  if (relative.empty() || relative == "@") return zone.name;
  return FakeDNSName(relative) + "." + zone.name;
}

// Strips one pair of quotes, so that a value is stored in the same form whether or not the client
// quoted it. A lone quote is shorter than a pair and stays as it is; quotes inside the text are
// untouched.
std::string unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// Results from the query are at least 1: "0" and "-3" both give 1. A missing, non-numeric or
// overflowing value gives the fallback. The callers depend on this, as they convert page - 1 to an
// unsigned type and divide by the page size.
int pageParam(const Request& r, const char* name, int fallback) {
  const auto v = r.param(name);
  if (!v) return fallback;
  try {
    return std::max(1, std::stoi(*v));
  } catch (const std::exception&) {
    return fallback;
  }
}

// Addresses zones and records by id, and takes and returns full names. Answers go out through
// envelope() or failure(), which give both outcomes the same outer fields, so a client can read
// "success" and "errors" either way.
class FakeCloudflare final : public FakeDNSProvider {
 public:
  explicit FakeCloudflare(FakeCredential c) : FakeDNSProvider(std::move(c)) {
    server_.onAuthorize([this](const Request& r) {
      return r.header("authorization") == "Bearer " + credential_.token;
    });
    server_.onUnauthorized([](const Request&) { return failure(403, 10000, "Authentication error"); });
    server_.onNotFound([](const Request&) { return failure(404, 7003, "Could not route to the path"); });
    server_.route("GET", "/zones", [this](const Request& r) {
      const int perPage = pageParam(r, "per_page", 20);
      const int page = pageParam(r, "page", 1);
      nlohmann::json list = nlohmann::json::array();
      // With three zones and two per page, page 2 starts at index 2 and holds one zone. A page
      // past the end starts behind the last zone and gives an empty list, not an error.
      for (std::size_t i = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(perPage);
           i < zones_.size() && list.size() < static_cast<std::size_t>(perPage); ++i) {
        list.push_back({{"id", zones_[i].id}, {"name", zones_[i].name}, {"status", "active"}});
      }
      const int total = static_cast<int>(zones_.size());
      // total_pages rounds up: three zones at two per page give (3 + 2 - 1) / 2 = 2. With no zones
      // it is 0.
      return envelope(200, list,
                      {{"page", page},
                       {"per_page", perPage},
                       {"total_count", total},
                       {"total_pages", (total + perPage - 1) / perPage}});
    });
    server_.route("GET", "/zones/([^/]+)/dns_records", [this](const Request& r) {
      if (zoneByID(r.captures[0]) == nullptr) return failure(404, 7003, "Could not route to the zone");
      nlohmann::json list = nlohmann::json::array();
      // Without a name in the query, recordsOf gets "" and returns the records of the whole zone.
      for (const auto* rec : recordsOf(r.captures[0], r.param("name").value_or(""))) {
        list.push_back(json(*rec));
      }
      return envelope(200, list, nullptr);
    });
    server_.route("POST", "/zones/([^/]+)/dns_records", [this](const Request& r) {
      const FakeZone* z = zoneByID(r.captures[0]);
      if (z == nullptr) return failure(404, 7003, "Could not route to the zone");
      const auto body = r.json();
      if (!body || body->value("type", "") != "TXT") return failure(400, 9004, "This API only takes TXT records");
      const std::string name = FakeDNSName(body->value("name", ""));
      const std::string content = unquote(body->value("content", ""));
      // The content is compared after unquoting, so a quoted and a plain copy of one value count
      // as identical. Other values under the same name are accepted, which lets several challenges
      // for one name stand side by side.
      for (const auto* rec : recordsOf(z->id, name)) {
        if (rec->value == content) return failure(400, 81058, "An identical record already exists.");
      }
      return envelope(200, json(addRecord(z->id, name, content, body->value("ttl", 1))), nullptr);
    });
    server_.route("DELETE", "/zones/([^/]+)/dns_records/([^/]+)", [this](const Request& r) {
      // deleteRecord reports false for an unknown id, so deleting the same record twice gives a
      // 404 the second time.
      if (!deleteRecord(r.captures[1])) return failure(404, 81044, "Record does not exist.");
      return envelope(200, {{"id", r.captures[1]}}, nullptr);
    });
  }

 private:
  static nlohmann::json json(const FakeRecord& rec) {
    return {{"id", rec.id}, {"type", "TXT"}, {"name", rec.name}, {"content", rec.value}, {"ttl", rec.ttl}};
  }
  // A null info leaves "result_info" out altogether; the zone list is the caller that passes one,
  // for its paging.
  static Response envelope(int status, nlohmann::json result, nlohmann::json info) {
    nlohmann::json body = {{"success", true},
                           {"errors", nlohmann::json::array()},
                           {"messages", nlohmann::json::array()},
                           {"result", std::move(result)}};
    if (!info.is_null()) body["result_info"] = std::move(info);
    return Response::Json(status, body);
  }
  static Response failure(int status, int code, const std::string& message) {
    return Response::Json(status, {{"success", false},
                                   {"errors", {{{"code", code}, {"message", message}}}},
                                   {"messages", nlohmann::json::array()},
                                   {"result", nullptr}});
  }
};

// Records live under a path of their own here: the zone is given by "zone_id" in the query or
// body, and names are relative to it, with "@" for the zone itself. They are turned into full
// names on the way in and back into relative ones on the way out, so the shared state holds full
// names.
class FakeHetzner final : public FakeDNSProvider {
 public:
  explicit FakeHetzner(FakeCredential c) : FakeDNSProvider(std::move(c)) {
    server_.onAuthorize([this](const Request& r) { return r.header("auth-api-token") == credential_.token; });
    server_.onUnauthorized([](const Request&) {
      return Response::Json(401, {{"message", "Invalid authentication credentials"}});
    });
    server_.onNotFound([](const Request&) {
      return Response::Json(404, {{"message", "no Route matched with those values"}});
    });
    server_.route("GET", "/zones", [this](const Request& r) {
      const int perPage = pageParam(r, "per_page", 100);
      const int page = pageParam(r, "page", 1);
      nlohmann::json list = nlohmann::json::array();
      for (std::size_t i = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(perPage);
           i < zones_.size() && list.size() < static_cast<std::size_t>(perPage); ++i) {
        list.push_back({{"id", zones_[i].id}, {"name", zones_[i].name}, {"ttl", 86400}});
      }
      const int total = static_cast<int>(zones_.size());
      // last_page rounds up and is at least 1, so an empty account still reports one page.
      return Response::Json(200, {{"zones", list},
                                  {"meta",
                                   {{"pagination",
                                     {{"page", page},
                                      {"per_page", perPage},
                                      {"last_page", std::max(1, (total + perPage - 1) / perPage)},
                                      {"total_entries", total}}}}}});
    });
    server_.route("GET", "/records", [this](const Request& r) {
      const FakeZone* z = zoneByID(r.param("zone_id").value_or(""));
      if (z == nullptr) return Response::Json(404, {{"error", {{"message", "zone not found"}, {"code", 404}}}});
      nlohmann::json list = nlohmann::json::array();
      // The whole zone is returned, without a filter by name, so a client has to find its record
      // in the list.
      for (const auto* rec : recordsOf(z->id, "")) list.push_back(json(*rec, *z));
      return Response::Json(200, {{"records", list}});
    });
    server_.route("POST", "/records", [this](const Request& r) {
      const auto body = r.json();
      // z is non-null only when the body was parsed, so the null test below covers both cases and
      // the later uses of body are valid.
      const FakeZone* z = body ? zoneByID(body->value("zone_id", "")) : nullptr;
      if (z == nullptr) return Response::Json(422, {{"error", {{"message", "invalid zone_id"}, {"code", 422}}}});
      // An empty name is refused here, although fullName would take it for the zone itself; a
      // client has to send "@" for that.
      if (body->value("type", "") != "TXT" || body->value("name", "").empty()) {
        return Response::Json(422, {{"error", {{"message", "invalid record"}, {"code", 422}}}});
      }
      // rec refers into records_, so the answer is built from it before anything else is written.
      // z stays valid, as adding a record leaves zones_ alone.
      const auto& rec = addRecord(z->id, fullName(body->value("name", ""), *z), unquote(body->value("value", "")),
                                  body->value("ttl", 86400));
      return Response::Json(200, {{"record", json(rec, *z)}});
    });
    server_.route("DELETE", "/records/([^/]+)", [this](const Request& r) {
      if (!deleteRecord(r.captures[0]))
        return Response::Json(404, {{"error", {{"message", "record not found"}, {"code", 404}}}});
      return Response::Empty(200);
    });
  }

 private:
  static nlohmann::json json(const FakeRecord& rec, const FakeZone& z) {
    return {{"id", rec.id},       {"zone_id", z.id}, {"type", "TXT"}, {"name", relativeName(rec.name, z)},
            {"value", rec.value}, {"ttl", rec.ttl}};
  }
};

// Zones are addressed by name, not id, in this API, while the records below still carry the shared
// zone id. Record names are relative to the zone, and paging works by a link to the next page
// instead of a page count.
class FakeDigitalOcean final : public FakeDNSProvider {
 public:
  explicit FakeDigitalOcean(FakeCredential c) : FakeDNSProvider(std::move(c)) {
    server_.onAuthorize([this](const Request& r) {
      return r.header("authorization") == "Bearer " + credential_.token;
    });
    server_.onUnauthorized([](const Request&) {
      return Response::Json(401, {{"id", "Unauthorized"}, {"message", "Unable to authenticate you"}});
    });
    server_.onNotFound([](const Request&) {
      return Response::Json(404,
                            {{"id", "not_found"}, {"message", "The resource you were accessing could not be found."}});
    });
    server_.route("GET", "/domains", [this](const Request& r) {
      const int perPage = pageParam(r, "per_page", 20);
      const int page = pageParam(r, "page", 1);
      nlohmann::json list = nlohmann::json::array();
      const std::size_t first = static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(perPage);
      for (std::size_t i = first; i < zones_.size() && list.size() < static_cast<std::size_t>(perPage); ++i) {
        list.push_back({{"name", zones_[i].name}, {"ttl", 1800}});
      }
      // An explicit object, so the last page answers with an empty "pages" and not with null.
      nlohmann::json pages = nlohmann::json::object();
      // With five zones and two per page, pages 1 and 2 get a link (0 + 2 and 2 + 2 are below 5),
      // and page 3 gets none, as 4 + 1 = 5. The link repeats per_page, since the next page would
      // otherwise start at an index based on the default size.
      if (first + list.size() < zones_.size()) {
        pages["next"] = url() + "/domains?page=" + std::to_string(page + 1) + "&per_page=" + std::to_string(perPage);
      }
      return Response::Json(200,
                            {{"domains", list}, {"links", {{"pages", pages}}}, {"meta", {{"total", zones_.size()}}}});
    });
    server_.route("GET", "/domains/([^/]+)/records", [this](const Request& r) {
      const FakeZone* z = zoneByName(r.captures[0]);
      if (z == nullptr) return notFound();
      nlohmann::json list = nlohmann::json::array();
      // The filter is a full name, unlike the relative name a client sends when it creates a
      // record.
      const std::string name = r.param("name").value_or("");
      for (const auto* rec : recordsOf(z->id, name)) list.push_back(json(*rec, *z));
      return Response::Json(200, {{"domain_records", list},
                                  {"links", nlohmann::json::object()},
                                  {"meta", {{"total", list.size()}}}});
    });
    server_.route("POST", "/domains/([^/]+)/records", [this](const Request& r) {
      const FakeZone* z = zoneByName(r.captures[0]);
      if (z == nullptr) return notFound();
      const auto body = r.json();
      if (!body || body->value("type", "") != "TXT" || body->value("data", "").empty()) {
        return Response::Json(422, {{"id", "unprocessable_entity"}, {"message", "Data needs to be set"}});
      }
      // The data is stored as sent, without unquote, so quotes from a client would show up in
      // values().
      const auto& rec = addRecord(z->id, fullName(body->value("name", ""), *z), body->value("data", ""),
                                  body->value("ttl", 1800));
      return Response::Json(201, {{"domain_record", json(rec, *z)}});
    });
    server_.route("DELETE", "/domains/([^/]+)/records/([^/]+)", [this](const Request& r) {
      const FakeZone* z = zoneByName(r.captures[0]);
      // The zone is tested first, so an unknown one answers 404 before any record is touched.
      if (z == nullptr || !deleteRecord(r.captures[1])) return notFound();
      return Response::Empty(204);
    });
  }

 private:
  static Response notFound() {
    return Response::Json(404,
                          {{"id", "not_found"}, {"message", "The resource you were accessing could not be found."}});
  }
  static nlohmann::json json(const FakeRecord& rec, const FakeZone& z) {
    // Ids are JSON numbers here. std::stoll can read them because record ids are plain decimal
    // text; zone ids start with "z" and would make it throw.
    return {{"id", std::stoll(rec.id)},
            {"type", "TXT"},
            {"name", relativeName(rec.name, z)},
            {"data", rec.value},
            {"ttl", rec.ttl}};
  }
};

// Zones are addressed by id and names are full ones. Lists come as bare JSON arrays, errors
// included, and one POST can create several records. The key is compared as the complete header
// value, with no scheme word before it.
class FakeIONOS final : public FakeDNSProvider {
 public:
  explicit FakeIONOS(FakeCredential c) : FakeDNSProvider(std::move(c)) {
    server_.onAuthorize([this](const Request& r) { return r.header("x-api-key") == credential_.token; });
    server_.onUnauthorized([](const Request&) {
      return Response::Json(401, nlohmann::json::array({{{"code", "UNAUTHORIZED"},
                                                         {"message",
                                                          "The customer is not authorized to do this operation."}}}));
    });
    server_.onNotFound([](const Request&) { return notFound(); });
    server_.route("GET", "/zones", [this](const Request&) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& z : zones_) list.push_back({{"name", z.name}, {"id", z.id}, {"type", "NATIVE"}});
      return Response::Json(200, list);
    });
    server_.route("GET", "/zones/([^/]+)", [this](const Request& r) {
      const FakeZone* z = zoneByID(r.captures[0]);
      if (z == nullptr) return notFound();
      nlohmann::json list = nlohmann::json::array();
      // The recordName filter is optional; without it the zone comes back with all its records.
      for (const auto* rec : recordsOf(z->id, r.param("recordName").value_or(""))) {
        // IONOS hands TXT contents back in quotes.
        list.push_back({{"name", rec->name},
                        {"rootName", z->name},
                        {"type", "TXT"},
                        {"content", "\"" + rec->value + "\""},
                        {"ttl", rec->ttl},
                        {"prio", 0},
                        {"disabled", false},
                        {"id", rec->id}});
      }
      return Response::Json(200, {{"name", z->name}, {"id", z->id}, {"type", "NATIVE"}, {"records", list}});
    });
    server_.route("POST", "/zones/([^/]+)/records", [this](const Request& r) {
      const FakeZone* z = zoneByID(r.captures[0]);
      if (z == nullptr) return notFound();
      const auto body = r.json();
      // A single record sent as an object is refused; even one record has to be wrapped in a list.
      if (!body || !body->is_array()) {
        return Response::Json(400,
                              nlohmann::json::array({{{"code", "INVALID_DATA"}, {"message", "a list of records"}}}));
      }
      nlohmann::json created = nlohmann::json::array();
      for (const auto& e : *body) {
        const std::string name = FakeDNSName(e.value("name", ""));
        // Names must be the zone or end in a dot and the zone, so "badexample.com" is not taken
        // into "example.com". A relative name such as "_acme-challenge" is refused for the same
        // reason.
        if (e.value("type", "") != "TXT" || !(name == z->name || name.ends_with("." + z->name))) {
          return Response::Json(400, nlohmann::json::array({{{"code", "INVALID_RECORD"},
                                                             {"message", "Record is invalid."}}}));
        }
        // rec is read before the next round, because a further addRecord may move the vector's
        // contents and leave the reference dangling.
        const auto& rec = addRecord(z->id, name, unquote(e.value("content", "")), e.value("ttl", 3600));
        created.push_back({{"name", rec.name}, {"type", "TXT"}, {"content", rec.value}, {"id", rec.id}});
      }
      return Response::Json(201, created);
    });
    server_.route("DELETE", "/zones/([^/]+)/records/([^/]+)", [this](const Request& r) {
      if (zoneByID(r.captures[0]) == nullptr || !deleteRecord(r.captures[1])) return notFound();
      return Response::Empty(200);
    });
  }

 private:
  static Response notFound() {
    return Response::Json(404, nlohmann::json::array({{{"code", "NOT_FOUND"}, {"message", "Resource not found."}}}));
  }
};

// Works on whole sets of values, not single records: a set is created with POST, replaced with
// PATCH, and removed by a PATCH with an empty list. Writes therefore go through replaceValues, and
// a request counts as at most one add and one delete. Record ids do not appear in the answers.
class FakeDeSEC final : public FakeDNSProvider {
 public:
  explicit FakeDeSEC(FakeCredential c) : FakeDNSProvider(std::move(c)) {
    server_.onAuthorize([this](const Request& r) { return r.header("authorization") == "Token " + credential_.token; });
    server_.onUnauthorized([](const Request&) { return Response::Json(401, {{"detail", "Invalid token."}}); });
    server_.onNotFound([](const Request&) { return Response::Json(404, {{"detail", "Not found."}}); });
    server_.route("GET", "/domains/", [this](const Request& r) {
      nlohmann::json list = nlohmann::json::array();
      const auto qname = r.param("owns_qname");
      // With owns_qname the longest matching zone wins: given example.com and sub.example.com,
      // "_acme-challenge.sub.example.com" is answered with sub.example.com, in whatever order the
      // zones were added. Without it, the loop lists the zones and best stays null.
      const FakeZone* best = nullptr;
      for (const auto& z : zones_) {
        if (!qname) {
          list.push_back({{"name", z.name}});
          continue;
        }
        const std::string q = FakeDNSName(*qname);
        if ((q == z.name || q.ends_with("." + z.name)) && (best == nullptr || z.name.size() > best->name.size())) {
          best = &z;
        }
      }
      // A name that no zone covers gives an empty list with status 200, not a 404. The minimum
      // stated here is the limit that the POST route enforces.
      if (best != nullptr) list.push_back({{"name", best->name}, {"minimum_ttl", 3600}});
      return Response::Json(200, list);
    });
    server_.route("GET", "/domains/([^/]+)/rrsets/([^/]+)/TXT/", [this](const Request& r) {
      const FakeZone* z = zoneByName(r.captures[0]);
      if (z == nullptr) return notFound();
      // "@" in the path stands for the zone itself, which fullName resolves; a path segment cannot
      // be empty.
      const std::string name = fullName(r.captures[1], *z);
      const auto recs = recordsOf(z->id, name);
      // A set without values does not exist, so a name whose values are all gone answers 404, the
      // same as one never written.
      if (recs.empty()) return notFound();
      return Response::Json(200, rrset(*z, name, recs));
    });
    server_.route("POST", "/domains/([^/]+)/rrsets/", [this](const Request& r) {
      const FakeZone* z = zoneByName(r.captures[0]);
      if (z == nullptr) return notFound();
      const auto body = r.json();
      if (!body || body->value("type", "") != "TXT" || !body->contains("records")) {
        return Response::Json(400, {{"type", {"This field is required."}}});
      }
      // A missing ttl reads as 0 and is refused too; 3600 itself is accepted.
      if (body->value("ttl", 0) < 3600) {
        return Response::Json(400, {{"ttl", {"Ensure this value is greater than or equal to 3600."}}});
      }
      const std::string name = fullName(body->value("subname", ""), *z);
      // POST does not add to an existing set. A client that finds one, left by another challenge
      // for the same name for instance, has to send the combined values with PATCH.
      if (!recordsOf(z->id, name).empty()) {
        return Response::Json(400, {{"non_field_errors",
                                     {"Another RRset with the same subdomain and type exists for this domain."}}});
      }
      std::vector<std::string> values;
      for (const auto& v : (*body)["records"]) values.push_back(unquote(v.get<std::string>()));
      replaceValues(z->id, name, values, body->value("ttl", 3600));
      // The records are read again after the write, so the answer shows what is stored: a value
      // sent twice appears once.
      return Response::Json(201, rrset(*z, name, recordsOf(z->id, name)));
    });
    // The list sent becomes the complete set. With a stored, a PATCH of a and b keeps a and counts
    // one add; a PATCH of b alone also removes a and counts one delete as well. To take back one
    // value, a client sends the others.
    server_.route("PATCH", "/domains/([^/]+)/rrsets/([^/]+)/TXT/", [this](const Request& r) {
      const FakeZone* z = zoneByName(r.captures[0]);
      if (z == nullptr) return notFound();
      const std::string name = fullName(r.captures[1], *z);
      if (recordsOf(z->id, name).empty()) return notFound();
      const auto body = r.json();
      if (!body || !body->contains("records") || !(*body)["records"].is_array()) {
        return Response::Json(400, {{"records", {"This field is required."}}});
      }
      std::vector<std::string> values;
      for (const auto& v : (*body)["records"]) values.push_back(unquote(v.get<std::string>()));
      replaceValues(z->id, name, values, 3600);
      // An empty list has just removed the set, so there is nothing left to describe and the
      // answer has no body.
      if (values.empty()) return Response::Empty(204);
      return Response::Json(200, rrset(*z, name, recordsOf(z->id, name)));
    });
  }

 private:
  static Response notFound() { return Response::Json(404, {{"detail", "Not found."}}); }
  // Values go out in quotes although they are stored without them, and the full name gets a
  // trailing dot. The first record's TTL stands for the set, because replaceValues gives all its
  // values the same one.
  static nlohmann::json rrset(const FakeZone& z, const std::string& name, const std::vector<const FakeRecord*>& recs) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto* rec : recs) records.push_back("\"" + rec->value + "\"");
    // The zone itself is written as "" in this field, where relativeName would give "@".
    const std::string sub = name == z.name ? "" : relativeName(name, z);
    return {{"domain", z.name}, {"subname", sub},     {"name", name + "."},
            {"type", "TXT"},    {"records", records}, {"ttl", recs.empty() ? 3600 : recs.front()->ttl}};
  }
};

}  // namespace

// The concrete classes are local to this source, so these functions are how tests get one. The
// fake comes back with no zones and its server not yet started: the caller adds zones and calls
// start().
std::unique_ptr<FakeDNSProvider> NewFakeCloudflare(FakeCredential c) {
  return std::make_unique<FakeCloudflare>(std::move(c));
}
std::unique_ptr<FakeDNSProvider> NewFakeHetzner(FakeCredential c) {
  return std::make_unique<FakeHetzner>(std::move(c));
}
std::unique_ptr<FakeDNSProvider> NewFakeDigitalOcean(FakeCredential c) {
  return std::make_unique<FakeDigitalOcean>(std::move(c));
}
std::unique_ptr<FakeDNSProvider> NewFakeIONOS(FakeCredential c) { return std::make_unique<FakeIONOS>(std::move(c)); }
std::unique_ptr<FakeDNSProvider> NewFakeDeSEC(FakeCredential c) { return std::make_unique<FakeDeSEC>(std::move(c)); }

}  // namespace vyr::fakes
