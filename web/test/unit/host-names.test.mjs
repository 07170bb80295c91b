import assert from 'node:assert/strict';
import { test } from 'node:test';
import { addNames, normaliseName } from '../../src/views/host-names.js';

test('a full URL leaves only the lower-case host name', () => {
  const cases = [
    ['HTTPS://admin:secret@Shop.Example.COM:8443/cart/view?id=1#top', 'shop.example.com'],
    ['shop.example.com:8080', 'shop.example.com'],
    ['shop.example.com:8080/path', 'shop.example.com'],
    ['//cdn.example.com/x', 'cdn.example.com'],
    ['  www.example.com.  ', 'www.example.com'],
    ['ftp+ssh://files.example.com', 'files.example.com'],
    ['[2001:db8::1]:443', '[2001:db8::1]'],
    ['http://[2001:DB8::1]:8080/', '[2001:db8::1]'],
    ['user@mail.example.com', 'mail.example.com'],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(normaliseName(input), want, input);
});

test('pasted names are split, normalised and deduplicated', () => {
  assert.deepEqual(addNames([], 'a.example.com, b.example.com;A.example.com'), ['a.example.com', 'b.example.com']);
  assert.deepEqual(addNames(['a.example.com'], 'https://a.example.com/ c.example.com'), ['a.example.com', 'c.example.com']);
  assert.deepEqual(addNames([], ' , ; '), []);
});

import { clampPage, filterServices, groupSiteStates, pageCount, pageOf, siteStates } from '../../src/views/host-list.js';

// The server ranks the states per site (errors win, then pending); the list shows its answer.
test('sites column: synced on one site, pending on another', () => {
  const grouped = groupSiteStates([
    { host_id: 7, site: 'A', state: 'synced' },
    { host_id: 7, site: 'B', state: 'pending' },
    { host_id: 7, site: 'edge-1', state: 'error' },
    { host_id: 8, site: 'A', state: 'error' },
  ]);
  assert.deepEqual(siteStates(grouped, 7), [
    { name: 'A', state: 'synced' },
    { name: 'B', state: 'pending' },
    { name: 'edge-1', state: 'error' },
  ]);
  assert.deepEqual(siteStates(grouped, 9), []);
});

test('45 services make three pages; a filter keeps the page in range', () => {
  const hosts = Array.from({ length: 45 }, (_, i) => ({ id: i + 1, hostname: `s${i}.example.com`, enabled: i % 2 === 0 }));
  assert.equal(pageCount(hosts.length), 3);
  assert.equal(pageOf(hosts, 3).length, 5);
  const three = filterServices(hosts, { search: 's1' }, []).filter((h) => h.id <= 12);
  assert.equal(clampPage(3, three.length), 1);
  assert.equal(filterServices(hosts, { state: 'disabled' }, []).length, 22);
  assert.equal(filterServices([{ hostname: 'x', pool_id: 2 }], { search: 'WEB' }, [{ id: 2, name: 'web-pool' }]).length, 1);
});
