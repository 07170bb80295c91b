// The published models as the fake holds bodies against them: what the released API takes,
// refuses and drops, and what strict adds from the releases that validate against the schema.

#include "tests/fakes/dataplane/models.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace vyr::fakes::dataplane {
namespace {

using nlohmann::json;

// Both runs a row once per mode and expects the same answer from each. The other two limit a row
// to one mode where the answers differ: an empty http_reuse is accepted when released and gives
// 422 when strict, so it takes two rows.
enum class Mode { Both, Released, Strict };

// Rows fill the members by position and leave out trailing ones, so a new member belongs at the
// end with a default. Put in the middle, it would shift the values of the rows that already reach
// past it.
struct Case {
  const char* what;
  // A key of the document's "schemas"; CheckModel throws on a name that is not there, which fails
  // the whole test rather than one row.
  const char* schema;
  // Kept as JSON text because the spelling of a number decides its type: 1e3 is parsed as floating
  // point and refused with 400, though its value is whole.
  const char* body;
  // Compared exactly, so a body refused for its shape (400) cannot pass for one that breaks a rule
  // (422).
  int status;
  // Compared in full even when left empty, so a row without it also states that the check reports
  // no unknown member. The order is that of the walk through the body.
  std::vector<std::string> unknown = {};
  Mode mode = Mode::Both;
  // Searched for within the whole message; left empty, the text is not compared. A row whose body
  // could break several rules needs it to show which one was reported.
  std::string message = {};  // a part of the refusal's text
  // Matters only for schemas that have an entry in "full_section_members". It does not switch off
  // the check of the children, only their listing as ignored.
  bool fullSection = false;
  // Compared in full like unknown, so an empty list states that nothing in the body is ignored.
  std::vector<std::string> ignored = {};
};

// Rows expecting 400 can run in both modes because the type is tested before strict is looked at.
// Zero values are where the modes part: "maintenance":"" is skipped when released, yet "port":0
// gives 422 in both, as the shortcut leaves out nullable members. A value of -1 is not zero, so a
// negative timeout is refused in both. Paths count array elements from 0: the second entry of
// proxy-v2-options is reported as proxy-v2-options.1, and a rule in a top-level list starts its
// path with its index alone.
const Case kCases[] = {
    // Backends.
    {"a backend by its name alone", "backend", R"({"name":"vyr_a"})", 0},
    {"the members VYR writes", "backend",
     R"({"name":"vyr_a","mode":"http","balance":{"algorithm":"roundrobin"},"adv_check":"httpchk",)"
     R"("httpchk_params":{"method":"GET","uri":"/health%20check"},"connect_timeout":5000,"server_timeout":30000,)"
     R"("queue_timeout":1,"http_request_timeout":1,"http_keep_alive_timeout":1,"tunnel_timeout":3600000,"retries":3,)"
     R"("redispatch":{"enabled":"enabled"},"http_reuse":"safe","compression":{"algorithms":["gzip"],)"
     R"("types":["text/html"]},"cookie":{"name":"SRV","type":"insert","indirect":true,"nocache":true},)"
     R"("hash_type":{"method":"consistent"},"error_files":[{"code":503,"file":"/etc/haproxy/general/x"}]})",
     0},
    {"no name", "backend", R"({"mode":"http"})", 422, {}, Mode::Both, "name in body is required"},
    {"a name with a blank", "backend", R"({"name":"vyr a"})", 422, {}, Mode::Both, "should match"},
    {"an empty name, which is required", "backend", R"({"name":""})", 422},
    {"a mode of another list",
     "backend",
     R"({"name":"vyr_a","mode":"https"})",
     422,
     {},
     Mode::Both,
     "mode in body should be one of [http tcp log]"},
    {"a switch of another list", "backend", R"({"name":"vyr_a","abortonclose":"on"})", 422},
    {"a negative timeout",
     "backend",
     R"({"name":"vyr_a","connect_timeout":-1})",
     422,
     {},
     Mode::Both,
     "greater than or equal to 0"},
    {"a timeout as a text", "backend", R"({"name":"vyr_a","connect_timeout":"5s"})", 400},
    {"a timeout with a fraction", "backend", R"({"name":"vyr_a","connect_timeout":1.5})", 400},
    {"a timeout in exponent form", "backend", R"({"name":"vyr_a","connect_timeout":1e3})", 400},
    {"retries past int64", "backend", R"({"name":"vyr_a","retries":9223372036854775808})", 400},
    {"an empty reuse mode the released API reads as unset",
     "backend",
     R"({"name":"vyr_a","http_reuse":""})",
     0,
     {},
     Mode::Released},
    {"an empty reuse mode the schema refuses", "backend", R"({"name":"vyr_a","http_reuse":""})", 422, {}, Mode::Strict},
    {"an empty cookie key the schema refuses",
     "backend",
     R"({"name":"vyr_a","dynamic_cookie_key":""})",
     422,
     {},
     Mode::Strict},
    {"a balance without its algorithm",
     "backend",
     R"({"name":"vyr_a","balance":{}})",
     422,
     {},
     Mode::Both,
     "balance.algorithm in body is required"},
    {"a balance of null the released API reads as unset",
     "backend",
     R"({"name":"vyr_a","balance":null})",
     0,
     {},
     Mode::Released},
    {"a balance of null the schema refuses",
     "backend",
     R"({"name":"vyr_a","balance":null})",
     422,
     {},
     Mode::Strict,
     "not nullable"},
    {"redispatch as a text", "backend", R"({"name":"vyr_a","redispatch":"enabled"})", 400},
    {"a hash function of another list", "backend", R"({"name":"vyr_a","hash_type":{"function":"md5"}})", 422},
    {"an error file of another status",
     "backend",
     R"({"name":"vyr_a","error_files":[{"code":418,"file":"/x"}]})",
     422,
     {},
     Mode::Both,
     "error_files.0.code in body should be one of"},
    {"a check URI with a blank", "backend", R"({"name":"vyr_a","httpchk_params":{"uri":"/a b"}})", 422},
    {"a cookie domain with a blank",
     "backend",
     R"({"name":"vyr_a","cookie":{"name":"S","domain":[{"value":"a b"}]}})",
     422,
     {},
     Mode::Both,
     "cookie.domain.0.value"},
    {"an unknown compression algorithm", "backend", R"({"name":"vyr_a","compression":{"algorithms":["br"]}})", 422},
    {"a member the models lack", "backend", R"({"name":"vyr_a","balance_mode":"x"})", 0, {"balance_mode"}},
    {"a nested member the models lack",
     "backend",
     R"({"name":"vyr_a","compression":{"algo":"gzip"}})",
     0,
     {"compression.algo"}},
    {"a name spelt in capitals, which Go's decoder takes", "backend", R"({"Name":"vyr_a"})", 0, {}, Mode::Released},
    {"a name spelt in capitals, which the schema does not name",
     "backend",
     R"({"Name":"vyr_a"})",
     422,
     {},
     Mode::Strict,
     "spells it name"},
    {"free metadata the released decoder takes",
     "backend",
     R"({"name":"vyr_a","metadata":{"a":1}})",
     0,
     {},
     Mode::Released},
    {"metadata as a text", "backend", R"({"name":"vyr_a","metadata":"x"})", 400},
    {"children without full_section",
     "backend",
     R"({"name":"vyr_a","servers":{"s":{"name":"s","address":"a"}}})",
     0,
     {},
     Mode::Both,
     "",
     false,
     {"servers"}},
    {"a child server without its address, with full_section",
     "backend",
     R"({"name":"vyr_a","servers":{"s":{"name":"s"}}})",
     422,
     {},
     Mode::Both,
     "servers.s.address in body is required",
     true},

    // Servers.
    {"the server members VYR writes", "server",
     R"({"name":"s","address":"10.0.0.1","port":8080,"proto":"h2","weight":100,"backup":"enabled",)"
     R"("maintenance":"enabled","check":"enabled","ssl":"enabled","verify":"required",)"
     R"("ssl_cafile":"/etc/ssl/certs/ca-certificates.crt","verifyhost":"example.org","inter":2000,"fall":3,)"
     R"("rise":2,"maxconn":100,"cookie":"s"})",
     0},
    {"a server without its address",
     "server",
     R"({"name":"s","port":80})",
     422,
     {},
     Mode::Both,
     "address in body is required"},
    {"port 0, which is checked as given", "server", R"({"name":"s","address":"a","port":0})", 422},
    {"port 65536",
     "server",
     R"({"name":"s","address":"a","port":65536})",
     422,
     {},
     Mode::Both,
     "less than or equal to 65535"},
    {"a negative weight, which no bound limits", "server", R"({"name":"s","address":"a","weight":-5})", 0},
    {"a check switch as a flag", "server", R"({"name":"s","address":"a","check":true})", 400},
    {"optional verification, which binds alone know", "server", R"({"name":"s","address":"a","verify":"optional"})",
     422},
    {"a negative check interval", "server", R"({"name":"s","address":"a","inter":-1})", 422},
    {"resolver options of another list", "server", R"({"name":"s","address":"a","resolve_opts":"allow-dup-ip,x"})",
     422},
    {"a PROXY v2 option of another list",
     "server",
     R"({"name":"s","address":"a","proxy-v2-options":["ssl","x"]})",
     422,
     {},
     Mode::Both,
     "proxy-v2-options.1 in body should be one of"},
    {"a TLV without its value", "server", R"({"name":"s","address":"a","set-proxy-v2-tlv-fmt":{"id":"0x10"}})", 422},
    {"an empty init-addr, which is nullable and so checked", "server", R"({"name":"s","address":"a","init-addr":""})",
     422},
    {"an empty maintenance switch the schema refuses",
     "server",
     R"({"name":"s","address":"a","maintenance":""})",
     422,
     {},
     Mode::Strict},
    {"an empty maintenance switch the released API reads as unset",
     "server",
     R"({"name":"s","address":"a","maintenance":""})",
     0,
     {},
     Mode::Released},
    {"a position member", "server", R"({"name":"s","address":"a","index":0})", 0, {"index"}},

    // Binds.
    {"the bind members VYR writes", "bind",
     R"({"name":"b","port":443,"address":"0.0.0.0","ssl":true,"ssl_certificate":"/etc/haproxy/certs/",)"
     R"("alpn":"h2,http/1.1"})",
     0},
    {"a bind without its name", "bind", R"({"port":80})", 422, {}, Mode::Both, "name in body is required"},
    {"ssl as a switch text", "bind", R"({"name":"b","ssl":"enabled"})", 400},
    {"ALPN with a blank", "bind", R"({"name":"b","alpn":"h2 x"})", 422},
    {"a save-SYN mode of another list", "bind", R"({"name":"b","tcp_ss":4})", 422},
    {"shards of another form", "bind", R"({"name":"b","shards":"by-core"})", 422},
    {"a kTLS switch of another list", "bind", R"({"name":"b","ktls":"yes"})", 422},
    {"a port range ending at 0", "bind", R"({"name":"b","port-range-end":0})", 422},
    {"a QUIC window below its floor", "bind", R"({"name":"b","quic_cc_algo_max_window":5})", 422},
    {"a member of older models", "bind", R"({"name":"b","process":"1"})", 0, {"process"}},

    // Rule lists.
    {"the request rules VYR writes", "http_request_rules",
     R"([{"type":"deny","deny_status":403,"cond":"if","cond_test":"{ src 10.0.0.0/8 }"},)"
     R"j({"type":"set-var","var_scope":"txn","var_name":"vyr_path_auth","var_expr":"str(g)","cond":"if",)j"
     R"("cond_test":"{ path_beg /a }"},{"type":"auth","auth_realm":"VYR"},)"
     R"({"type":"redirect","redir_type":"location","redir_value":"https://x/","redir_code":308},)"
     R"({"type":"return","return_status_code":200,"return_content_format":"string","return_content":"ok"},)"
     R"({"type":"set-header","hdr_name":"X-A","hdr_format":"%[src]"}])",
     0},
    {"a rule's position, which the list's order gives",
     "http_request_rules",
     R"([{"type":"deny","index":0}])",
     0,
     {"0.index"}},
    {"a rule of another type",
     "http_request_rules",
     R"([{"type":"set-hdr"}])",
     422,
     {},
     Mode::Both,
     "0.type in body should be one of"},
    {"a rule without its type",
     "http_request_rules",
     R"([{"deny_status":403}])",
     422,
     {},
     Mode::Both,
     "0.type in body is required"},
    {"a rule instead of a list", "http_request_rules", R"({"type":"deny"})", 400},
    {"a return header without its format",
     "http_request_rules",
     R"([{"type":"return","return_hdrs":[{"name":"X"}]}])",
     422,
     {},
     Mode::Both,
     "0.return_hdrs.0.fmt"},
    {"a redirect code of another list", "http_request_rules",
     R"([{"type":"redirect","redir_type":"location","redir_value":"/x","redir_code":309}])", 422},
    {"a deny status below 200", "http_request_rules", R"([{"type":"deny","deny_status":99}])", 422},
    {"a variable name with a blank", "http_request_rules",
     R"j([{"type":"set-var","var_scope":"txn","var_name":"a b","var_expr":"str(x)"}])j", 422},
    {"a negative wait", "http_request_rules", R"([{"type":"wait-for-body","wait_time":-1}])", 422},
    {"a mark in hex", "http_request_rules", R"([{"type":"set-mark","mark_value":"0x1F"}])", 0},
    {"a mark that is no number", "http_request_rules", R"([{"type":"set-mark","mark_value":"0xg"}])", 422},
    {"a response status a response rule has", "http_response_rules", R"([{"type":"set-status","status":503}])", 0},
    {"the same member on a request rule", "http_request_rules", R"([{"type":"deny","status":403}])", 0, {"0.status"}},
    {"a status below 100", "http_response_rules", R"([{"type":"set-status","status":99}])", 422},
    {"a request type on a response rule", "http_response_rules", R"([{"type":"auth"}])", 422},
    {"a timeout kind of another list", "http_response_rules", R"([{"type":"set-timeout","timeout_type":"check"}])",
     422},

    // Runtime maps and servers.
    {"a map entry", "map_entry", R"({"key":"a.example","value":"vyr_a"})", 0},
    {"a map entry with its read-only id", "map_entry", R"({"key":"a","value":"b","id":"0x1"})", 0},
    {"a map key as a number", "map_entry", R"({"key":1,"value":"b"})", 400},
    {"a map entry with a lifetime", "map_entry", R"({"key":"a","value":"b","ttl":5})", 0, {"ttl"}},
    {"a new value", "replace_runtime_map_entry", R"({"value":"vyr_b"})", 0},
    {"an empty value", "replace_runtime_map_entry", R"({"value":""})", 0},
    {"no value", "replace_runtime_map_entry", R"({})", 422, {}, Mode::Both, "value in body is required"},
    {"a server state", "runtime_server", R"({"admin_state":"maint"})", 0},
    {"a state of another list", "runtime_server", R"({"admin_state":"down"})", 422},
    {"a weight as a text", "runtime_server", R"({"weight":"10"})", 400},
};

// Uses EXPECT throughout, so a failing row does not stop the loop and one run lists every row that
// differs.
TEST(PublishedModels, HoldBodiesAsTheAPIDoes) {
  for (const auto& c : kCases) {
    for (bool strict : {false, true}) {
      // A row tied to one mode is skipped in the other; Both matches neither condition and runs
      // twice.
      if ((c.mode == Mode::Released && strict) || (c.mode == Mode::Strict && !strict)) continue;
      // Parsed anew for each run, because the released check may rename members in the body and
      // the strict run has to see them as written.
      json body = json::parse(c.body);
      CheckOptions options;
      options.strict = strict;
      options.fullSection = c.fullSection;
      const ModelCheck check = CheckModel(c.schema, body, options);
      // Names the mode as well, since a row that runs twice may fail in only one of them.
      const std::string label = std::string(c.what) + (strict ? " (strict)" : " (released)");
      // The message is printed along with the status, as it tells which member caused an
      // unexpected refusal.
      EXPECT_EQ(check.status, c.status) << label << ": " << check.message;
      EXPECT_EQ(check.unknown, c.unknown) << label;
      EXPECT_EQ(check.ignored, c.ignored) << label;
      if (!c.message.empty()) {
        EXPECT_NE(check.message.find(c.message), std::string::npos) << label << ": " << check.message;
      }
    }
  }
}

// Follows a rename at two levels. The walk enters BALANCE under the path balance and renames
// Algorithm inside it; only after the loop over the outer members does the finished object move to
// its new name. Status 0 also shows that required members are looked for after the renames, since
// neither name nor algorithm is spelt that way in the input.
TEST(PublishedModels, ReleasedDecoderRenamesMembersItMatchesCaseInsensitively) {
  json body = json::parse(R"({"Name":"vyr_a","BALANCE":{"Algorithm":"first"}})");
  CheckOptions released;
  // strict is on by default, and there the first such member would give 422 and the body would
  // keep its spelling.
  released.strict = false;
  // Stops here on a refusal, because the comparison below would then only repeat the failure in a
  // less readable form.
  ASSERT_EQ(CheckModel("backend", body, released).status, 0);
  // JSON objects compare by their members, so the order in which the renamed ones were put back
  // does not matter. A leftover "Name" beside "name" would fail, which shows that the old entry is
  // erased.
  EXPECT_EQ(body, json::parse(R"({"name":"vyr_a","balance":{"algorithm":"first"}})"));
}

// Takes the paths in the form CheckModel reports them for a list of rules. In "0.index" the part
// before the dot selects the first element and "index" is erased from it. The elements themselves
// stay, so "1.index" still means the second rule after the first path has been handled.
TEST(PublishedModels, DroppingLeavesTheRestOfTheBody) {
  json rules = json::parse(R"([{"type":"deny","index":0},{"type":"allow","index":1,"cond":"if"}])");
  DropUnknown(rules, {"0.index", "1.index"});
  // type and cond remain, so the erasure reaches only the named member and not its siblings.
  EXPECT_EQ(rules, json::parse(R"([{"type":"deny"},{"type":"allow","cond":"if"}])"));
}

// Every body the fake checks names a schema of the stored copy, and every reference in it
// resolves, so that no body falls back to an unchecked model.
TEST(PublishedModels, EveryBodyHasItsSchema) {
  // The first use in the process builds all named schemas, so a reference that the Registry
  // follows to a missing name already throws here.
  const json& doc = PublishedModels();
  ASSERT_TRUE(doc.contains("source"));
  // Each entry maps an operation, written as method and path, to the name of its body's schema.
  for (const auto& [operation, schema] : doc.at("bodies").items()) {
    EXPECT_EQ(BodySchema(operation), schema.get<std::string>());
    // Reports the operation by name before CheckModel, two lines on, would throw for the same
    // missing schema.
    EXPECT_TRUE(doc.at("schemas").contains(schema.get<std::string>())) << operation;
    // Its content is of no interest: a list model answers 400 and a model with required members
    // 422, and both results are dropped. The call only has to return without throwing.
    json empty = json::object();
    (void)CheckModel(schema.get<std::string>(), empty);  // resolves every reference of the schema
  }
  // An operation without an entry gives an empty string instead of an exception, which is how a
  // caller tells that there is no body to check.
  EXPECT_EQ(BodySchema("GET /services/haproxy/configuration/backends"), "");
  // A set, so that a schema referred to from many places is tested and reported once.
  std::set<std::string> refs;
  // A std::function, because the lambda has to call itself by name, which a lambda held in an auto
  // variable cannot do. It captures by reference and so adds to the refs above.
  std::function<void(const json&)> walk = [&](const json& v) {
    if (v.is_object()) {
      for (const auto& [k, x] : v.items()) {
        if (k == "$ref") refs.insert(x.get<std::string>());
        // Also runs on the text of a reference, where it ends at once as neither an object nor an
        // array.
        walk(x);
      }
    } else if (v.is_array()) {
      for (const auto& x : v) walk(x);
    }
  };
  // Walks the raw document and not the built schemas, so it also meets references under keywords
  // that Registry::fill does not read, and those in schemas no body uses.
  walk(doc.at("schemas"));
  for (const auto& ref : refs) {
    // The Registry looks only at what follows the last slash, so a reference into another section
    // would be resolved to a schema that happens to share its name. Testing the whole prefix rules
    // that out.
    ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    // Cuts the name just as Registry::refName does, so the test looks up the same key the Registry
    // would.
    EXPECT_TRUE(doc.at("schemas").contains(ref.substr(ref.rfind('/') + 1))) << ref;
  }
}

}  // namespace
}  // namespace vyr::fakes::dataplane
