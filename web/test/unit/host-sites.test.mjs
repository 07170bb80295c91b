import assert from 'node:assert/strict';
import { test } from 'node:test';
import { groupSiteStates, siteStates } from '../../src/views/host-list.js';

// The server counts only a host's own objects; the console shows its answer per host, so an
// IP group or error profile with the host's id can never colour the host's sites.
test('each service shows its own sites from the per-host answer', () => {
  const grouped = groupSiteStates([
    { host_id: 2, site: 'Berlin', state: 'synced' },
    { host_id: 3, site: '', state: 'pending' },
    { host_id: 3, site: 'Hamburg', state: 'error' },
  ]);
  assert.deepEqual(siteStates(grouped, 2), [{ name: 'Berlin', state: 'synced' }]);
  assert.deepEqual(siteStates(grouped, 3), [
    { name: '—', state: 'pending' },
    { name: 'Hamburg', state: 'error' },
  ]);
  assert.deepEqual(siteStates(grouped, 4), []);
  assert.deepEqual(siteStates(groupSiteStates(null), 2), []);
});
