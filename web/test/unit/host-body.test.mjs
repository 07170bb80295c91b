import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  applyPerformanceProfile,
  backendNumbers,
  applySecurityProfile,
  duplicateService,
  featureSwitches,
  newService,
  openService,
  serviceBody,
  singleTargetMembers,
  withAction,
} from '../../src/views/host-body.js';

const stored = {
  id: 4,
  hostname: 'shop.example.com',
  aliases: ['www.shop.example.com'],
  enabled: false,
  pool_id: null,
  target_address: '10.0.0.8',
  target_port: 8080,
  geocountries: 'RU, CN',
  dns_ttl_seconds: 120,
  overrides: [{ site_id: 2, ipv4: '198.51.100.7', ipv6: '', id: 9, proxy_host_id: 4 }],
  all_sites: true,
  headers: [{ direction: 'request', name: 'X-Real-IP', value: '%[src]' }, { direction: 'response', name: ' ', value: 'x' }],
  path_rules: [{ match: 'prefix', path: '/admin', action: 'deny', status: 404 }, { match: 'exact', path: '', action: 'deny', status: 403 }],
};

test('an edit sends back what the form does not show, under the record names', () => {
  const body = serviceBody(openService(stored));
  assert.equal(body.hostname, 'shop.example.com');
  assert.deepEqual(body.aliases, ['www.shop.example.com']);
  assert.equal(body.geocountries, 'RU, CN');
  assert.equal('geo_countries' in body, false);
  assert.equal(body.dns_ttl_seconds, 120);
  assert.deepEqual(body.overrides, [{ site_id: 2, ipv4: '198.51.100.7', ipv6: '' }]);
  assert.deepEqual(body.site_ids, []);
  assert.equal(body.enabled, false);
  assert.equal(body.headers.length, 1);
  assert.deepEqual(body.path_rules, [{ match: 'prefix', path: '/admin', action: 'deny', status: 404 }]);
  assert.equal(body.target_address, '10.0.0.8');
});

test('a new service is enabled; a pool target sends no single-target members', () => {
  const form = { ...newService(), names: ['a.example.com'], target_kind: 'pool', pool_id: 3, enabled: false };
  const body = serviceBody(form);
  assert.equal(body.enabled, true);
  assert.equal(body.pool_id, 3);
  assert.equal('target_address' in body, false);
  assert.equal('timeout_connect_ms' in body, false);
  assert.equal(body.cache_ttl_seconds, 60);
  assert.equal(body.waf_mode, 'block');
});

test('a duplicate has no identity and no names but keeps the rest', () => {
  const copy = duplicateService(stored);
  assert.equal(copy.id, undefined);
  assert.deepEqual(copy.names, []);
  assert.equal(copy.target_port, 8080);
  assert.equal(copy.geocountries, 'RU, CN');
});

test('profiles fill in their fields; a rate limit only when set', () => {
  const security = applySecurityProfile(newService(), {
    id: 5, waf_enabled: true, waf_mode: 'log', waf_sqli: true, geoblock_enabled: true, geoblock_mode: 'allow', geocountries: 'DE', hsts: true, force_https: false,
  });
  assert.equal(security.security_profile_id, 5);
  assert.equal(security.waf_mode, 'log');
  assert.equal(security.geocountries, 'DE');
  assert.equal(security.force_https, false);
  const perf = applyPerformanceProfile({ ...newService(), rate_limit_per_10s: 50 }, { timeout_connect_ms: 4000, retries: 2, rate_limit_per_10s: 0 });
  assert.equal(perf.timeout_connect_ms, 4000);
  assert.equal(perf.rate_limit_per_10s, 50);
});

test('changing a path rule action resets its status', () => {
  assert.equal(withAction({ action: 'deny', status: 410 }, 'redirect').status, 302);
  assert.equal(withAction({ action: 'redirect', status: 308 }, 'deny').status, 403);
  assert.equal('status' in withAction({ action: 'deny', status: 410 }, 'restrict'), false);
});

// The members of the server's host input, as the API description names them (a server test
// holds the description to the input record).
const description = JSON.parse(
  readFileSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../internal/api/docs/openapi.json'), 'utf8'),
);
const inputMembers = (route, method) =>
  Object.keys(description.paths[route][method].requestBody.content['application/json'].schema.properties).sort();

test('every save body names every member of the host input and nothing else', () => {
  const members = inputMembers('/hosts', 'post');
  assert.deepEqual(inputMembers('/hosts/{id}', 'put'), members);
  assert.ok(members.length > 50, `only ${members.length} members described`);
  const cases = [
    ['a new service', serviceBody({ ...newService(), names: ['new.example.com'] })],
    ['an edit', serviceBody(openService(stored))],
    ['a duplicate', serviceBody({ ...duplicateService(stored), names: ['copy.example.com'] })],
  ];
  for (const [name, body] of cases) assert.deepEqual(Object.keys(body).sort(), members, name);
  // With a pool the server stores no single-target member; the body leaves exactly those out.
  const pooled = serviceBody({ ...openService(stored), target_kind: 'pool', pool_id: 3 });
  const left = members.filter((m) => !(m in pooled));
  assert.deepEqual(left.sort(), [...singleTargetMembers, ...backendNumbers, 'redispatch', 'http_reuse', 'compression', 'cookie_name', 'hash_consistent'].sort());
});

test('a member the form does not know travels back as it was loaded', () => {
  const body = serviceBody(openService({ ...stored, future_switch: true, future_list: [{ a: 1 }] }));
  assert.equal(body.future_switch, true);
  assert.deepEqual(body.future_list, [{ a: 1 }]);
  // What describes the stored record is not input.
  const described = serviceBody(openService({ ...stored, created_at: 'x', sites: [{ id: 2 }], pinned_cn: 'cn', security_profile: { id: 1 } }));
  for (const member of ['id', 'created_at', 'sites', 'pinned_cn', 'security_profile', 'names', 'target_kind']) assert.equal(member in described, false, member);
});

test('every feature switch starts off and travels as a boolean', () => {
  const fresh = newService();
  for (const name of featureSwitches) assert.equal(fresh[name], false, name);
  const on = serviceBody(openService({ ...stored, ...Object.fromEntries(featureSwitches.map((n) => [n, 1])) }));
  const off = serviceBody(openService({ ...stored, ...Object.fromEntries(featureSwitches.map((n) => [n, ''])) }));
  for (const name of featureSwitches) {
    assert.equal(on[name], true, name);
    assert.equal(off[name], false, name);
  }
  assert.equal(serviceBody({ ...fresh, names: ['a.example.com'], cache_ttl_seconds: '' }).cache_ttl_seconds, 60);
});
