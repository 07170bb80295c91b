/*
 * Checks the embedded catalogues against two tables of keys, against their source files and
 * against each other, then tests lookup and parsing on small literal catalogues. The completeness
 * checks flatten a tree first: LeavesOf takes a language from Loaded, CollectLeaves turns it into
 * a map from dotted key to text, and Placeholders reduces a text to its set of parameter names for
 * comparison with a table row or the other language. The tests share only constant tables and the
 * parsed catalogues, so they can run in any order. ReadSource needs the source tree under
 * VYR_SOURCE_DIR at run time.
 */
#include "internal/i18n/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vyr::i18n {
namespace {

using Leaves = std::map<std::string, std::string>;

// Every text leaf under its dotted key; a leaf that is neither text nor object fails the test.
void CollectLeaves(const json::Value& node, const std::string& prefix, Leaves& out) {
  // Depth-first walk that adds to the same map at every level. An object without members
  // contributes no entry, so the leaf checks below see nothing of it.
  for (const auto& [name, item] : node.items()) {
    // Only the root call has an empty prefix, which keeps a leading dot out of the keys: "errors",
    // then "errors.pool", then "errors.pool.name_taken".
    std::string key = prefix.empty() ? name : prefix + "." + name;
    if (item.is_object()) {
      CollectLeaves(item, key, out);
    } else {
      // A failed ASSERT returns from this call alone. The remaining members of the object are
      // skipped, while the calls further up go on with their next member, so the test is marked
      // failed but the map still fills with the other leaves.
      ASSERT_TRUE(item.is_string()) << key << " is neither a text nor an object";
      out[key] = item.get<std::string>();
    }
  }
}

// Returns a fresh flat copy for each call, so callers may keep it and look keys up without
// touching the shared catalogue. An unknown language is reported as a test failure and gives an
// empty map.
Leaves LeavesOf(std::string_view lang) {
  auto it = Loaded().find(lang);
  // ASSERT is not possible here because it returns without a value and this function returns a
  // map. The check is therefore non-fatal, and the end iterator has to be tested again before it
  // is dereferenced.
  EXPECT_NE(it, Loaded().end()) << lang;
  Leaves out;
  if (it != Loaded().end()) CollectLeaves(it->second, "", out);
  return out;
}

// Gives the names as a set, so neither the order nor the repetition of a placeholder counts.
// "{{name}} ({{type}}): {{values}}" becomes name, type, values, which compares directly with the
// params of a ServerKey.
std::set<std::string> Placeholders(const std::string& text) {
  // Blanks inside the braces are allowed, so "{{ count }}" and "{{count}}" name the same
  // parameter. A name consists of letters, digits and underscores; braces around anything else are
  // not counted as a placeholder. Static, because building a regex is costly and this runs for
  // every text.
  static const std::regex pattern(R"(\{\{\s*(\w+)\s*\}\})");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    // Group 1 is the bare name; group 0 would include the braces and never equal a name from the
    // tables.
    names.insert((*it)[1].str());
  }
  return names;
}

// One row of the key tables. The params must list exactly the placeholders of the text, since they
// are compared for equality, and an empty set demands a text without any. A plural key is listed
// without its "_one" or "_other" ending.
struct ServerKey {
  const char* key;
  std::set<std::string> params;
};

// Every key the server itself raises, with its parameters: the contract between the code
// that builds messages and the catalogues. A key with `count` is a plural key.
const std::vector<ServerKey> kServerKeys = {
    {"alerts.mail_body", {"message", "time", "type"}},
    {"drift.backend_missing", {}},
    {"drift.cert_missing", {}},
    {"drift.cert_serial", {}},
    {"drift.error_page_missing", {}},
    {"drift.header_count", {"actual", "desired"}},
    {"drift.header_differs", {"name"}},
    {"drift.ipgroup_network_extra", {"cidr"}},
    {"drift.ipgroup_network_group", {"actual", "cidr", "desired"}},
    {"drift.ipgroup_network_missing", {"cidr"}},
    {"drift.ipgroup_token_extra", {"user"}},
    {"drift.pin_missing", {}},
    {"drift.record_value_missing", {"value"}},
    {"drift.route_differs", {"actual", "desired"}},
    {"drift.route_missing", {}},
    {"drift.rules_differ", {"actual", "desired"}},
    {"drift.rules_missing", {}},
    {"drift.server_address", {"actual", "desired", "name"}},
    {"drift.server_extra", {"name"}},
    {"drift.server_missing", {"name"}},
    {"drift.value_differs", {"actual", "desired", "field"}},
    {"errors.account.name_required", {}},
    {"errors.account.name_too_long", {}},
    {"errors.account.password_unchanged", {}},
    {"errors.account.totp_active", {}},
    {"errors.account.totp_not_active", {}},
    {"errors.account.totp_not_started", {}},
    {"errors.account.wrong_code", {}},
    {"errors.account.wrong_password", {}},
    {"errors.acme_account.directory_https", {}},
    {"errors.acme_account.eab_incomplete", {}},
    {"errors.acme_account.in_use", {"count"}},
    {"errors.acme_account.name_taken", {"name"}},
    {"errors.alert.no_channel", {}},
    {"errors.alert.smtp_incomplete", {}},
    {"errors.alert.webhook_scheme", {}},
    {"errors.api.busy", {}},
    {"errors.api.http", {"detail", "status"}},
    {"errors.api.internal", {}},
    {"errors.api.invalid_body", {}},
    {"errors.api.invalid_id", {}},
    {"errors.api.invalid_param", {"param"}},
    {"errors.api.key_read_only", {}},
    {"errors.api.login_required", {}},
    {"errors.api.metrics_token", {}},
    {"errors.api.not_found", {}},
    {"errors.api.permission_missing", {"permission"}},
    {"errors.api.rate_limited", {}},
    {"errors.api.unknown_endpoint", {}},
    {"errors.apikey.invalid", {}},
    {"errors.apikey.name_required", {}},
    {"errors.apikey.scope_invalid", {}},
    {"errors.audit.before_unreadable", {}},
    {"errors.audit.no_before", {}},
    {"errors.audit.rollback_hosts_only", {"entity"}},
    {"errors.auth.credentials_required", {}},
    {"errors.auth.invalid_credentials", {}},
    {"errors.auth.invalid_token", {}},
    {"errors.auth.totp_required", {}},
    {"errors.auth.user_inactive", {}},
    {"errors.backend.check_interval_range", {}},
    {"errors.backend.check_thresholds_range", {}},
    {"errors.backend.cookie_name_chars", {}},
    {"errors.backend.retries_range", {}},
    {"errors.backend.reuse_invalid", {}},
    {"errors.backend.timeout_range", {"field"}},
    {"errors.backup.checksum", {"part"}},
    {"errors.backup.config_unreadable", {}},
    {"errors.backup.database_broken", {"detail"}},
    {"errors.backup.database_missing", {}},
    {"errors.backup.host_key_changed", {"actual", "expected"}},
    {"errors.backup.interval_range", {}},
    {"errors.backup.key_mismatch", {}},
    {"errors.backup.key_unreadable", {}},
    {"errors.backup.manifest_missing", {}},
    {"errors.backup.missing_upload", {}},
    {"errors.backup.newer_version", {"backup", "current"}},
    {"errors.backup.not_an_archive", {}},
    {"errors.backup.password_required", {}},
    {"errors.backup.password_short", {}},
    {"errors.backup.password_wrong", {}},
    {"errors.backup.path_not_writable", {"detail", "path"}},
    {"errors.backup.retention_range", {}},
    {"errors.backup.sftp_incomplete", {}},
    {"errors.backup.target_invalid", {}},
    {"errors.cert.acme_required", {}},
    {"errors.cert.challenge_unknown", {"challenge"}},
    {"errors.cert.dns_provider_required", {}},
    {"errors.cert.domain_invalid", {"domain"}},
    {"errors.cert.domain_required", {}},
    {"errors.cert.http_no_wildcard", {"domain"}},
    {"errors.cert.http_proxy_public", {"proxy"}},
    {"errors.cert.http_proxy_required", {}},
    {"errors.cert.in_use", {"count"}},
    {"errors.cert.key_type_unknown", {"type"}},
    {"errors.cert.lifetime_range", {}},
    {"errors.cert.name_taken", {"name"}},
    {"errors.cert.order_acme_only", {}},
    {"errors.cert.pem_missing", {}},
    {"errors.cert.shortlived_ack", {}},
    {"errors.cert.unreadable", {"detail"}},
    {"errors.cert.upload_immutable", {}},
    {"errors.common.address_invalid", {"address"}},
    {"errors.common.failed", {"detail"}},
    {"errors.common.language_unknown", {"language"}},
    {"errors.common.name_length", {}},
    {"errors.common.site_unknown", {}},
    {"errors.common.target_protocol", {}},
    {"errors.dns_provider.in_use", {"count"}},
    {"errors.dns_provider.name_taken", {"name"}},
    {"errors.dns_provider.provider_required", {}},
    {"errors.dns_provider.variable_required", {}},
    {"errors.driver.adguard_not_running", {}},
    {"errors.driver.dataplane_v3_missing", {}},
    {"errors.driver.unreachable", {"detail", "target"}},
    {"errors.errorprofile.in_use", {"count"}},
    {"errors.errorprofile.name_taken", {"name"}},
    {"errors.errorprofile.page_missing", {"case"}},
    {"errors.errorprofile.page_too_large", {"case", "max", "size"}},
    {"errors.errorprofile.standard", {}},
    {"errors.host.certificate_unknown", {}},
    {"errors.host.custom_port_range", {}},
    {"errors.host.custom_port_standard", {}},
    {"errors.host.header_control_chars", {"name"}},
    {"errors.host.header_direction_invalid", {"name"}},
    {"errors.host.header_name_required", {}},
    {"errors.host.hostname_invalid", {"hostname"}},
    {"errors.host.hostname_taken", {"hostname"}},
    {"errors.host.hostname_taken_port", {"hostname", "port"}},
    {"errors.host.ip_group_unknown", {}},
    {"errors.host.no_site", {}},
    {"errors.host.override_duplicate", {}},
    {"errors.host.override_site_unknown", {}},
    {"errors.host.pin_address_required", {}},
    {"errors.host.pin_missing", {}},
    {"errors.host.pool_or_target", {}},
    {"errors.host.pool_unknown", {}},
    {"errors.host.rate_limit_range", {}},
    {"errors.host.target_missing", {}},
    {"errors.host.target_port_range", {}},
    {"errors.host.tls_mode_invalid", {"a", "b"}},
    {"errors.ipgroup.auth_mode_invalid", {"mode"}},
    {"errors.ipgroup.both_required", {}},
    {"errors.ipgroup.cidr_invalid", {"value"}},
    {"errors.ipgroup.credentials_incomplete", {}},
    {"errors.ipgroup.in_use", {"count"}},
    {"errors.ipgroup.name_chars", {}},
    {"errors.ipgroup.name_taken", {"name"}},
    {"errors.ipgroup.network_required", {}},
    {"errors.ipgroup.user_required", {}},
    {"errors.ipgroup.username_chars", {}},
    {"errors.ipgroup.username_duplicate", {"name"}},
    {"errors.node.cleanup_incomplete", {"count"}},
    {"errors.node.cleanup_unreachable", {"detail"}},
    {"errors.node.drift_check_failed", {"detail"}},
    {"errors.node.endpoint_incomplete", {}},
    {"errors.node.endpoint_scheme", {}},
    {"errors.node.password_required", {}},
    {"errors.node.probe_failed", {"detail"}},
    {"errors.node.type_unknown", {"allowed", "type"}},
    {"errors.node.user_required", {}},
    {"errors.path.action_invalid", {"action"}},
    {"errors.path.chars", {"path"}},
    {"errors.path.deny_status", {"path"}},
    {"errors.path.group_required", {"path"}},
    {"errors.path.location", {"path"}},
    {"errors.path.match_invalid", {"match"}},
    {"errors.path.redirect_status", {"path"}},
    {"errors.path.regex", {"path"}},
    {"errors.path.slash", {"path"}},
    {"errors.path.too_many", {"max"}},
    {"errors.pin.incomplete_chain", {"issuer"}},
    {"errors.pin.no_certificate", {"target"}},
    {"errors.pin.no_tls", {"target"}},  // the cause stays in the log: it would tell ports apart
    {"errors.pool.all_backup", {}},
    {"errors.pool.balance_invalid", {"balance"}},
    {"errors.pool.in_use", {"count"}},
    {"errors.pool.member_duplicate", {"name"}},
    {"errors.pool.member_maxconn_range", {"name"}},
    {"errors.pool.member_name_required", {}},
    {"errors.pool.member_port_range", {"name"}},
    {"errors.pool.member_weight_range", {"name"}},
    {"errors.pool.members_required", {}},
    {"errors.pool.name_taken", {"name"}},
    {"errors.profile.name_taken", {"name"}},
    {"errors.proxy_node.address_required", {}},
    {"errors.proxy_node.ipv4_invalid", {}},
    {"errors.proxy_node.ipv6_invalid", {}},
    {"errors.security_profile.name_taken", {"name"}},
    {"errors.site.emergency_self", {}},
    {"errors.site.emergency_unknown", {}},
    {"errors.site.failover_mode_invalid", {"a", "b"}},
    {"errors.site.grace_range", {}},
    {"errors.site.has_nodes", {"count"}},
    {"errors.site.name_taken", {"name"}},
    {"errors.site.threshold_range", {}},
    {"errors.upload.expired", {"date"}},
    {"errors.upload.key_format_unknown", {}},
    {"errors.upload.key_mismatch", {}},
    {"errors.upload.key_no_pem", {}},
    {"errors.upload.key_unreadable", {"detail"}},
    {"errors.user.password_weak", {}},
    {"errors.user.protected", {}},
    {"errors.user.role_unknown", {}},
    {"errors.user.username_invalid", {}},
    {"errors.user.username_taken", {}},
    {"events.alert.test", {}},
    {"events.cert.expired", {"date", "name"}},
    {"events.cert.expiring", {"date", "hours", "name"}},
    {"events.cert.renewal_failed", {"detail", "name"}},
    {"events.failover.back", {"node"}},
    {"events.failover.maintenance", {"node"}},
    {"events.failover.maintenance_end", {"node"}},
    {"events.failover.manual_failback", {"site"}},
    {"events.failover.site_down", {"site"}},
    {"events.failover.switched", {"node", "seconds"}},
    {"events.failover.vrrp_outage", {"node"}},
    {"events.types.cert_expiry", {}},
    {"events.types.cert_renewal_missing", {}},
    {"events.types.drift", {}},
    {"events.types.failover_failback", {}},
    {"events.types.failover_maintenance", {}},
    {"events.types.failover_outage", {}},
    {"events.types.failover_switch", {}},
    {"events.types.node_offline", {}},
    {"events.types.site_down", {}},
    {"hints.base_config_outdated", {"maps"}},
    {"hints.cert_storage_unavailable", {}},
    {"hints.restore_restarting", {}},
    {"hints.uri_normalization_missing", {"normalizers"}},
    {"sync.conflict_foreign", {"name", "type", "values"}},
};

// Fixes the set of languages at exactly two, so embedding a third one fails here until the test is
// extended.
TEST(Catalogs, BothLanguagesAreEmbedded) {
  EXPECT_EQ(Loaded().size(), 2u);
  EXPECT_TRUE(Known("en"));
  EXPECT_TRUE(Known("de"));
  // A language is known only by its exact code: one that is not embedded, the empty string and a
  // different letter case are all refused.
  EXPECT_FALSE(Known("fr"));
  EXPECT_FALSE(Known(""));
  EXPECT_FALSE(Known("EN"));
}

// Reads a catalogue from the source tree in binary mode, so line endings arrive unchanged. A file
// that cannot be opened yields an empty string, which then shows up as a parse failure in the
// caller.
std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(VYR_SOURCE_DIR) + "/internal/i18n/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Guards against an executable built from stale catalogues: a text edited on disk but not embedded
// again makes the two sides differ.
TEST(Catalogs, EmbeddedCopiesMatchTheSourceFiles) {
  std::string de = ReadSource("de.json");
  std::string en = ReadSource("en.json");
  // CatalogFile holds only views, so the two strings read above must stay alive while the parser
  // works on them.
  auto fromDisk = ParseCatalogs(std::vector<CatalogFile>{{"de.json", de}, {"en.json", en}});
  ASSERT_TRUE(fromDisk.ok()) << fromDisk.error().text();
  // Compares the parsed trees and not the bytes, so indentation and line breaks between the JSON
  // tokens make no difference, but a changed, added or removed text does.
  EXPECT_TRUE(*fromDisk == Loaded());
}

// Also catches swapped files: if the German texts were embedded under "en", "Deutsch" would turn
// up where "English" is expected.
TEST(Catalogs, MetaNamesTheLanguage) {
  const Catalogs& c = Loaded();
  EXPECT_EQ(*Lookup(c.at("en"), "_meta.name"), "English");
  EXPECT_EQ(*Lookup(c.at("en"), "_meta.intl"), "en-GB");
  EXPECT_EQ(*Lookup(c.at("de"), "_meta.name"), "Deutsch");
  EXPECT_EQ(*Lookup(c.at("de"), "_meta.intl"), "de-DE");
}

// The console's texts live in the same files: every area of the catalogue in both languages
// (the console's own test counts the keys and checks the ones it names).
TEST(Catalogs, ThirtyAreasInBothLanguages) {
  // The complete list of top-level names. It is compared as a whole, so a new area has to be added
  // here as well as to both catalogues.
  const std::set<std::string> areas = {"_meta",     "account",     "acme",         "alerts", "apikeys",  "audit",
                                       "backend",   "backup",      "certificates", "common", "drift",    "errorpages",
                                       "errors",    "events",      "hints",        "hosts",  "ipgroups", "login",
                                       "nav",       "node_status", "nodes",        "paths",  "pools",    "profiles",
                                       "providers", "records",     "roles",        "sites",  "sync",     "users"};
  for (std::string_view lang : {"en", "de"}) {
    std::set<std::string> found;
    // The map is searched with a string_view elsewhere through find, but at takes the key type
    // itself, hence the conversion to a string. Only the names of the top level are gathered; what
    // lies below them is left to the leaf tests.
    for (const auto& [name, item] : Loaded().at(std::string(lang)).items()) found.insert(name);
    EXPECT_EQ(found, areas) << lang;
  }
  // A lower bound, so adding texts needs no change here while losing a large part of the catalogue
  // is noticed. Both forms of a plural count as separate leaves. English alone is enough, because
  // the next test requires the same keys in German.
  EXPECT_GE(LeavesOf("en").size(), 950u);
}

// Requires the two languages to be interchangeable: the same keys, no empty text, and the same
// parameters, so that a caller can fill in a message without knowing which language will be shown.
TEST(Catalogs, SameLeavesAndPlaceholdersInBothLanguages) {
  Leaves en = LeavesOf("en");
  Leaves de = LeavesOf("de");
  for (const auto& [key, text] : en) {
    auto it = de.find(key);
    if (it == de.end()) {
      ADD_FAILURE() << key << " is missing in de.json";
      // There is no German text to compare, so the loop moves on and one run reports every missing
      // key instead of stopping at the first.
      continue;
    }
    // Sets are compared, so a translation may reorder or repeat its placeholders to suit the
    // grammar, but it may not drop, add or rename one.
    EXPECT_EQ(Placeholders(text), Placeholders(it->second)) << key;
    EXPECT_FALSE(it->second.empty()) << key;
    EXPECT_FALSE(text.empty()) << key;
  }
  // The loop above starts from the English keys and cannot notice a key that exists only in
  // German; this one closes that direction. Texts of shared keys have been compared already.
  for (const auto& [key, text] : de) {
    EXPECT_TRUE(en.contains(key)) << key << " is missing in en.json";
  }
}

// Keys the services use beyond the listed ones, for refusals that would otherwise be
// database errors or unchecked input.
const std::vector<ServerKey> kAddedServerKeys = {
    {"errors.dns_provider.endpoint_variable", {"name"}},
    {"errors.path.regex_nested", {"path"}},
    {"errors.alert.smtp_failed", {"detail"}},
    {"errors.alert.webhook_failed", {"detail"}},
    {"errors.api.secret_unreadable", {}},
    {"errors.apikey.expiry_range", {"max"}},
    {"errors.backup.database_damaged", {"detail"}},
    {"errors.backup.newer_schema", {"backup", "current"}},
    {"errors.cert.order_queue_full", {}},
    {"errors.pin.too_many", {}},

    {"drift.bind_missing", {"port"}},

    {"errors.host.header_expression_invalid", {"expression", "name"}},
    {"errors.host.header_name_invalid", {"name"}},
    {"errors.host.header_name_reserved", {"name"}},
    {"errors.host.security_profile_unknown", {}},
    {"errors.ipgroup.name_map_chars", {"chars"}},
    {"errors.pool.health_check_uri_chars", {}},
    {"errors.security_profile.in_use", {"count"}},
    {"errors.site.in_use", {"count"}},
    {"errors.user.email_taken", {}},
};

// Checks every row of a table in both languages. It returns void because the ASSERT macros need
// that; a missing key ends the whole helper, including the languages and rows still to come,
// whereas a wrong placeholder is reported and the loop continues.
void ExpectKeysWithPlaceholders(const std::vector<ServerKey>& keys) {
  for (std::string_view lang : {"en", "de"}) {
    Leaves leaves = LeavesOf(lang);
    for (const ServerKey& k : keys) {
      std::string key = k.key;
      // The parameter name alone decides that a key is plural. The row "errors.pool.in_use" with
      // count therefore asks for "errors.pool.in_use_one" and "errors.pool.in_use_other", and a
      // singular-only key must not use this name for a parameter.
      if (k.params.contains("count")) {
        // Plural: both forms and no plain leaf. The plural form names every parameter; the
        // singular may word the count ("one node").
        EXPECT_FALSE(leaves.contains(key)) << lang << " " << key << " is plural";
        auto one = leaves.find(key + "_one");
        auto other = leaves.find(key + "_other");
        // Both iterators are dereferenced below, so a missing form has to stop the helper here.
        ASSERT_NE(one, leaves.end()) << lang << " " << key << "_one";
        ASSERT_NE(other, leaves.end()) << lang << " " << key << "_other";
        // For "{{count}} services still point to this pool" the set is count, equal to the row.
        EXPECT_EQ(Placeholders(other->second), k.params) << lang << " " << key << "_other";
        // The singular needs only a subset of the parameters. "One service still points to this
        // pool" has no placeholder and passes, while a name that is not in the row would have no
        // value at run time and fails.
        for (const std::string& name : Placeholders(one->second)) {
          EXPECT_TRUE(k.params.contains(name)) << lang << " " << key << "_one uses " << name;
        }
      } else {
        auto it = leaves.find(key);
        ASSERT_NE(it, leaves.end()) << lang << " " << key;
        // Equality works both ways: a parameter the text never shows fails just like a placeholder
        // the row does not list.
        EXPECT_EQ(Placeholders(it->second), k.params) << lang << " " << key;
      }
    }
  }
}

TEST(Catalogs, EveryServerKeyExistsWithItsPlaceholders) {
  // Adding or removing a row requires changing this number too, which keeps a row from
  // disappearing unnoticed. The nine event types are the rows that begin with "events.types.". The
  // added keys have no such count.
  ASSERT_EQ(kServerKeys.size(), 231u);  // 222 keys and the nine event types
  ExpectKeysWithPlaceholders(kServerKeys);
  // Runs even when the first table failed, because a fatal failure inside a helper returns only
  // from that helper.
  ExpectKeysWithPlaceholders(kAddedServerKeys);
}

// Pins the exact wording of a few texts, including line breaks, typographic quotes and dashes,
// which the placeholder checks cannot see. Rewording one of them in the catalogue means changing
// it here as well.
TEST(Catalogs, QuotedEnglishTexts) {
  struct Case {
    const char* key;
    const char* text;
  };
  const Case cases[] = {
      {"alerts.mail_body", "Time: {{time}}\nType: {{type}}\n\n{{message}}\n"},
      {"events.failover.site_down", "Site “{{site}}” no longer responds — no switch, this is probably our own uplink"},
      {"sync.conflict_foreign",
       "Foreign records exist for {{name}} ({{type}}): {{values}}. VYR writes only after the takeover is approved."},
      {"errors.pool.in_use_one", "One service still points to this pool"},
      {"errors.pool.in_use_other", "{{count}} services still point to this pool"},
      {"errors.user.username_invalid", "The username must be 3–32 characters long (a–z, 0–9, _, -)"},
  };
  for (const Case& c : cases) {
    // Lookup returns the raw text with its placeholders still in braces, so the expected texts are
    // written the same way and no parameters are needed. Plural forms are looked up under their
    // full name with the ending.
    const std::string* text = Lookup(Loaded().at("en"), c.key);
    // Stops the test at the first missing key, since the pointer is dereferenced next.
    ASSERT_NE(text, nullptr) << c.key;
    EXPECT_EQ(*text, c.text) << c.key;
  }
}

// Uses a small catalogue of its own, so the rules of the path walk are tested independently of the
// real texts.
TEST(Lookup, WalksObjectsToATextLeaf) {
  // Holds one of each kind the walk can meet: nested objects, a text three levels down, a text at
  // the top and a number.
  auto c = ParseCatalogs(std::vector<CatalogFile>{{"en.json", R"({"a":{"b":{"c":"leaf"}},"top":"t","n":5})"}});
  ASSERT_TRUE(c.ok()) << c.error().text();
  // A reference into the parsed result, which has to outlive it; so do the pointers that Lookup
  // returns below.
  const json::Value& en = c->at("en");
  struct Case {
    const char* key;
    const char* want;  // nullptr: a miss
  };
  // The misses cover each way to leave the path: stopping on an object ("a.b", "a"), going on past
  // a text ("a.b.c.d", "top.x"), ending on a number ("n"), an unknown name, and empty steps from
  // an empty key, a double dot or a trailing dot. An empty step is not skipped: "a.b." does not
  // mean "a.b".
  const Case cases[] = {
      {"a.b.c", "leaf"},    {"top", "t"},         {"a.b", nullptr},  {"a", nullptr},
      {"a.b.c.d", nullptr}, {"top.x", nullptr},   {"n", nullptr},    {"", nullptr},
      {"a..b", nullptr},    {"missing", nullptr}, {"a.b.", nullptr},
  };
  for (const Case& k : cases) {
    const std::string* got = Lookup(en, k.key);
    if (k.want) {
      ASSERT_NE(got, nullptr) << k.key;
      EXPECT_EQ(*got, k.want) << k.key;
    } else {
      EXPECT_EQ(got, nullptr) << k.key;
    }
  }
}

// The README content would be refused as JSON, so a successful result shows that files with
// another ending are passed over before parsing. "de.json" is stored under "de", and two entries
// remain of three files.
TEST(ParseCatalogs, CodeIsTheFileNameAndOtherFilesAreSkipped) {
  auto c = ParseCatalogs(std::vector<CatalogFile>{
      {"de.json", R"({"x":"de"})"}, {"README.md", "not json"}, {"en.json", R"({"x":"en"})"}});
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(c->size(), 2u);
  EXPECT_EQ(*Lookup(c->at("de"), "x"), "de");
}

// Covers both ways a file can be refused, with the full message, because the name in front is what
// tells which catalogue is broken.
TEST(ParseCatalogs, BrokenFileIsNamed) {
  // The closing brace of the object is missing, so the input ends while the parser still expects
  // more.
  auto bad = ParseCatalogs(std::vector<CatalogFile>{{"en.json", R"({"x":"en")"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "en.json is not valid JSON: unexpected end of JSON input");

  // "[1]" is well-formed JSON and gets through the parser; it is refused afterwards because a
  // catalogue must be an object at the top.
  auto list = ParseCatalogs(std::vector<CatalogFile>{{"de.json", "[1]"}});
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text(), "de.json is not valid JSON: not an object");
}

}  // namespace
}  // namespace vyr::i18n
