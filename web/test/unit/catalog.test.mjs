// The two catalogues that the server and the console share: same keys, both plural forms,
// same placeholders, and every key the console names is there.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { mainEntries, settingsTabs, setupEntries, views } from '../../src/routes.js';
import { backendNumbers, headerPresets } from '../../src/views/host-body.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const i18n = path.resolve(here, '../../../internal/i18n');
const load = (lang) => JSON.parse(readFileSync(path.join(i18n, `${lang}.json`), 'utf8'));
const en = load('en');
const de = load('de');

function leaves(node, prefix = '', out = new Map()) {
  for (const [name, value] of Object.entries(node)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (value !== null && typeof value === 'object') leaves(value, key, out);
    else out.set(key, value);
  }
  return out;
}
const enLeaves = leaves(en);
const deLeaves = leaves(de);
const placeholders = (text) => [...String(text).matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

// Keys beyond the catalogue's 950 that later changes of the server added.
const addedKeys = [
  'drift.ipgroup_network_extra',
  'drift.ipgroup_token_extra',
  'errors.apikey.expiry_range',
  'errors.host.header_name_invalid',
  'errors.host.security_profile_unknown',
  'errors.pool.health_check_uri_chars',
  'errors.security_profile.in_use_one',
  'errors.security_profile.in_use_other',
  'errors.site.in_use_one',
  'errors.site.in_use_other',
  'errors.user.email_taken',
  'hints.uri_normalization_missing',
  'errors.backup.config_invalid',
  'errors.backup.restore_running',
  'errors.backup.database_damaged',
  'errors.api.secret_unreadable',
  'errors.alert.header_chars',
  'errors.host.header_expression_invalid',
  'errors.host.header_name_reserved',
  'errors.ipgroup.name_map_chars',
  'errors.alert.smtp_failed',
  'errors.alert.webhook_failed',
  'errors.api.busy',
  'errors.cert.order_queue_full',
  'errors.pin.too_many',
  'drift.bind_missing',
  // The object kinds the sync view names, as the reconciler writes them.
  'sync.kinds.cert',
  'sync.kinds.pinned_ca',
  'sync.kinds.ratelimit',
  'sync.kinds.bind',
  'sync.kinds.ipgroup',
  'sync.kinds.error_route',
  'sync.kinds.record',
  // The sign-in dialog after an expired session and the question before a changed dialog closes.
  'login.session_expired',
  'login.sign_in_again',
  'login.sign_in_again_hint',
  'common.discard_changes',
  'errors.dns_provider.endpoint_variable',
  'errors.path.regex_nested',
  // A restore refused because the archive's schema is newer than this release's.
  'errors.backup.newer_schema',
  // A save refused because the record changed meanwhile, and a node refusing VYR's sign-in.
  'errors.api.changed_meanwhile',
  'errors.driver.sign_in_refused',
  // The pagers and the name filter of the sync and DNS-record views.
  'sync.count_one',
  'sync.count_other',
  'records.filter_name',
  'records.no_match',
  'records.count_one',
  'records.count_other',
  // A drift check that could not read its node, as the node's last error.
  'errors.node.drift_check_failed',
];
// The catalogue's 950 less `events.types.test`: that type has no text, so the test alert's
// subject carries the bare key.
const catalogueKeys = 949;

test('both catalogues hold the same catalogue keys plus the added ones, in 30 top-level members', () => {
  assert.deepEqual([...deLeaves.keys()].sort(), [...enLeaves.keys()].sort());
  for (const key of addedKeys) assert.ok(enLeaves.has(key), key);
  assert.equal(enLeaves.size, catalogueKeys + addedKeys.length);
  assert.equal(Object.keys(en).length, 30);
  assert.deepEqual(Object.keys(de).sort(), Object.keys(en).sort());
  assert.equal(en._meta.name, 'English');
  assert.equal(de._meta.name, 'Deutsch');
  assert.equal(en._meta.intl, 'en-GB');
  assert.equal(de._meta.intl, 'de-DE');
});

test('every text is written and uses the same placeholders in both languages', () => {
  for (const [key, text] of enLeaves) {
    assert.equal(typeof text, 'string', key);
    assert.ok(text.trim() !== '', `en ${key} is empty`);
    assert.ok(String(deLeaves.get(key) ?? '').trim() !== '', `de ${key} is empty`);
    assert.deepEqual(placeholders(deLeaves.get(key)), placeholders(text), key);
  }
});

test('every plural key has both forms and no bare leaf', () => {
  for (const key of enLeaves.keys()) {
    const m = key.match(/^(.*)_(one|other)$/);
    if (!m) continue;
    assert.ok(enLeaves.has(`${m[1]}_one`) && enLeaves.has(`${m[1]}_other`), `${m[1]} needs _one and _other`);
    assert.ok(!enLeaves.has(m[1]), `${m[1]} is plural and has a bare leaf too`);
    assert.ok(placeholders(enLeaves.get(`${m[1]}_other`)).includes('count'), `${m[1]}_other names its count`);
  }
});

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const file = path.join(dir, name);
    return statSync(file).isDirectory() ? sources(file) : file.endsWith('.js') ? [file] : [];
  });
}

// A key named in code exists as a leaf, or as a plural with both forms.
const exists = (key) => enLeaves.has(key) || (enLeaves.has(`${key}_one`) && enLeaves.has(`${key}_other`));

test('every key the console names exists', () => {
  const named = new Set();
  for (const file of sources(path.resolve(here, '../../src'))) {
    const code = readFileSync(file, 'utf8');
    for (const m of code.matchAll(/\bt\(\s*'([a-z_][\w.-]*)'/g)) named.add(m[1]);
  }
  // Keys built from the console's own tables.
  for (const entry of [...mainEntries, ...setupEntries, ...settingsTabs]) named.add(`nav.${entry.id}`);
  for (const route of Object.keys(views)) if (route !== 'account') named.add(`nav.${route}`);
  for (const state of ['UNKNOWN', 'HEALTHY', 'SYNC_PENDING', 'DEGRADED', 'UNREACHABLE']) named.add(`node_status.${state}`);
  for (const tab of ['overview', 'header', 'paths', 'security', 'performance']) named.add(`hosts.tabs.${tab}`);
  for (const p of headerPresets) named.add(`hosts.presets_list.${p.id.replace(/-/g, '_')}`);
  for (const field of backendNumbers) named.add(`backend.${field}`);
  for (const reuse of ['never', 'safe', 'aggressive', 'always']) named.add(`backend.reuse.${reuse}`);
  for (const m of ['prefix', 'exact', 'regex']) named.add(`paths.matches.${m}`);
  for (const a of ['deny', 'restrict', 'redirect']) named.add(`paths.actions.${a}`);
  assert.ok(named.size > 150, `only ${named.size} keys found: the scan is broken`);
  const missing = [...named].filter((key) => !exists(key));
  assert.deepEqual(missing, []);
});
