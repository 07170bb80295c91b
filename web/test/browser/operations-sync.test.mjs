// The synchronisation view in a real browser: a record the fake DNS node refuses to write
// (FAILED, retried), a record with foreign values (CONFLICT, taken over), the counters, and
// the 10 s reload that stops when the view is left. The reconciler runs only once, at the
// restart, so every state the journey sees stays until the journey changes it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, nodePassword, nodeUser, startStack } from './harness.mjs';
import { countOf, go, openConsole, rowOf, settled } from './operations-support.mjs';

let stack;
let browser;

const objects = async () => (await stack.call('GET', '/sync')).body;
const recordOf = async (key) => (await objects()).find((o) => o.kind === 'record' && o.key === key);

before(async () => {
  stack = await startStack({ reconcileSeconds: 3600 });
  browser = await launchBrowser();
  const { site } = await stack.proxySite();
  await stack.created('/dns-nodes', { site_id: site.id, name: 'adguard-1', type: 'adguard_home', endpoint_url: stack.adguard.url, username: nodeUser, password: nodePassword });
  const state = await (await fetch(`${stack.adguard.url}/_fake/state`)).json();
  state.rewrites.push({ domain: 'taken.example.com', answer: '198.51.100.99' });
  assert.equal((await fetch(`${stack.adguard.url}/_fake/state`, { method: 'PUT', body: JSON.stringify(state) })).status, 200);
  const fault = { method: 'POST', path: '/control/rewrite/add', status: 500, body: 'rewrite storage is read-only' };
  assert.equal((await fetch(`${stack.adguard.url}/_fake/faults`, { method: 'POST', body: JSON.stringify(fault) })).status, 204);
  await stack.created('/hosts', { hostname: 'taken.example.com', target_address: '10.0.0.1', target_port: 80 });
  await stack.created('/hosts', { hostname: 'refused.example.com', target_address: '10.0.0.2', target_port: 80 });
  await stack.restart();
  await eventually(async () => (await recordOf('refused.example.com/A'))?.state === 'FAILED' && (await recordOf('taken.example.com/A'))?.state === 'CONFLICT');
});

after(async () => {
  await browser?.close();
  await stack?.close();
});

test('a failed record is retried and a conflicting one taken over', async () => {
  const page = await openConsole(browser, stack);
  const view = await go(page, 'sync');
  const counter = async (state) => (await view.locator(`.counter[data-state="${state}"]`).innerText()).replace(/\s+/g, ' ').trim();
  // The rows may show before the summary: the counters follow with it.
  await view.locator('.counter[data-state="SYNCED"] strong').filter({ hasText: /\d/ }).waitFor();
  assert.equal(await counter('CONFLICT'), '1 Conflict');
  assert.equal(await counter('FAILED'), '1 Failed');
  assert.equal(await counter('PENDING'), '0 Pending');
  assert.ok(await view.getByText('One conflict waits for your decision').isVisible());

  const refused = rowOf(page, 'refused.example.com/A');
  const taken = rowOf(page, 'taken.example.com/A');
  assert.match(await refused.textContent(), /DNS record\s*refused\.example\.com\/A\s*adguard-1\s*Berlin\s*Failed/);
  assert.ok((await refused.locator('.error-text').textContent()).includes('rewrite storage is read-only'));
  assert.equal(
    await taken.locator('.error-text').textContent(),
    'Foreign records exist for taken.example.com (A): 198.51.100.99. VYR writes only after the takeover is approved.',
  );
  // Synced objects are hidden until the switch is turned off; the server sends only the rows
  // shown, one page at a time without the payloads it does not show, and never the whole list.
  assert.equal(await rowOf(page, 'Synced').count(), 0);
  assert.ok(page.calls.includes('GET /sync?unsynced=1&offset=0&limit=50&payload=0'), page.calls.join(' '));
  await view.getByLabel('Hide synced objects').uncheck();
  await rowOf(page, 'Synced').first().waitFor();
  assert.ok(page.calls.includes('GET /sync?offset=0&limit=50&payload=0'), page.calls.join(' '));
  await view.getByLabel('Hide synced objects').check();
  await eventually(async () => (await rowOf(page, 'Synced').count()) === 0);
  assert.equal(countOf(page, 'GET /sync'), 0);

  assert.equal(await taken.getByRole('button', { name: 'Retry' }).count(), 0);
  assert.equal(await refused.getByRole('button', { name: 'Take over' }).count(), 0);
  await refused.getByRole('button', { name: 'Retry' }).click();
  await refused.getByText('Pending').waitFor();
  assert.equal(await refused.getByRole('button').count(), 0);
  const retried = await recordOf('refused.example.com/A');
  assert.deepEqual([retried.state, retried.last_error], ['PENDING', '']);
  assert.deepEqual(page.questions, []);

  await taken.getByRole('button', { name: 'Take over' }).click();
  await taken.getByText('Pending').waitFor();
  assert.deepEqual(page.questions, ['Take over “taken.example.com/A” on adguard-1? VYR then overwrites the foreign records.']);
  const adopted = await recordOf('taken.example.com/A');
  assert.deepEqual([adopted.state, adopted.adopted], ['PENDING', true]);
  assert.equal(await counter('PENDING'), '2 Pending');
  assert.equal(await view.getByText('One conflict waits for your decision').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the first rows do not wait for the summary: the counters follow with it', async () => {
  const page = await openConsole(browser, stack);
  let release;
  const held = new Promise((r) => (release = r));
  await page.route('**/api/v1/sync/summary', async (route) => {
    await held;
    await route.continue();
  });
  await page.evaluate(() => (location.hash = 'sync'));
  const view = page.locator('vyr-sync');
  await rowOf(page, 'refused.example.com/A').waitFor();
  const counters = async () => (await view.locator('.counter strong').allInnerTexts()).map((s) => s.trim());
  assert.deepEqual(await counters(), ['', '', '', '', '']);
  release();
  await view.locator('.counter[data-state="SYNCED"] strong').filter({ hasText: /\d/ }).waitFor();
  const summary = (await stack.call('GET', '/sync/summary')).body;
  assert.deepEqual(await counters(), [summary.conflicts, summary.pending, summary.errors, summary.drift, summary.synced].map(String));
  await page.unroute('**/api/v1/sync/summary');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the view is loaded again every 10 s while it is shown, not while the tab is hidden, and no more once it is left', async () => {
  const page = await openConsole(browser, stack, { clock: true });
  await go(page, 'sync');
  const summaries = () => countOf(page, 'GET /sync/summary');
  const pages = () => countOf(page, 'GET /sync?unsynced=1&offset=0&limit=50&payload=0');
  for (let i = 0; i < 2; i++) {
    await settled(page);
    const seen = summaries();
    assert.equal(pages(), seen);
    await page.clock.fastForward(9900);
    await settled(page);
    assert.equal(summaries(), seen);
    await page.clock.fastForward(100);
    await eventually(() => summaries() === seen + 1 && pages() === seen + 1);
  }
  // A hidden tab asks nothing; shown again, it loads at once.
  await settled(page);
  const shown = summaries();
  const setHidden = (hidden) =>
    page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
  await setHidden(true);
  await page.clock.fastForward(45000);
  await settled(page);
  assert.equal(summaries(), shown);
  await setHidden(false);
  await eventually(() => summaries() === shown + 1);

  await go(page, 'pools');
  await settled(page);
  const left = summaries();
  await page.clock.fastForward(60000);
  await settled(page);
  assert.equal(summaries(), left);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
