/*
 * Plays HAProxy's Data Plane API from one in-memory State that holds the committed configuration,
 * transactions, runtime maps, stored files and server states. A request first passes the wrapper
 * added by on, where a test's hook and forced version moves act; its handler then checks modelled
 * bodies with admit and reads or changes the state. Configuration changes share one write helper,
 * which stages them in a transaction or applies them at the current version, and a commit check
 * can refuse the result. Map, storage and server state changes act at once and need no version.
 */
#include "tests/fakes/dataplane/dataplane.hpp"

#include "tests/fakes/dataplane/models.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace vyr::fakes::dataplane {
namespace {

using nlohmann::json;

const std::string kP = "/v3/services/haproxy";
// Captures one path segment and stops at "/", so in a nested path captures[0] is the section, map
// or file and captures[1] the child inside it.
const std::string kSeg = "([^/]+)";

Response apiError(int code, const std::string& message) {
  return Response::Json(code, {{"code", code}, {"message", message}});
}

bool validStorageName(const std::string& name) {
  // A name is appended to a directory to form the file's path, so one that would name another
  // directory, or that holds a NUL, is refused.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<json> jsonBody(const Request& r) {
  auto j = r.json();
  if (!j) return std::nullopt;
  return j;
}

// The body's "name" must be absent (then the path's) or equal the name in the path.
std::string nameCheck(json& body, const std::string& pathName) {
  // The body must be an object, which both callers check first. An absent name is written into the
  // caller's body, so what gets stored has it: with the path name web, {} becomes {"name":"web"},
  // while {"name":"api"} returns the error text. "" means the names agree.
  if (!body.contains("name")) {
    body["name"] = pathName;
    return {};
  }
  if (!body["name"].is_string() || body["name"].get<std::string>() != pathName) {
    return "the name in the body differs from the name in the path";
  }
  return {};
}

// Serial number and subject of the first certificate in a PEM text; nullopt when none.
std::optional<std::pair<std::string, std::string>> certificateDetails(const std::string& pem) {
  // The BIO reads from pem's own memory without copying it, so pem must outlive it; it is freed
  // right after the parse, on success and failure alike.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return std::nullopt;
  // The serial pointer belongs to cert and is not freed here, while the BIGNUM and its decimal
  // text are new allocations, each with its own free call. A serial of 0x0A comes out as "10".
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* dec = BN_bn2dec(bn);  // the Data Plane API reports the leaf's serial in decimal
  std::string serial = dec != nullptr ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  char subject[512] = {0};
  // Writes into the fixed buffer and cuts a longer subject to fit. The name belongs to cert, so
  // X509_free has to come after this.
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  X509_free(cert);
  return std::make_pair(serial, std::string(subject));
}

const UploadedFile* upload(const Request& r) {
  // Returns a pointer into the request's own list, valid as long as the request; null when no part
  // has this field name.
  for (const auto& f : r.files) {
    if (f.field == "file_upload") return &f;
  }
  return nullptr;
}

json mapJSON(const RuntimeMap& m) {
  return {{"description", "pattern loaded from file '" + m.file + "' used by map"}, {"file", m.file}, {"id", m.id}};
}

json entriesJSON(const std::vector<MapEntry>& entries) {
  json list = json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    char id[32];
    // Makes up an address-like id from the position: entries 0, 1 and 2 get 0x1000, 0x1040 and
    // 0x1080. An id therefore changes when an earlier entry is removed.
    std::snprintf(id, sizeof id, "0x%zx", 0x1000 + i * 0x40);
    list.push_back({{"id", id}, {"key", entries[i].key}, {"value", entries[i].value}});
  }
  return list;
}

std::vector<std::string> splitAt(const std::string& text, char sep) {
  // Starts with one empty piece, so the result is never empty: "" gives one empty piece and "a,,b"
  // gives "a", "" and "b".
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Text of blanks alone has no first character to keep; returning here keeps npos out of the
  // arithmetic below.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The API looks one entry up through HAProxy's "get map" answer, which it splits at "," and
// then at "=": a key holding either character reads back cut short and counts as absent, so
// the API neither refuses to add it again nor answers its reads and changes.
bool apiFinds(RuntimeMap& m, const std::string& key) {
  // The plain lookup decides whether the entry exists; what follows decides whether the API would
  // notice it.
  const auto i = m.find(key);
  if (!i) return false;
  const std::string answer = "type=str, case=sensitive, found=yes, idx=tree, key=\"" + key + "\", value=\"" +
                             m.entries[*i].value + "\", type=\"str\"";
  std::string readKey, readValue;
  // With the key "a,b" the text splits into key="a and b", so the key reads back as a and does not
  // match. With "a=b" the second split leaves "a as the value, with the same result.
  for (const auto& part : splitAt(answer, ',')) {
    const auto kv = splitAt(part, '=');
    // A piece without "=" is the tail of a key or value cut at a comma, such as b" above, and is
    // dropped.
    if (kv.size() < 2) continue;
    std::string v = kv[1];
    if (v.ends_with('"')) v.pop_back();
    if (v.starts_with('"')) v.erase(0, 1);
    const std::string name = trimmed(kv[0]);
    if (name == "key") readKey = v;
    if (name == "value") readValue = v;
  }
  // An empty value also counts as not found, since the value read back must hold something.
  return !readKey.empty() && !readValue.empty() && readKey == key;
}

json transactionJSON(const Transaction& t) { return {{"_version", t.version}, {"id", t.id}, {"status", t.status}}; }

// A configuration change the API took: it answers 202 (a change inside a transaction waits
// for the commit, a direct one for the reload) with the body it would have answered.
Response accepted(Response res) {
  // Turns 200, 201 and 204 alike into 202 and lets errors through unchanged, so a handler can
  // return its plain status and leave this to write.
  if (res.status >= 200 && res.status <= 299) res.status = 202;
  return res;
}

// A storage change the running HAProxy only sees after a reload: 202 with the reload's id.
void reloadRequested(Response& res, State& st) {
  res.status = 202;
  // Counts up first, so the first id is reload-storage-1. The counter is separate from the
  // configuration version, and the prefix keeps these ids apart from the reload-N of a commit.
  res.headers.emplace_back("Reload-ID", "reload-storage-" + std::to_string(++st.storageReloads));
}

// Needs exactly "true"; a missing parameter or another spelling counts as false.
bool forceSync(const Request& r) { return r.param("force_sync").value_or("") == "true"; }

std::optional<std::int64_t> integerParam(const Request& r, const char* name) {
  auto v = r.param(name);
  if (!v || v->empty()) return std::nullopt;
  std::int64_t out = 0;
  for (char c : *v) {
    // Digits alone are accepted: "42" builds 4 and then 42, while "-1" and "4x" read as if the
    // parameter were missing, which the callers answer with 400.
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + (c - '0');
  }
  return out;
}

}  // namespace

// The callbacks capture this and look at the members when they are called, so a loaded state or a
// new commit check applies from the next request on.
DataplaneFake::DataplaneFake(ServerOptions options, CommitCheck check)
    : server_(std::move(options)), check_(std::move(check)) {
  server_.onStateDump([this] { return state_.toJSON(); });
  server_.onStateLoad([this](const json& j) { return State::FromJSON(j, state_); });
  server_.onNotFound([](const Request& r) { return apiError(404, "path " + r.path + " not found"); });
  server_.control("POST", "/_fake/version_moves", [this](const Request& r) {
    auto body = r.json();
    // Indexing a missing "times" yields null, which is no integer, so {} is refused like a wrong
    // type.
    if (!body || !body->is_object() || !(*body)["times"].is_number_integer()) {
      return Response::Text(400, "version_moves needs {\"times\": N}\n");
    }
    // Replaces the number still pending rather than adding to it, just as moveVersionBeforeCommits
    // does for tests in the same process.
    versionMoves_ = (*body)["times"].get<int>();
    return Response::Empty(204);
  });
  server_.onUnauthorized([](const Request&) {
    Response res = apiError(401, "unauthorized");
    res.headers.emplace_back("WWW-Authenticate", "Basic realm=\"dataplaneapi\"");
    return res;
  });
  addRoutes();
}

// Checks a body against the model of the named operation and returns the refusal, or nullopt when
// the handler may go on. It can change the body, so a handler must store the body after this call
// and not a copy from before. The operation is the published method and path template, not the
// request's path.
std::optional<Response> DataplaneFake::admit(std::string_view operation, const Request& r, json& body) {
  const std::string schema = BodySchema(operation);
  CheckOptions options;
  options.strict = strict_;
  options.fullSection = r.param("full_section").value_or("") == "true";
  ModelCheck check = CheckModel(schema, body, options);
  // A model error is answered as it is, in strict mode or not; the lists of unknown and ignored
  // members matter only after this.
  if (check.status != 0) return apiError(check.status, check.message);
  std::vector<std::string> listed;
  // The schema's name is put in front so that an entry in dropped, or in the strict refusal, tells
  // which model it came from.
  for (const auto& m : check.unknown) listed.push_back(schema + "." + m);
  for (const auto& m : check.ignored) listed.push_back(schema + "." + m + " (ignored without full_section)");
  if (listed.empty()) return std::nullopt;
  std::string list;
  for (const auto& m : listed) list += (list.empty() ? "" : ", ") + m;
  // Strict mode turns what the API would drop without a word into a 422 that lists every such
  // member, joined by ", ", so one answer shows them together.
  if (strict_) return apiError(422, "members the API drops or ignores in silence: " + list);
  // Otherwise the members are taken out of the body, so a later read shows the section without
  // them, as a client of the API would see it.
  DropUnknown(body, check.unknown);
  for (const auto& m : check.ignored) body.erase(m);
  // Recorded before the handler reaches write, so the names stay in dropped even if that request
  // is then refused, for example for its version.
  for (auto& m : listed) state_.dropped.push_back(std::move(m));
  return std::nullopt;
}

void DataplaneFake::setStrict(bool strict) {
  auto lock = server_.lock();
  strict_ = strict;
}

// Returns a copy made under the lock, so a test can look through it while requests go on changing
// the state.
State DataplaneFake::snapshot() const {
  auto lock = server_.lock();
  return state_;
}

void DataplaneFake::setCommitCheck(CommitCheck check) {
  auto lock = server_.lock();
  check_ = std::move(check);
}

void DataplaneFake::setRequestHook(RequestHook hook) {
  auto lock = server_.lock();
  hook_ = std::move(hook);
}

// Lets a test make commits lose a race. With 2, each of the next two commits finds that the
// version moved just before it, and the third goes through.
void DataplaneFake::moveVersionBeforeCommits(int times) {
  auto lock = server_.lock();
  versionMoves_ = times;
}

void DataplaneFake::on(const std::string& method, const std::string& pattern, Handler handler) {
  server_.route(method, pattern, [this, handler = std::move(handler)](const Request& r) {
    // The hook runs first and is handed the live state, so a change it makes is seen by the
    // version step and by the handler.
    if (hook_) hook_(r, state_);
    if (versionMoves_ > 0 && commits(r)) {
      // The version moves before the handler compares it. A transaction opened at 5 then meets 6
      // and is outdated; a direct write at version=5 gets a 409.
      ++state_.version;
      --versionMoves_;
    }
    return handler(r);
  });
}

// A request that commits a configuration change: a transaction's commit or a direct write at
// a version (opening a transaction only names the version it starts from).
bool DataplaneFake::commits(const Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return false;
  const std::string tx = kP + "/transactions/";
  // Under a single transaction's path just PUT commits; a DELETE abandons the transaction and uses
  // up no version move. Opening one has no "/" after "transactions" and falls through to the test
  // below, which it fails.
  if (r.path.starts_with(tx)) return r.method == "PUT";
  // A staged write names a transaction instead of a version, so it does not count as a commit.
  return r.path.starts_with(kP + "/configuration/") && r.param("version").has_value();
}

void DataplaneFake::addRoutes() {
  DataplaneFake& s = *this;
  // st refers to a member, so handlers can hold it by reference for the life of the object. The
  // helpers below are locals of this function and must be captured by value, as the handlers run
  // after it has returned.
  State& st = state_;

  // Reads look at the staged copy of the named transaction, else at the committed state.
  auto read = [&st](const Request& r, const std::function<Response(Configuration&)>& fn) -> Response {
    if (auto id = r.param("transaction_id")) {
      Transaction* tx = st.transaction(*id);
      // The API refuses a request that names an unknown transaction as a bad request.
      if (tx == nullptr) return apiError(400, "transaction " + *id + " does not exist");
      // The status is not checked here, unlike in write, so a failed or outdated transaction can
      // still be read.
      return fn(tx->staged);
    }
    // fn is given the committed configuration itself, not a copy, so callbacks passed to read must
    // not change it.
    return fn(st.committed);
  };
  // Writes go into a transaction, or straight into the configuration at the current
  // version (which then moves on).
  auto write = [this, &st](const Request& r, const std::function<Response(Configuration&)>& fn) -> Response {
    if (auto id = r.param("transaction_id")) {
      Transaction* tx = st.transaction(*id);
      if (tx == nullptr) return apiError(400, "transaction " + *id + " does not exist");
      if (tx->status != "in_progress") return apiError(406, "transaction " + *id + " is not in progress");
      // fn changes the staged copy directly, with no version compared and no commit check run;
      // both wait for the commit. A callback must therefore finish its own checks before it
      // changes anything, as no copy is there to fall back on.
      return accepted(fn(tx->staged));
    }
    auto version = integerParam(r, "version");
    if (!version) return apiError(400, "version or transaction not specified");
    // A direct write must name the version it was based on, so a client with an old view gets a
    // 409 instead of overwriting a newer change.
    if (*version != st.version) {
      return apiError(409, "version mismatch: " + std::to_string(*version) + " != " + std::to_string(st.version));
    }
    // fn works on a copy, so a refusal by fn or by the commit check leaves both the committed
    // configuration and the version untouched.
    Configuration copy = st.committed;
    Response res = fn(copy);
    if (res.status < 200 || res.status > 299) return res;
    if (check_) {
      // The check receives a whole State with the candidate configuration in place, so it can also
      // look at stored files and maps the configuration refers to.
      State candidate = st;
      candidate.committed = copy;
      if (std::string err = check_(candidate); !err.empty()) return apiError(400, err);
    }
    st.committed = std::move(copy);
    // Moves on before the reload id is built: a write at version 7 leaves version 8 and answers
    // reload-8.
    ++st.version;
    // Without force_reload the API answers that a reload is requested.
    res = accepted(std::move(res));
    res.headers.emplace_back("Reload-ID", "reload-" + std::to_string(st.version));
    return res;
  };

  s.on("GET", "/v3/info", [&st](const Request&) {
    return Response::Json(200, {{"api", {{"build_date", "2024-01-01T00:00:00Z"}, {"version", st.apiVersion}}},
                                {"system", json::object()}});
  });
  s.on("GET", kP + "/runtime/info", [&st](const Request&) {
    return Response::Json(200, {{"info", {{"version", st.haproxyVersion}, {"uptime", 1}}}});
  });
  s.on("GET", kP + "/configuration/version", [&st](const Request&) { return Response::Json(200, st.version); });

  // Transactions.
  s.on("GET", kP + "/transactions", [&st](const Request&) {
    json list = json::array();
    for (const auto& t : st.transactions) list.push_back(transactionJSON(t));
    return Response::Json(200, list);
  });
  s.on("POST", kP + "/transactions", [&st](const Request& r) {
    auto version = integerParam(r, "version");
    if (!version) return apiError(400, "version must be given as an integer");
    if (*version != st.version) {
      return apiError(409, "version mismatch: " + std::to_string(*version) + " != " + std::to_string(st.version));
    }
    // Just transactions in progress count towards the limit; failed and outdated ones stay in the
    // list but take no place.
    const auto open = std::count_if(st.transactions.begin(), st.transactions.end(),
                                    [](const Transaction& t) { return t.status == "in_progress"; });
    if (open >= st.maxOpenTransactions) {
      return apiError(429, "cannot start a new transaction, reached the maximum amount of " +
                               std::to_string(st.maxOpenTransactions) + " active transactions available");
    }
    char id[40];
    // The counter is padded to 12 digits to give the shape of a UUID, so 1 ends in 000000000001.
    // That makes 36 characters and the closing NUL, which fit the buffer.
    std::snprintf(id, sizeof id, "7e1f0c2a-0000-4000-8000-%012lld", static_cast<long long>(st.nextTransaction++));
    Transaction tx;
    tx.id = id;
    tx.version = *version;
    // The transaction starts from a full copy, so its reads show neither later commits nor the
    // changes of other transactions.
    tx.staged = st.committed;
    // The answer is built first because tx is moved from on the next line.
    Response res = Response::Json(201, transactionJSON(tx));
    st.transactions.push_back(std::move(tx));
    return res;
  });
  s.on("GET", kP + "/transactions/" + kSeg, [&st](const Request& r) {
    Transaction* tx = st.transaction(r.captures[0]);
    if (tx == nullptr) return apiError(404, "transaction " + r.captures[0] + " not found");
    return Response::Json(200, transactionJSON(*tx));
  });
  s.on("PUT", kP + "/transactions/" + kSeg, [this, &st](const Request& r) {
    Transaction* tx = st.transaction(r.captures[0]);
    if (tx == nullptr) return apiError(404, "transaction " + r.captures[0] + " not found");
    if (tx->status != "in_progress") return apiError(406, "transaction " + tx->id + " is not in progress");
    // Compares with the version at which the transaction began. If two start at 5 and one commits,
    // the version is 6 and the other is refused, even when they touched different sections.
    if (tx->version != st.version) {
      // Another commit moved the configuration on: the API marks the transaction outdated and
      // refuses it as not acceptable.
      tx->status = "outdated";
      return apiError(406, "transaction " + tx->id + " is outdated and cannot be committed (transaction version " +
                               std::to_string(tx->version) + ", configuration version " + std::to_string(st.version) +
                               ")");
    }
    if (check_) {
      State candidate = st;
      candidate.committed = tx->staged;
      if (std::string err = check_(candidate); !err.empty()) {
        // A refused transaction stays in the list as failed: it can still be read or deleted, but
        // another commit or write meets the 406 above.
        tx->status = "failed";
        return apiError(400, err);
      }
    }
    // The transaction goes away: its staged sections become the configuration as they are.
    st.committed = std::move(tx->staged);
    ++st.version;
    // Taken before the erase, because tx points into the vector and is no longer valid after it.
    json answer = transactionJSON(*tx);
    answer["status"] = "success";
    // The distance from the start of the vector's storage is the index of the transaction, which
    // the erase needs as an iterator.
    st.transactions.erase(st.transactions.begin() + (tx - st.transactions.data()));
    Response res = Response::Json(202, answer);
    res.headers.emplace_back("Reload-ID", "reload-" + std::to_string(st.version));
    return res;
  });
  s.on("DELETE", kP + "/transactions/" + kSeg, [&st](const Request& r) {
    Transaction* tx = st.transaction(r.captures[0]);
    if (tx == nullptr) return apiError(404, "transaction " + r.captures[0] + " not found");
    // Works for any status, so this is also how failed and outdated transactions leave the list.
    st.transactions.erase(st.transactions.begin() + (tx - st.transactions.data()));
    return Response::Empty(204);
  });

  // Backends.
  s.on("GET", kP + "/configuration/backends", [read](const Request& r) {
    return read(r, [](Configuration& c) {
      json list = json::array();
      for (const auto& b : std::as_const(c.backends)) list.push_back(b.body);
      return Response::Json(200, list);
    });
  });
  s.on("POST", kP + "/configuration/backends", [this, write](const Request& r) {
    auto body = jsonBody(r);
    if (!body) return apiError(400, "invalid JSON body");
    // Runs before write, so a body the model refuses gets that answer even when the version is
    // wrong too, and the name is read below just from an admitted body.
    if (auto refused = admit("POST /services/haproxy/configuration/backends", r, *body)) return *refused;
    return write(r, [&body](Configuration& c) {
      const std::string name = (*body)["name"].get<std::string>();
      if (c.backend(name) != nullptr) return apiError(409, "backend " + name + " already exists");
      Section b;
      b.body = *body;
      c.backends.push_back(std::move(b));
      return Response::Json(201, *body);
    });
  });
  const std::string backend = kP + "/configuration/backends/" + kSeg;
  s.on("GET", backend, [read](const Request& r) {
    return read(r, [&r](Configuration& c) {
      // Null when the backend is missing from the configuration that read chose, so one created
      // inside a transaction is found just with that transaction's id until the commit.
      Section* b = c.backend(r.captures[0]);
      if (b == nullptr) return apiError(404, "backend " + r.captures[0] + " not found");
      return Response::Json(200, b->body);
    });
  });
  s.on("PUT", backend, [this, write](const Request& r) {
    auto body = jsonBody(r);
    if (!body) return apiError(400, "invalid JSON body");
    // nameCheck looks up and inserts a member, which needs an object.
    if (!body->is_object()) return apiError(400, "the body must be a JSON object");
    // Comes before admit so that a name taken from the path is already in the body when the model
    // is checked.
    if (std::string err = nameCheck(*body, r.captures[0]); !err.empty()) return apiError(422, err);
    if (auto refused = admit("PUT /services/haproxy/configuration/backends/{name}", r, *body)) return *refused;
    return write(r, [&r, &body](Configuration& c) {
      Section* b = c.backend(r.captures[0]);
      if (b == nullptr) return apiError(404, "backend " + r.captures[0] + " not found");
      // Replaces the section's own fields as a whole, with nothing merged from the old body. The
      // servers and rule lists are separate members of the section and stay.
      b->body = *body;
      return Response::Json(200, *body);
    });
  });
  s.on("DELETE", backend, [write](const Request& r) {
    return write(r, [&r](Configuration& c) {
      // The erase reports whether the name was there, so no lookup is needed first.
      if (c.backends.erase(r.captures[0])) return Response::Empty(204);
      return apiError(404, "backend " + r.captures[0] + " not found");
    });
  });
  for (const char* list : {"http_request_rules", "http_response_rules"}) {
    // Worked out once per list at registration and captured by value, so each handler knows which
    // of the two rule lists is its own.
    const bool request = std::string_view(list) == "http_request_rules";
    s.on("GET", backend + "/" + list, [read, request](const Request& r) {
      return read(r, [&r, request](Configuration& c) {
        Section* b = c.backend(r.captures[0]);
        if (b == nullptr) return apiError(404, "backend " + r.captures[0] + " not found");
        return Response::Json(200, request ? b->requestRules : b->responseRules);
      });
    });
    s.on("PUT", backend + "/" + list, [this, write, request, list](const Request& r) {
      auto body = jsonBody(r);
      if (!body) return apiError(400, "invalid JSON body");
      // Keeps the literal {parent_name}, because admit finds the model by the published template.
      const std::string operation = std::string("PUT /services/haproxy/configuration/backends/{parent_name}/") + list;
      if (auto refused = admit(operation, r, *body)) return *refused;
      // The body is the complete new list: rules it leaves out are gone, and an empty array clears
      // the list.
      return write(r, [&r, &body, request](Configuration& c) {
        Section* b = c.backend(r.captures[0]);
        if (b == nullptr) return apiError(404, "backend " + r.captures[0] + " not found");
        (request ? b->requestRules : b->responseRules) = *body;
        return Response::Json(200, *body);
      });
    });
  }

  // The children of a section: servers of a backend, binds of a frontend.
  struct Children {
    const char* section;  // "backend" or "frontend"
    const char* child;    // "server" or "bind"
    const char* path;     // the collection as the published paths name it
  };
  // Registers list, create, read, replace and delete for one kind of child. The handlers capture
  // with = so that each keeps its own copy of k, the small helpers, read and write, which are gone
  // once setup ends. The inner lambdas can capture by reference, since read and write call them
  // before returning.
  auto addChildren = [this, &s, read, write](const std::string& listPath, Children k) {
    auto sectionOf = [k](Configuration& c, const std::string& name) {
      return std::string_view(k.section) == "backend" ? c.backend(name) : c.frontend(name);
    };
    auto missing = [](const char* what, const std::string& name) {
      return apiError(404, std::string(what) + " " + name + " not found");
    };
    // A child of a section that does not exist: the API answers a bad request, not 404.
    auto orphan = [k](const std::string& name) {
      return apiError(400, std::string(k.section) + " " + name + " does not exist (parent of the " + k.child + ")");
    };
    s.on("GET", listPath, [=](const Request& r) {
      return read(r, [&](Configuration& c) {
        // The API lists the children of a section that does not exist as none.
        Section* sec = sectionOf(c, r.captures[0]);
        if (sec == nullptr) return Response::Json(200, json::array());
        return Response::Json(200, json(sec->children));
      });
    });
    s.on("POST", listPath, [=, this](const Request& r) {
      auto body = jsonBody(r);
      if (!body) return apiError(400, "invalid JSON body");
      if (auto refused = admit(std::string("POST ") + k.path, r, *body)) return *refused;
      return write(r, [&](Configuration& c) {
        Section* sec = sectionOf(c, r.captures[0]);
        if (sec == nullptr) return orphan(r.captures[0]);
        const std::string name = (*body)["name"].get<std::string>();
        // Names are unique within one section, not across sections, so two backends can each have
        // a server s1.
        if (sec->child(name) != nullptr) return apiError(409, std::string(k.child) + " " + name + " already exists");
        sec->children.push_back(*body);
        return Response::Json(201, *body);
      });
    });
    // Adds a second capture: captures[0] is still the section and captures[1] is the child's name.
    const std::string one = listPath + "/" + kSeg;
    s.on("GET", one, [=](const Request& r) {
      return read(r, [&](Configuration& c) {
        Section* sec = sectionOf(c, r.captures[0]);
        if (sec == nullptr) return orphan(r.captures[0]);
        json* child = sec->child(r.captures[1]);
        if (child == nullptr) return missing(k.child, r.captures[1]);
        return Response::Json(200, *child);
      });
    });
    s.on("PUT", one, [=, this](const Request& r) {
      auto body = jsonBody(r);
      if (!body) return apiError(400, "invalid JSON body");
      if (!body->is_object()) return apiError(400, "the body must be a JSON object");
      // Compares with the child's name, captures[1], not the section's, so a child cannot be
      // renamed by a replacement.
      if (std::string err = nameCheck(*body, r.captures[1]); !err.empty()) return apiError(422, err);
      if (auto refused = admit(std::string("PUT ") + k.path + "/{name}", r, *body)) return *refused;
      return write(r, [&](Configuration& c) {
        Section* sec = sectionOf(c, r.captures[0]);
        if (sec == nullptr) return orphan(r.captures[0]);
        json* child = sec->child(r.captures[1]);
        if (child == nullptr) return missing(k.child, r.captures[1]);
        *child = *body;
        return Response::Json(200, *body);
      });
    });
    s.on("DELETE", one, [=](const Request& r) {
      return write(r, [&](Configuration& c) {
        Section* sec = sectionOf(c, r.captures[0]);
        if (sec == nullptr) return orphan(r.captures[0]);
        for (auto it = sec->children.begin(); it != sec->children.end(); ++it) {
          if ((*it)["name"] == r.captures[1]) {
            // The erase invalidates the iterator, so the handler returns at once instead of going
            // on with the loop.
            sec->children.erase(it);
            return Response::Empty(204);
          }
        }
        return missing(k.child, r.captures[1]);
      });
    });
  };
  addChildren(backend + "/servers",
              {"backend", "server", "/services/haproxy/configuration/backends/{parent_name}/servers"});

  // Frontends and their binds.
  s.on("GET", kP + "/configuration/frontends", [read](const Request& r) {
    return read(r, [](Configuration& c) {
      json list = json::array();
      for (const auto& f : std::as_const(c.frontends)) list.push_back(f.body);
      return Response::Json(200, list);
    });
  });
  const std::string frontend = kP + "/configuration/frontends/" + kSeg;
  s.on("GET", frontend, [read](const Request& r) {
    return read(r, [&r](Configuration& c) {
      Section* f = c.frontend(r.captures[0]);
      if (f == nullptr) return apiError(404, "frontend " + r.captures[0] + " not found");
      return Response::Json(200, f->body);
    });
  });
  addChildren(frontend + "/binds",
              {"frontend", "bind", "/services/haproxy/configuration/frontends/{parent_name}/binds"});
  // The base configuration's request rules of a frontend, read by the probe.
  s.on("GET", frontend + "/http_request_rules", [read](const Request& r) {
    return read(r, [&r](Configuration& c) {
      Section* f = c.frontend(r.captures[0]);
      if (f == nullptr) return apiError(404, "frontend " + r.captures[0] + " not found");
      return Response::Json(200, f->requestRules);
    });
  });

  // Runtime maps.
  s.on("GET", kP + "/runtime/maps", [&st](const Request&) {
    json list = json::array();
    for (const auto& m : st.maps) list.push_back(mapJSON(m));
    return Response::Json(200, list);
  });
  const std::string map = kP + "/runtime/maps/" + kSeg;
  s.on("GET", map, [&st](const Request& r) {
    RuntimeMap* m = st.map(r.captures[0]);
    if (m == nullptr) return apiError(404, "map " + r.captures[0] + " not found");
    return Response::Json(200, mapJSON(*m));
  });
  s.on("GET", map + "/entries", [&st](const Request& r) {
    RuntimeMap* m = st.map(r.captures[0]);
    if (m == nullptr) return apiError(404, "map " + r.captures[0] + " not found");
    return Response::Json(200, entriesJSON(m->entries));
  });
  // Map entries belong to the running process, so these handlers work on the state directly: no
  // version, no transaction and no commit check.
  s.on("POST", map + "/entries", [this, &st](const Request& r) {
    RuntimeMap* m = st.map(r.captures[0]);
    if (m == nullptr) return apiError(404, "map " + r.captures[0] + " not found");
    auto body = jsonBody(r);
    if (!body) return apiError(400, "invalid JSON body");
    if (auto refused = admit("POST /services/haproxy/runtime/maps/{parent_name}/entries", r, *body)) return *refused;
    // The model requires neither member; HAProxy's "add map" refuses an entry without both.
    if (!body->contains("key") || !(*body)["key"].is_string() || !body->contains("value") ||
        !(*body)["value"].is_string()) {
      return apiError(400, "an entry needs a key and a value");
    }
    const std::string key = (*body)["key"].get<std::string>();
    // Asks apiFinds and not find, so a second add of "shop" is a 409, while "a,b" can be added
    // again and then stands in the map twice.
    if (apiFinds(*m, key)) return apiError(409, "key " + key + " already exists");
    m->add({key, (*body)["value"].get<std::string>()}, forceSync(r));
    return Response::Json(201, {{"key", key}, {"value", m->entries.back().value}});
  });
  const std::string entry = map + "/entries/" + kSeg;
  s.on("GET", entry, [&st](const Request& r) {
    RuntimeMap* m = st.map(r.captures[0]);
    if (m == nullptr) return apiError(404, "map " + r.captures[0] + " not found");
    // A key such as "a,b" gets a 404 here although the listing of entries shows it.
    if (apiFinds(*m, r.captures[1])) {
      const auto i = m->find(r.captures[1]);
      return Response::Json(200, {{"key", m->entries[*i].key}, {"value", m->entries[*i].value}});
    }
    return apiError(404, "key " + r.captures[1] + " not found");
  });
  s.on("PUT", entry, [this, &st](const Request& r) {
    RuntimeMap* m = st.map(r.captures[0]);
    if (m == nullptr) return apiError(404, "map " + r.captures[0] + " not found");
    auto body = jsonBody(r);
    if (!body) return apiError(400, "invalid JSON body");
    if (auto refused = admit("PUT /services/haproxy/runtime/maps/{parent_name}/entries/{id}", r, *body)) {
      return *refused;
    }
    // Uses the plain lookup, because the change itself reaches the key whatever characters it
    // holds.
    if (!m->find(r.captures[1])) return apiError(404, "key " + r.captures[1] + " not found");
    // HAProxy sets every entry of the key; the API then reads the entry back for its answer.
    for (std::size_t i = 0; i < m->entries.size(); ++i) {
      if (m->entries[i].key == r.captures[1]) m->setValue(i, (*body)["value"].get<std::string>(), forceSync(r));
    }
    // By now the values are set. For a key like "a,b" the client gets a 404 and the change stays
    // all the same.
    if (!apiFinds(*m, r.captures[1])) return apiError(404, "key " + r.captures[1] + " not found");
    const auto i = m->find(r.captures[1]);
    return Response::Json(200, {{"key", m->entries[*i].key}, {"value", m->entries[*i].value}});
  });
  s.on("DELETE", entry, [&st](const Request& r) {
    RuntimeMap* m = st.map(r.captures[0]);
    if (m == nullptr) return apiError(404, "map " + r.captures[0] + " not found");
    // HAProxy removes every entry of the key, without the API looking it up first.
    auto i = m->find(r.captures[1]);
    if (!i) return apiError(404, "key " + r.captures[1] + " not found");
    // Looks the key up again after each removal, since the index found before does not hold once
    // an entry is gone. Two entries of "a,b" are both removed by one request.
    for (; i; i = m->find(r.captures[1])) m->erase(*i, forceSync(r));
    return Response::Empty(204);
  });

  // Storage: listing, multipart uploads and removal are the same for both kinds.
  auto addStorage = [&s, &st](const std::string& path, std::vector<StoredFile>& files, std::string_view dir,
                              const std::string& what, bool certificates) {
    // files refers to a member of the state, so the captured reference stays good after setup, and
    // one set of handlers serves both certificates and general files.
    s.on("GET", path, [&files, dir](const Request&) {
      json list = json::array();
      for (const auto& f : files) list.push_back({{"storage_name", f.name}, {"file", std::string(dir) + f.name}});
      return Response::Json(200, list);
    });
    s.on("POST", path, [&st, &files, dir, what, certificates](const Request& r) {
      const UploadedFile* f = upload(r);
      if (f == nullptr) return apiError(400, "the form field file_upload is missing");
      if (!validStorageName(f->fileName)) return apiError(400, "invalid storage name");
      if (State::file(files, f->fileName) != nullptr)
        return apiError(409, what + " " + f->fileName + " already exists");
      // Comes after the name checks, so an upload under a name already taken is a 409 whatever it
      // contains. General files skip this test and can hold anything.
      if (certificates && !certificateDetails(f->content)) return apiError(400, "the file holds no PEM certificate");
      files.push_back({f->fileName, f->content});
      Response res = Response::Json(201, {{"storage_name", f->fileName}, {"file", std::string(dir) + f->fileName}});
      // A new certificate takes a reload: the API answers that one is requested.
      if (certificates) reloadRequested(res, st);
      return res;
    });
    s.on("DELETE", path + "/" + kSeg, [&st, &files, dir, what](const Request& r) {
      for (auto it = files.begin(); it != files.end(); ++it) {
        if (it->name == r.captures[0]) {
          // HAProxy would not start without a file its configuration names; the API looks
          // through the whole file, the base configuration's lines included.
          const std::string full = std::string(dir) + it->name;
          // Searches for the full path, directory included, and in the committed configuration
          // alone, so a name used just in a staged transaction does not hold the file. The
          // unauthorized page is refused whatever the committed sections say.
          if (Names(st.committed, full) || full == std::string(kGeneralFileDir) + std::string(kUnauthorizedPage)) {
            return apiError(409, what + " " + it->name + " is still used in the configuration");
          }
          files.erase(it);
          return Response::Empty(204);
        }
      }
      return apiError(404, what + " " + r.captures[0] + " not found");
    });
  };

  const std::string certs = kP + "/storage/ssl_certificates";
  addStorage(certs, st.certificates, kCertificateDir, "certificate", true);
  s.on("GET", certs + "/" + kSeg, [&st](const Request& r) {
    StoredFile* f = State::file(st.certificates, r.captures[0]);
    if (f == nullptr) return apiError(404, "certificate " + r.captures[0] + " not found");
    auto details = certificateDetails(f->content);
    return Response::Json(200, {{"storage_name", f->name},
                                {"file", std::string(kCertificateDir) + f->name},
                                {"serial", details ? details->first : ""},
                                {"subject", details ? details->second : ""}});
  });
  // A certificate is replaced by its PEM text as the raw body.
  s.on("PUT", certs + "/" + kSeg, [&st](const Request& r) {
    StoredFile* f = State::file(st.certificates, r.captures[0]);
    if (f == nullptr) return apiError(404, "certificate " + r.captures[0] + " not found");
    // Checked before the content is assigned, so a refused replacement leaves the old certificate
    // in place.
    if (!certificateDetails(r.body)) return apiError(400, "the body holds no PEM certificate");
    f->content = r.body;
    Response res = Response::Json(202, {{"storage_name", f->name}, {"file", std::string(kCertificateDir) + f->name}});
    reloadRequested(res, st);
    return res;
  });

  const std::string general = kP + "/storage/general";
  addStorage(general, st.generalFiles, kGeneralFileDir, "file", false);
  s.on("GET", general + "/" + kSeg, [&st](const Request& r) {
    StoredFile* f = State::file(st.generalFiles, r.captures[0]);
    if (f == nullptr) return apiError(404, "file " + r.captures[0] + " not found");
    // Answers the stored bytes themselves, where the certificate route answers a JSON description.
    return Response::Text(200, f->content, "application/octet-stream");
  });
  // A general file is replaced by a multipart upload.
  s.on("PUT", general + "/" + kSeg, [&st](const Request& r) {
    StoredFile* f = State::file(st.generalFiles, r.captures[0]);
    if (f == nullptr) return apiError(404, "file " + r.captures[0] + " not found");
    const UploadedFile* up = upload(r);
    if (up == nullptr) return apiError(400, "the form field file_upload is missing");
    // Takes just the content: the file keeps the name from the path, whatever file name the upload
    // carries.
    f->content = up->content;
    Response res = Response::Json(202, {{"storage_name", f->name}, {"file", std::string(kGeneralFileDir) + f->name}});
    // A replacement asks for a reload even for a general file, unlike a first upload.
    reloadRequested(res, st);
    return res;
  });

  // Runtime server state.
  const std::string runtimeServer = kP + "/runtime/backends/" + kSeg + "/servers/" + kSeg;
  auto serverAnswer = [&st](const json& srv, const std::string& b, const std::string& name) {
    // A server without a recorded state counts as ready, so a state is stored just for servers
    // someone has set.
    std::string admin = "ready";
    for (const auto& x : st.serverStates) {
      if (x.backend == b && x.server == name) admin = x.adminState;
    }
    return Response::Json(200, {{"name", name},
                                {"address", srv.value("address", "")},
                                {"port", srv.value("port", 0)},
                                {"admin_state", admin},
                                {"operational_state", "up"}});
  };
  s.on("GET", runtimeServer, [&st, serverAnswer](const Request& r) {
    // Looks in the committed configuration, since a server that is still staged in a transaction
    // is not running yet and gets a 404.
    Section* b = st.committed.backend(r.captures[0]);
    json* srv = b == nullptr ? nullptr : b->child(r.captures[1]);
    if (srv == nullptr) return apiError(404, "server " + r.captures[1] + " not found");
    return serverAnswer(*srv, r.captures[0], r.captures[1]);
  });
  s.on("PUT", runtimeServer, [this, &st, serverAnswer](const Request& r) {
    Section* b = st.committed.backend(r.captures[0]);
    json* srv = b == nullptr ? nullptr : b->child(r.captures[1]);
    if (srv == nullptr) return apiError(404, "server " + r.captures[1] + " not found");
    auto body = jsonBody(r);
    if (!body) return apiError(400, "invalid JSON body");
    if (auto refused = admit("PUT /services/haproxy/runtime/backends/{parent_name}/servers/{name}", r, *body)) {
      return *refused;
    }
    // The model's enum has already held the state; a body without one changes nothing.
    const auto given = body->find("admin_state");
    if (given == body->end() || !given->is_string() || given->get_ref<const std::string&>().empty()) {
      return serverAnswer(*srv, r.captures[0], r.captures[1]);
    }
    const std::string state = given->get<std::string>();
    bool found = false;
    // Updates the record of this backend and server, or adds one below, so repeated changes keep a
    // single record per pair. The state is held apart from the configuration, and replacing the
    // server's body does not reset it.
    for (auto& x : st.serverStates) {
      if (x.backend == r.captures[0] && x.server == r.captures[1]) {
        x.adminState = state;
        found = true;
      }
    }
    if (!found) st.serverStates.push_back({r.captures[0], r.captures[1], state});
    return serverAnswer(*srv, r.captures[0], r.captures[1]);
  });

  // Native statistics.
  s.on("GET", kP + "/stats/native", [&st](const Request& r) {
    json all = json::array();
    // Statistics set in the state replace the generated ones entirely. Without them each committed
    // section gets one row with zero counters, frontends first and then backends.
    if (st.stats) {
      all = *st.stats;
    } else {
      for (const auto& f : st.committed.frontends) {
        all.push_back({{"name", f.name()}, {"type", "frontend"}, {"stats", {{"status", "OPEN"}, {"req_tot", 0}}}});
      }
      for (const auto& b : st.committed.backends) {
        all.push_back({{"name", b.name()},
                       {"type", "backend"},
                       {"stats",
                        {{"status", "UP"}, {"req_tot", 0}, {"ttime", 0}, {"rtime", 0}, {"ctime", 0}, {"qtime", 0}}}});
      }
    }
    const auto type = r.param("type");
    json list = json::array();
    for (const auto& e : all) {
      // Without a type each row is kept; with type=backend the frontend rows drop out, and a row
      // that has no type matches just an empty one. The filter applies to preset rows as well.
      if (!type || e.value("type", "") == *type) list.push_back(e);
    }
    return Response::Json(200, {{"stats", list}});
  });
}

}  // namespace vyr::fakes::dataplane
