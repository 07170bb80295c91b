import assert from 'node:assert/strict';
import { test } from 'node:test';
import { certificateBody, domainsOf, newCertificate, sourceKey, statusStyle } from '../../src/views/certificate-body.js';
import { newPool, openPool, poolBody } from '../../src/views/pool-body.js';
import { pageQuery, shownTotal, stateCounts, summaryCounts, syncPageCount, visibleObjects } from '../../src/views/sync-list.js';
import { filterRecords } from '../../src/views/records-list.js';
import { newNode, newSite, nodeBody, nodeTTL, openNode, siteBody, showsSecondary } from '../../src/views/topology-body.js';

test('a new pool sends its defaults; an edited one its trimmed servers and backend options', () => {
  const fresh = poolBody(newPool());
  assert.deepEqual(
    [fresh.balance, fresh.health_check, fresh.backend_protocol, fresh.backend_tls_verify, fresh.http_reuse, fresh.timeout_connect_ms],
    ['roundrobin', false, 'http', false, '', 0],
  );
  assert.deepEqual(fresh.members, [{ name: '', address: '', port: 8080, weight: 100, backup: false, maintenance: false, maxconn: 0 }]);

  const stored = {
    id: 3, name: ' web ', description: ' d ', balance: 'source', backend_protocol: '', host_count: 2, retries: 4, cookie_name: ' SRV ',
    members: [{ id: 7, pool_id: 3, name: ' a ', address: ' 10.0.0.1 ', port: 81, weight: 5, backup: true, maxconn: 30 }, { name: 'b', address: 'b.lan', port: '', weight: '' }],
  };
  const body = poolBody(openPool(stored));
  assert.deepEqual([body.name, body.description, body.balance, body.backend_protocol, body.retries, body.cookie_name], ['web', 'd', 'source', 'http', 4, 'SRV']);
  assert.deepEqual(body.members, [
    { name: 'a', address: '10.0.0.1', port: 81, weight: 5, backup: true, maintenance: false, maxconn: 30 },
    { name: 'b', address: 'b.lan', port: 0, weight: 0, backup: false, maintenance: false, maxconn: 0 },
  ]);
  assert.equal(body.host_count, undefined);
});

test('site and node bodies: trimmed texts, defaults, and addresses only for proxy nodes', () => {
  assert.deepEqual(siteBody({ ...newSite(), name: ' Berlin ', emergency_site_id: '4' }), {
    name: 'Berlin', description: '', failover_mode: 'active_active', failover_threshold_seconds: 30, grace_period_seconds: 300, emergency_site_id: 4,
  });
  assert.equal(siteBody({ ...newSite(), emergency_site_id: '' }).emergency_site_id, null);

  const form = { ...newNode('proxy'), site_id: 2, name: ' edge ', endpoint_url: ' https://10.0.0.5:5555 ', public_ipv4: ' 203.0.113.1 ', username: 'vyr', password: 'pw' };
  const proxy = nodeBody('proxy', form);
  assert.deepEqual([proxy.site_id, proxy.name, proxy.type, proxy.endpoint_url, proxy.tls_verify, proxy.public_ipv4, proxy.advertised_ipv6_secondary, proxy.failover_disabled],
    [2, 'edge', 'haproxy', 'https://10.0.0.5:5555', true, '203.0.113.1', '', false]);
  const dns = nodeBody('dns', { ...newNode('dns'), public_ipv4: '203.0.113.1' });
  assert.equal(dns.type, 'mikrotik_routeros');
  assert.equal('public_ipv4' in dns || 'failover_disabled' in dns, false);
  // An opened node never carries a password: empty keeps the stored one.
  assert.equal(openNode('proxy', { id: 1, name: 'n', password: 'x', advertised_ipv4: null }).password, '');
  assert.equal(showsSecondary(newNode('proxy')), false);
  assert.equal(showsSecondary({ ...newNode('proxy'), advertised_ipv6: '2001:db8::1' }), true);
});

test('the TTL of a DNS node', () => {
  const cases = [
    [{ status: 'UNKNOWN', ttl_per_record: true, server_ttl_seconds: 60 }, null],
    [{ status: 'HEALTHY', ttl_per_record: true, server_ttl_seconds: 60 }, { key: 'nodes.ttl_per_record' }],
    [{ status: 'UNREACHABLE', ttl_per_record: false, server_ttl_seconds: 60 }, { key: 'nodes.ttl_server_wide', params: { seconds: 60 } }],
    [{ status: 'HEALTHY', ttl_per_record: false, server_ttl_seconds: 0 }, null],
  ];
  for (const [node, want] of cases) assert.deepEqual(nodeTTL(node), want, JSON.stringify(node));
});

test('a certificate body names only its challenge’s member and acknowledges only the short-lived profile', () => {
  const dns = certificateBody({ ...newCertificate('dns'), name: ' c ', domains: ' a.example\n\n b.example \n', acme_account_id: '2', dns_provider_credential_id: '5', http_proxy_node_id: '9', profile: ' tlsserver ', shortlived_acknowledged: true, lifetime_days: '' });
  assert.deepEqual(dns, {
    name: 'c', domains: ['a.example', 'b.example'], acme_account_id: 2, challenge: 'dns', dns_provider_credential_id: 5,
    key_type: 'ec256', profile: 'tlsserver', lifetime_days: 0, auto_renew: true, shortlived_acknowledged: false,
  });
  const http = certificateBody({ ...newCertificate('http'), http_proxy_node_id: 9, profile: 'ShortLived', shortlived_acknowledged: true, lifetime_days: 6 });
  assert.deepEqual([http.challenge, http.http_proxy_node_id, 'dns_provider_credential_id' in http, http.shortlived_acknowledged, http.lifetime_days], ['http', 9, false, true, 6]);

  assert.deepEqual(
    [{ source: 'acme', challenge: 'http' }, { source: 'acme', challenge: 'dns' }, { source: 'upload', challenge: 'dns' }].map(sourceKey),
    ['certificates.challenge_http', 'certificates.challenge_dns', 'certificates.upload'],
  );
  assert.deepEqual(['pending', 'active', 'error', 'expired', 'odd'].map(statusStyle), ['pending', 'synced', 'error', 'error', '']);
  assert.deepEqual(domainsOf({ domains: '["x.example","y.example"]', domains_list: null }), ['x.example', 'y.example']);
});

test('sync counters per state and the synced objects hidden by the switch', () => {
  const objects = [{ state: 'SYNCED' }, { state: 'FAILED' }, { state: 'SYNCED' }, { state: 'CONFLICT' }, { state: 'ODD' }];
  assert.deepEqual(stateCounts(objects), { CONFLICT: 1, PENDING: 0, FAILED: 1, DRIFT: 0, SYNCED: 2 });
  assert.deepEqual(visibleObjects(objects, true).map((o) => o.state), ['FAILED', 'CONFLICT', 'ODD']);
  assert.equal(visibleObjects(objects, false).length, 5);
});

test('the sync view counts from the summary and asks the server for one page of the rows it shows', () => {
  const counts = summaryCounts({ pending: 40, errors: 3, drift: 2, conflicts: 6, synced: 900 });
  assert.deepEqual(counts, { CONFLICT: 6, PENDING: 40, FAILED: 3, DRIFT: 2, SYNCED: 900 });
  assert.deepEqual(summaryCounts(undefined), { CONFLICT: 0, PENDING: 0, FAILED: 0, DRIFT: 0, SYNCED: 0 });
  assert.equal(shownTotal(counts, true), 51);
  assert.equal(shownTotal(counts, false), 951);
  assert.deepEqual([0, 1, 50, 51, 951].map(syncPageCount), [1, 1, 1, 2, 20]);
  assert.deepEqual(pageQuery(1, true), { unsynced: '1', offset: 0, limit: 50, payload: '0' });
  assert.deepEqual(pageQuery(3, false), { unsynced: '', offset: 100, limit: 50, payload: '0' });
});

test('DNS records filtered by the switch and by a part of the name, in any case', () => {
  const records = [
    { name: 'Shop.example.com', managed: true },
    { name: 'mail.lan', managed: false },
    { name: 'shop-old.example.com', managed: false },
    { managed: true },
  ];
  const names = (managedOnly, search) => filterRecords(records, managedOnly, search).map((r) => r.name);
  assert.deepEqual(names(true, ''), ['Shop.example.com', undefined]);
  assert.deepEqual(names(false, '  SHOP '), ['Shop.example.com', 'shop-old.example.com']);
  assert.deepEqual(names(true, 'shop'), ['Shop.example.com']);
  assert.deepEqual(names(false, 'nothing'), []);
});
