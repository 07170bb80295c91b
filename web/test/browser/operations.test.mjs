// The topology, pool and DNS-record views in a real browser against vyr and the fakes, and
// what a manager and a viewer are offered there.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, nodePassword, nodeUser, startStack } from './harness.mjs';
import { go, openConsole, rowOf } from './operations-support.mjs';

let stack;
let browser;

before(async () => {
  stack = await startStack({ reconcileSeconds: 1 });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.close();
});

const list = async (route) => (await stack.call('GET', route)).body;

// Waits for `check`; when it never holds, shows the view, the answers the page met, the nodes
// vyr stored and the end of its log.
async function settled(page, what, check) {
  try {
    await eventually(check);
  } catch (err) {
    const view = await page.locator('main').innerText().catch(() => '');
    const nodes = JSON.stringify([...(await list('/proxy-nodes')), ...(await list('/dns-nodes'))].map((n) => [n.name, n.status, n.last_error]));
    const log = stack.vyr.output.split('\n').slice(-80).join('\n');
    throw new Error(`${what}: ${err.message}\nview: ${view}\ncalls: ${JSON.stringify(page.calls.slice(-20))}\nquestions: ${JSON.stringify(page.questions)}\nerrors: ${JSON.stringify(page.errors)}\nnodes: ${nodes}\nvyr: ${log}`);
  }
}
const named = async (route, name) => (await list(route)).find((r) => r.name === name);

test('topology: a site, a proxy node and a DNS node made, tested, maintained, cleaned up and deleted', async () => {
  const page = await openConsole(browser, stack);
  let view = await go(page, 'proxies');
  // Without a site no node can be made.
  assert.ok(await view.getByText('A node always belongs to a site — create a site first.').isVisible());
  assert.equal(await view.getByRole('button', { name: 'New node' }).isDisabled(), true);

  view = await go(page, 'sites');
  await view.getByRole('button', { name: 'New site' }).click();
  let form = page.locator('vyr-site-form');
  await form.getByLabel('Name').fill('  Hamburg  ');
  await form.getByLabel('Description').fill('Second data centre');
  await form.getByLabel('Failover mode').selectOption({ label: 'Active/passive' });
  await form.getByLabel('Threshold (seconds)').fill('60');
  await form.getByRole('button', { name: 'Save' }).click();
  await rowOf(page, 'Hamburg').waitFor();
  assert.ok((await rowOf(page, 'Hamburg').textContent()).includes('Second data centre'));
  const site = await named('/sites', 'Hamburg');
  assert.deepEqual([site.failover_mode, site.failover_threshold_seconds, site.grace_period_seconds, site.emergency_site_id], ['active_passive', 60, 300, null]);

  view = await go(page, 'proxies');
  await view.getByRole('button', { name: 'New node' }).click();
  form = page.locator('vyr-node-form');
  await form.getByLabel('Name').fill('edge-hh');
  await form.getByLabel('Site').selectOption({ label: 'Hamburg' });
  assert.equal(await form.getByLabel('Management address').getAttribute('placeholder'), 'https://10.0.0.5:5555');
  await form.getByLabel('Management address').fill(stack.dataplane.url);
  await form.getByLabel('Advertised IPv4', { exact: true }).fill('192.0.2.20');
  await form.getByLabel('Public IPv4').fill('203.0.113.20');
  await form.getByLabel('User').fill(nodeUser);
  await form.getByLabel('Password', { exact: true }).fill(nodePassword);
  await form.getByRole('button', { name: 'Save' }).click();
  const edge = rowOf(page, 'edge-hh');
  await edge.waitFor();
  assert.match(await edge.textContent(), /Hamburg.*192\.0\.2\.20.*203\.0\.113\.20.*HAProxy/s);

  await edge.getByRole('button', { name: 'Test connection' }).click();
  await page.getByRole('status').filter({ hasText: 'edge-hh: connection works' }).waitFor();
  await edge.getByText('Healthy').waitFor();

  await edge.getByRole('button', { name: 'Start maintenance' }).click();
  await edge.getByText('Maintenance', { exact: true }).waitFor();
  assert.equal((await named('/proxy-nodes', 'edge-hh')).maintenance_mode, true);
  await edge.getByRole('button', { name: 'End maintenance' }).click();
  await eventually(async () => (await edge.getByText('Maintenance', { exact: true }).count()) === 0);
  assert.equal((await named('/proxy-nodes', 'edge-hh')).maintenance_mode, false);

  // An edit without a password keeps the stored one: the node still answers the test.
  await edge.getByRole('button', { name: 'Edit' }).click();
  form = page.locator('vyr-node-form');
  assert.equal(await form.getByLabel('Password', { exact: false }).inputValue(), '');
  await form.getByLabel('Public IPv4').fill('203.0.113.21');
  await form.getByRole('button', { name: 'Save' }).click();
  await edge.getByText('203.0.113.21').waitFor();
  await edge.getByRole('button', { name: 'Test connection' }).click();
  await page.getByRole('status').filter({ hasText: 'edge-hh: connection works' }).waitFor();

  await edge.getByRole('button', { name: 'Clean up' }).click();
  await eventually(() => page.questions.includes('Remove everything VYR put on “edge-hh”?'));
  await edge.getByRole('button', { name: 'Delete' }).click();
  await settled(page, 'the deleted proxy node gone from the view', async () => (await edge.count()) === 0);
  assert.equal(await named('/proxy-nodes', 'edge-hh'), undefined);

  view = await go(page, 'resolvers');
  await page.getByRole('heading', { name: 'DNS nodes' }).waitFor();
  view = page.locator('vyr-nodes');
  await view.getByRole('button', { name: 'New node' }).click();
  form = page.locator('vyr-node-form');
  assert.deepEqual(await form.getByLabel('Type').locator('option').allTextContents(), ['MikroTik RouterOS', 'AdGuard Home']);
  assert.equal(await form.getByLabel('Public IPv4').count(), 0);
  await form.getByLabel('Name').fill('adguard-hh');
  await form.getByLabel('Site').selectOption({ label: 'Hamburg' });
  await form.getByLabel('Type').selectOption({ label: 'AdGuard Home' });
  await form.getByLabel('Management address').fill(stack.adguard.url);
  await form.getByLabel('User').fill(nodeUser);
  await form.getByLabel('Password', { exact: true }).fill(nodePassword);
  // The reconciler runs every second: until the node answers its probe, no cycle can have
  // stored a TTL, however late the view draws the row.
  const faults = `${stack.adguard.url}/_fake/faults`;
  const refusal = { method: 'GET', path: '/control/status', status: 500, body: 'not yet' };
  assert.equal((await fetch(faults, { method: 'POST', body: JSON.stringify(refusal) })).status, 204);
  await form.getByRole('button', { name: 'Save' }).click();
  const resolver = rowOf(page, 'adguard-hh');
  await resolver.waitFor();
  // Never probed: no TTL to show.
  assert.match(await resolver.textContent(), /Hamburg.*—.*AdGuard Home/s);
  assert.equal((await fetch(faults, { method: 'DELETE' })).status, 204);
  await resolver.getByRole('button', { name: 'Test connection' }).click();
  await resolver.getByText('Healthy').waitFor();
  assert.match(await resolver.textContent(), /10 s \(server-wide\).*AdGuard Home v0\.107/s);
  assert.equal(await resolver.getByRole('button', { name: /maintenance/ }).count(), 0);
  await resolver.getByRole('button', { name: 'Clean up' }).click();
  await eventually(() => page.questions.includes('Remove everything VYR put on “adguard-hh”?'));
  await resolver.getByRole('button', { name: 'Delete' }).click();
  await settled(page, 'the deleted DNS node gone from the view', async () => (await resolver.count()) === 0);

  await go(page, 'sites');
  await rowOf(page, 'Hamburg').getByRole('button', { name: 'Delete' }).click();
  await eventually(async () => (await rowOf(page, 'Hamburg').count()) === 0);
  assert.deepEqual(page.questions, [
    'Remove everything VYR put on “edge-hh”?',
    'Delete the node “edge-hh”?',
    'Remove everything VYR put on “adguard-hh”?',
    'Delete the node “adguard-hh”?',
    'Delete the site “Hamburg”?',
  ]);
  assert.equal(await named('/sites', 'Hamburg'), undefined);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a pool with servers made and edited in the form, then deleted', async () => {
  const page = await openConsole(browser, stack);
  const view = await go(page, 'pools');
  await view.getByRole('button', { name: 'New pool' }).click();
  const form = page.locator('vyr-pool-form');
  // A new pool starts with one server row on port 8080, weight 100.
  const first = form.locator('[data-member="0"]');
  assert.equal(await first.getByLabel('Port').inputValue(), '8080');
  assert.equal(await first.getByLabel('Weight').inputValue(), '100');
  await form.locator('input[name="name"]').fill(' shop-pool ');
  await form.locator('input[name="description"]').fill('Shop backends');
  await form.getByLabel('Balancing').selectOption({ label: 'Fewest connections' });
  await form.getByLabel('Health check').check();
  await form.getByLabel('Check path').fill('/health');
  await first.getByLabel('Name').fill('web-1');
  await first.getByLabel('Address').fill(' 10.0.1.1 ');
  await form.getByRole('button', { name: 'Add server' }).click();
  const second = form.locator('[data-member="1"]');
  await second.getByLabel('Name').fill('web-2');
  await second.getByLabel('Address').fill('10.0.1.2');
  await second.getByLabel('Port').fill('9090');
  await second.getByLabel('Backup').check();
  await form.getByLabel('Retries').fill('3');
  await form.getByRole('button', { name: 'Save' }).click();
  const row = rowOf(page, 'shop-pool');
  await row.waitFor();
  assert.match(await row.textContent(), /Shop backends.*Fewest connections.*2 servers.*web-1 \(10\.0\.1\.1:8080\).*\/health.*0 services/s);
  let pool = await named('/pools', 'shop-pool');
  assert.deepEqual(
    pool.members.map((m) => [m.name, m.address, m.port, m.weight, m.backup]),
    [['web-1', '10.0.1.1', 8080, 100, false], ['web-2', '10.0.1.2', 9090, 100, true]],
  );
  assert.deepEqual([pool.balance, pool.health_check, pool.health_check_uri, pool.retries], ['leastconn', true, '/health', 3]);

  await row.getByRole('button', { name: 'Edit' }).click();
  assert.equal(await form.locator('[data-member="1"]').getByLabel('Port').inputValue(), '9090');
  await form.locator('[data-member="0"]').getByRole('button', { name: 'Remove' }).click();
  await form.getByRole('button', { name: 'Add server' }).click();
  await form.locator('[data-member="1"]').getByLabel('Name').fill('web-3');
  await form.locator('[data-member="1"]').getByLabel('Address').fill('10.0.1.3');
  await form.locator('[data-member="1"]').getByLabel('Weight').fill('50');
  await form.locator('[data-member="0"]').getByLabel('Backup').uncheck();
  await form.getByLabel('Balancing').selectOption({ label: 'By client address' });
  await form.getByRole('button', { name: 'Save' }).click();
  await row.getByText('By client address').waitFor();
  pool = await named('/pools', 'shop-pool');
  assert.deepEqual(
    pool.members.map((m) => [m.name, m.address, m.port, m.weight, m.backup]),
    [['web-2', '10.0.1.2', 9090, 100, false], ['web-3', '10.0.1.3', 8080, 50, false]],
  );
  assert.equal(pool.retries, 3);

  await row.getByRole('button', { name: 'Delete' }).click();
  await eventually(async () => (await row.count()) === 0);
  assert.deepEqual(page.questions, ['Delete the pool “shop-pool”?']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('DNS records: VYR’s own and foreign records, and a DNS node that does not answer as an error line', async () => {
  const { site } = await stack.proxySite();
  await stack.created('/dns-nodes', { site_id: site.id, name: 'adguard-1', type: 'adguard_home', endpoint_url: stack.adguard.url, username: nodeUser, password: nodePassword });
  await stack.created('/dns-nodes', { site_id: site.id, name: 'dns-down', type: 'adguard_home', endpoint_url: 'http://127.0.0.1:1', username: nodeUser, password: nodePassword });
  const state = await (await fetch(`${stack.adguard.url}/_fake/state`)).json();
  state.rewrites.push({ domain: 'printer.lan', answer: '192.168.1.40' });
  assert.equal((await fetch(`${stack.adguard.url}/_fake/state`, { method: 'PUT', body: JSON.stringify(state) })).status, 200);
  await stack.created('/hosts', { hostname: 'shop.example.com', target_address: '10.0.0.1', target_port: 80 });
  await eventually(async () => (await list('/sync')).some((o) => o.node_name === 'adguard-1' && o.state === 'SYNCED'));

  const page = await openConsole(browser, stack);
  const view = await go(page, 'records');
  await view.getByRole('alert').filter({ hasText: /^dns-down does not respond: http:\/\/127\.0\.0\.1:1 is unreachable: / }).waitFor();
  const own = rowOf(page, 'shop.example.com');
  assert.match(await own.textContent(), /shop\.example\.com\s*VYR\s*A\s*192\.0\.2\.10\s*10 s \(server-wide\)\s*adguard-1\s*Berlin/);
  assert.equal(await rowOf(page, 'printer.lan').count(), 0);
  await view.getByLabel('Only records managed by VYR').uncheck();
  assert.match(await rowOf(page, 'printer.lan').textContent(), /printer\.lan\s*A\s*192\.168\.1\.40/);
  assert.equal(await rowOf(page, 'printer.lan').getByText('VYR', { exact: true }).count(), 0);
  // The name filter narrows the list, in any case; the pager counts what is left.
  const filter = view.getByRole('searchbox', { name: 'Filter by name' });
  await filter.fill('PRINTER');
  await eventually(async () => (await rowOf(page, 'shop.example.com').count()) === 0);
  assert.equal(await rowOf(page, 'printer.lan').count(), 1);
  await view.getByText('One record', { exact: true }).waitFor();
  await filter.fill('nothing-like-it');
  await view.getByText('No record matches the filter.').waitFor();
  await filter.fill('');
  await rowOf(page, 'shop.example.com').waitFor();

  const before = page.calls.filter((c) => c === 'GET /dns-records').length;
  await view.getByRole('button', { name: 'Reload' }).click();
  await eventually(() => page.calls.filter((c) => c === 'GET /dns-records').length === before + 1);

  // The failed test of the silent node is shown with its name after the list was reloaded.
  const nodes = await go(page, 'resolvers');
  await rowOf(page, 'dns-down').getByRole('button', { name: 'Test connection' }).click();
  await nodes.getByRole('alert').filter({ hasText: /^dns-down: Connection test failed: http:\/\/127\.0\.0\.1:1 is unreachable/ }).waitFor();
  await rowOf(page, 'dns-down').getByText('Unreachable', { exact: true }).waitFor();
  // The reason is in the row, not only in the badge's tooltip.
  await rowOf(page, 'dns-down').getByText(/127\.0\.0\.1:1 is unreachable/).waitFor();
  // Another kind on the same element: the DNS nodes go, the proxy nodes come.
  await nodes.evaluate((el) => (el.kind = 'proxy'));
  await nodes.getByRole('heading', { name: 'Proxy nodes' }).waitFor();
  await rowOf(page, 'edge-1').waitFor();
  assert.equal(await rowOf(page, 'dns-down').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a manager sees no changes in sites and nodes and no connection test; a viewer changes no pool', async () => {
  await stack.created('/users', { username: 'marta', email: 'marta@example.test', password: 'marta-password-1', roles: ['manager'] });
  await stack.created('/users', { username: 'vera', email: 'vera@example.test', password: 'vera-password-1', roles: ['viewer'] });
  if (!(await named('/pools', 'view-pool'))) {
    await stack.created('/pools', { name: 'view-pool', members: [{ name: 'a', address: '10.0.9.1', port: 80 }] });
  }
  const admin = await openConsole(browser, stack);
  await go(admin, 'proxies');
  const adminRow = rowOf(admin, 'edge-1');
  for (const name of ['Test connection', 'Start maintenance', 'Clean up', 'Edit', 'Delete']) {
    assert.equal(await adminRow.getByRole('button', { name }).count(), 1, name);
  }
  await admin.context().close();

  const page = await openConsole(browser, stack, { username: 'marta', password: 'marta-password-1' });
  let view = await go(page, 'sites');
  await rowOf(page, 'Berlin').waitFor();
  assert.equal(await view.getByRole('button').count(), 0);
  view = await go(page, 'proxies');
  await rowOf(page, 'edge-1').waitFor();
  assert.equal(await view.getByRole('button').count(), 0);
  view = await go(page, 'resolvers');
  await rowOf(page, 'adguard-1').waitFor();
  assert.equal(await view.getByRole('button').count(), 0);
  // Pools are the manager's to change.
  view = await go(page, 'pools');
  assert.equal(await view.getByRole('button', { name: 'New pool' }).count(), 1);
  assert.equal(await rowOf(page, 'view-pool').getByRole('button', { name: 'Edit' }).count(), 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();

  const viewer = await openConsole(browser, stack, { username: 'vera', password: 'vera-password-1' });
  view = await go(viewer, 'pools');
  await rowOf(viewer, 'view-pool').waitFor();
  assert.equal(await view.getByRole('button').count(), 0);
  await viewer.context().close();
});

test('a site in failover shows since when, and the administrator switches it back without being asked', async () => {
  const munich = await stack.created('/sites', { name: 'Munich', failover_threshold_seconds: 5 });
  // A DNS node that answers: without it the outage would count as VYR's own uplink.
  await stack.created('/dns-nodes', { site_id: munich.id, name: 'adguard-m', type: 'adguard_home', endpoint_url: stack.adguard.url, username: nodeUser, password: nodePassword });
  await stack.created('/proxy-nodes', { site_id: munich.id, name: 'edge-m', type: 'haproxy', endpoint_url: stack.dataplane.url, username: nodeUser, password: nodePassword, advertised_ipv4: '192.0.2.30' });
  const fault = { method: 'GET', path: '/v3/info', status: 500, body: 'down for the test' };
  assert.equal((await fetch(`${stack.dataplane.url}/_fake/faults`, { method: 'POST', body: JSON.stringify(fault) })).status, 204);
  try {
    await eventually(async () => (await named('/sites', 'Munich')).failover_active, 90000);
  } finally {
    await fetch(`${stack.dataplane.url}/_fake/faults`, { method: 'DELETE' });
  }
  await eventually(async () => (await named('/proxy-nodes', 'edge-m')).status === 'HEALTHY');
  const since = new Intl.DateTimeFormat('en-GB', { dateStyle: 'short', timeStyle: 'short' }).format(new Date((await named('/sites', 'Munich')).failover_since));

  const page = await openConsole(browser, stack);
  await go(page, 'sites');
  const row = rowOf(page, 'Munich');
  assert.ok((await row.textContent()).includes(`Failover active since ${since}`));
  await row.getByRole('button', { name: 'Switch back' }).click();
  await eventually(async () => (await row.getByRole('button', { name: 'Switch back' }).count()) === 0);
  assert.ok(!(await row.textContent()).includes('Failover active since'));
  assert.equal((await named('/sites', 'Munich')).failover_active, false);
  assert.deepEqual(page.questions, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a proxy node changed through the API while its form is open is not reverted: the save is refused and the stored node offered, while the status the reconciler saves refuses nothing', async () => {
  const site = await stack.created('/sites', { name: 'Leipzig' });
  const node = { site_id: site.id, name: 'edge-race', type: 'haproxy', endpoint_url: stack.dataplane.url, username: nodeUser, password: nodePassword, advertised_ipv4: '192.0.2.40' };
  const made = await stack.created('/proxy-nodes', node);
  const page = await openConsole(browser, stack);
  await go(page, 'proxies');
  await rowOf(page, 'edge-race').getByRole('button', { name: 'Edit' }).click();
  let form = page.locator('vyr-node-form');
  // The reconciler saves the node's status meanwhile (every second here): no operator's edit.
  await eventually(async () => (await named('/proxy-nodes', 'edge-race')).updated_at !== made.updated_at);
  await form.getByLabel('Public IPv4').fill('203.0.113.41');
  await form.getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await page.locator('vyr-node-form').count()) === 0);
  const saved = await named('/proxy-nodes', 'edge-race');
  assert.equal(saved.public_ipv4, '203.0.113.41');
  assert.notEqual(saved.version, made.version);

  // Another operator changes the advertised address while the form is open again.
  await rowOf(page, 'edge-race').getByText('203.0.113.41').waitFor();
  await rowOf(page, 'edge-race').getByRole('button', { name: 'Edit' }).click();
  form = page.locator('vyr-node-form');
  const other = await stack.call('PUT', `/proxy-nodes/${made.id}`, { ...node, password: '', public_ipv4: '203.0.113.41', advertised_ipv4: '192.0.2.99' });
  assert.equal(other.status, 200, JSON.stringify(other.body));
  await form.getByLabel('Public IPv4').fill('203.0.113.42');
  const refused = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/proxy-nodes/${made.id}`));
  await form.getByRole('button', { name: 'Save' }).click();
  assert.equal((await refused).status(), 409);
  await form.getByText('This record was changed by someone else meanwhile').waitFor();
  assert.deepEqual(await named('/proxy-nodes', 'edge-race').then((n) => [n.advertised_ipv4, n.public_ipv4]), ['192.0.2.99', '203.0.113.41']);

  // The reload brings the other operator's address into the form; the save then goes through.
  await form.getByRole('button', { name: 'Reload' }).click();
  await eventually(async () => (await form.getByLabel('Advertised IPv4', { exact: true }).inputValue()) === '192.0.2.99');
  await form.getByLabel('Public IPv4').fill('203.0.113.42');
  await form.getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await page.locator('vyr-node-form').count()) === 0);
  assert.deepEqual(await named('/proxy-nodes', 'edge-race').then((n) => [n.advertised_ipv4, n.public_ipv4]), ['192.0.2.99', '203.0.113.42']);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
