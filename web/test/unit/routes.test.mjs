import assert from 'node:assert/strict';
import { test } from 'node:test';
import { entryOf, isSettingsRoute, routeOf, viewOf } from '../../src/routes.js';

test('fragments name routes; settings opens its first tab; unknown routes show the services view', () => {
  assert.equal(routeOf(''), 'hosts');
  assert.equal(routeOf('#'), 'hosts');
  assert.equal(routeOf('#settings'), 'acme');
  assert.equal(routeOf('#pools'), 'pools');
  assert.equal(viewOf('nothing-here').tag, 'vyr-hosts');
  assert.equal(viewOf('toString').tag, 'vyr-hosts');
  assert.deepEqual(viewOf('proxies'), { tag: 'vyr-nodes', props: { kind: 'proxy' } });
  assert.deepEqual(viewOf('resolvers'), { tag: 'vyr-nodes', props: { kind: 'dns' } });
  assert.equal(viewOf('access-lists').tag, 'vyr-ipgroups');
  assert.equal(viewOf('apikeys').adminOnly, true);
  assert.equal(viewOf('users').adminOnly, true);
  assert.ok(isSettingsRoute('backup') && isSettingsRoute('access-lists') && !isSettingsRoute('sites'));
});

test('the entry a route lights up: its own, settings for a settings tab, services for the unknown', () => {
  const cases = [
    ['pools', 'pools'],
    ['proxies', 'proxies'],
    ['backup', 'settings'],
    ['access-lists', 'settings'],
    ['hosts', 'hosts'],
    ['nothing-here', 'hosts'],
    ['toString', 'hosts'],
    ['account', 'account'],
  ];
  for (const [route, entry] of cases) assert.equal(entryOf(route), entry, route);
});
