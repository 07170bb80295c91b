// The services view with 1,000 services renders one page of 20; the time to that first page
// is reported (a figure for people, not a pass mark). With a proxy node the sync view draws a
// whole page of their objects.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, newPage, nodePassword, nodeUser, signIn, startStack } from './harness.mjs';

let stack;
let browser;

before(async () => {
  stack = await startStack({ reconcileSeconds: 0 });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stack?.close();
});

test('1,000 services: one page of 20 rows', async (t) => {
  await stack.created('/sites', { name: 'Berlin' });
  const total = 1000;
  const names = Array.from({ length: total }, (_, i) => `svc-${String(i).padStart(4, '0')}.example.org`);
  for (let i = 0; i < names.length; i += 8) {
    await Promise.all(names.slice(i, i + 8).map((hostname) => stack.created('/hosts', { hostname, target_address: '10.0.4.1', target_port: 80 })));
  }
  const page = await newPage(browser);
  await signIn(page, stack);
  await page.getByText('Page 1 of 50').waitFor({ timeout: 60000 });

  const started = Date.now();
  await page.reload();
  await page.getByRole('link', { name: 'svc-0000.example.org', exact: true }).waitFor({ timeout: 60000 });
  const firstPageMs = Date.now() - started;
  t.diagnostic(`first page with ${total} services: ${firstPageMs} ms`);
  assert.equal(await page.getByRole('row').count(), 1 + 20);
  assert.ok(await page.getByText('Page 1 of 50').isVisible());
  await page.context().close();
});

// Every service's objects wait on the node (the reconciler is off): the first rows may be drawn
// before the rest of the page, and the counters follow with the summary.
test('1,000 services on a proxy node: the sync view draws a whole page of 50 with the counters and the pager', async () => {
  const [site] = (await stack.call('GET', '/sites')).body;
  await stack.created('/proxy-nodes', {
    site_id: site.id,
    name: 'edge-1',
    type: 'haproxy',
    endpoint_url: stack.dataplane.url,
    username: nodeUser,
    password: nodePassword,
    advertised_ipv4: '192.0.2.10',
    public_ipv4: '203.0.113.10',
  });
  let pending = -1;
  await eventually(async () => {
    const now = (await stack.call('GET', '/sync/summary')).body.pending;
    const same = now > 1000 && now === pending;
    pending = now;
    return same;
  });
  const page = await newPage(browser, { width: 1440, height: 900 });
  await signIn(page, stack);
  await page.locator('vyr-hosts').waitFor({ state: 'attached' });
  await page.evaluate(() => (location.hash = 'sync'));
  const view = page.locator('vyr-sync');
  await view.locator('.counter[data-state="PENDING"] strong').filter({ hasText: String(pending) }).waitFor({ timeout: 60000 });
  await eventually(async () => (await view.getByRole('row').count()) === 1 + 50);
  const rows = await view.locator('tbody tr').allInnerTexts();
  assert.equal(new Set(rows).size, 50);
  assert.ok(rows.every((r) => /edge-1\s+Berlin\s+Pending/.test(r)), rows[0]);
  assert.ok(await view.getByText(`${pending} objects`).isVisible());
  assert.ok(await view.getByText(`Page 1 of ${Math.ceil(pending / 50)}`).isVisible());
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
