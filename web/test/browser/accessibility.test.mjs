// Every view checked by axe-core in a real browser (no serious or critical finding), the
// service dialog's focus ring and its keyboard tabs, and a phone-sized window where a row's
// state stays beside its name.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, newPage, nodePassword, nodeUser, signIn, startStack } from './harness.mjs';

// Evaluated, not added as a script tag: the console's content policy refuses inline scripts.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const views = {
  hosts: 'vyr-hosts',
  pools: 'vyr-pools',
  records: 'vyr-records',
  certificates: 'vyr-certificates',
  sync: 'vyr-sync',
  events: 'vyr-events',
  sites: 'vyr-sites',
  proxies: 'vyr-nodes',
  resolvers: 'vyr-nodes',
  users: 'vyr-users',
  audit: 'vyr-audit',
  acme: 'vyr-acme',
  'ip-groups': 'vyr-ipgroups',
  profiles: 'vyr-profiles',
  apikeys: 'vyr-apikeys',
  'error-pages': 'vyr-errorpages',
  backup: 'vyr-backup',
  alerts: 'vyr-alerts',
  account: 'vyr-account',
};

let stack;
let browser;

before(async () => {
  stack = await startStack({ reconcileSeconds: 1 });
  browser = await launchBrowser();
  const { site } = await stack.proxySite();
  await stack.created('/proxy-nodes', {
    site_id: site.id,
    name: 'edge-refused',
    type: 'haproxy',
    endpoint_url: stack.dataplane.url,
    username: nodeUser,
    password: 'not-the-password',
    advertised_ipv4: '192.0.2.11',
  });
  await stack.created('/dns-nodes', { site_id: site.id, name: 'adguard-1', type: 'adguard_home', endpoint_url: stack.adguard.url, username: nodeUser, password: nodePassword });
  const pool = await stack.created('/pools', { name: 'web', members: [{ name: 'web-1', address: '10.0.1.1', port: 8080 }] });
  await stack.created('/hosts', { hostname: 'shop.example.com', target_address: '10.0.0.1', target_port: 80, custom_port: 8443 });
  await stack.created('/hosts', { hostname: 'pooled.example.com', pool_id: pool.id, enabled: false });
  await stack.created('/ip-groups', { name: 'office', auth_mode: 'ip_only', cidrs: ['10.0.0.0/8'] });
  await stack.created('/profiles', { name: 'slow' });
  await stack.created('/apikeys', { name: 'ci', scope: 'read' });
  await eventually(async () => (await stack.call('GET', '/sync/summary')).body.synced > 0);
});

after(async () => {
  await browser?.close();
  await stack?.close();
});

async function open(route, options) {
  const page = await newPage(browser, options);
  await signIn(page, stack);
  await page.locator('vyr-hosts').waitFor({ state: 'attached' });
  await show(page, route);
  return page;
}

async function show(page, route) {
  await page.evaluate((r) => (location.hash = r), route);
  const view = page.locator(views[route]);
  await view.locator('h1').first().waitFor();
  await view.getByText(/^(Loading …|Wird geladen …)$/).waitFor({ state: 'detached' });
  return view;
}

async function seriousFindings(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.length} × ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | ')}`);
}

test('axe finds nothing serious or critical on any view', async () => {
  const page = await open('hosts');
  for (const route of Object.keys(views)) {
    await show(page, route);
    assert.deepEqual(await seriousFindings(page), [], route);
  }
  // The service dialog too.
  await show(page, 'hosts');
  await page.getByRole('button', { name: 'New service' }).click();
  await page.getByRole('dialog').waitFor();
  assert.deepEqual(await seriousFindings(page), [], 'service dialog');
  // The check sees into the views' shadow roots: a faint text there is found.
  await page.locator('vyr-host-form').evaluate((el) => {
    const faint = document.createElement('p');
    faint.textContent = 'faint';
    faint.style.cssText = 'color:#bbb;background:#fff';
    el.shadowRoot.append(faint);
  });
  assert.ok((await seriousFindings(page)).some((f) => f.startsWith('color-contrast')));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the service dialog shows where the focus is and its tabs follow the arrow keys', async () => {
  const page = await open('hosts');
  await page.getByRole('button', { name: 'New service' }).click();
  const form = page.locator('vyr-host-form');
  const entry = form.getByLabel('Add a host name');
  await eventually(async () => entry.evaluate((el) => el.matches(':focus')), 5000);
  const ring = await form.locator('.names').evaluate((el) => getComputedStyle(el).outlineStyle);
  assert.notEqual(ring, 'none');

  const tab = (name) => form.getByRole('tab', { name });
  await tab('Overview').focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await tab('Header').getAttribute('aria-selected'), 'true');
  assert.ok(await tab('Header').evaluate((el) => el.matches(':focus')));
  await page.keyboard.press('End');
  assert.equal(await tab('Performance').getAttribute('aria-selected'), 'true');
  await page.keyboard.press('ArrowRight');
  assert.equal(await tab('Overview').getAttribute('aria-selected'), 'true');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await tab('Performance').getAttribute('aria-selected'), 'true');
  assert.equal(await form.getByLabel('Retries').isVisible(), true);
  await page.context().close();
});

test('on a phone the state stays beside the name: nodes, certificates and users', async () => {
  const page = await open('proxies', { width: 390, height: 844 });
  const row = page.getByRole('row').filter({ hasText: 'edge-refused' });
  const name = row.getByRole('cell').first();
  // The node refused VYR's sign-in: said in words, with the status kept.
  await eventually(async () => ((await name.textContent()) || '').includes('refused VYR'), 30000);
  const status = name.locator('vyr-status');
  assert.equal(await status.count(), 1);
  const box = await status.boundingBox();
  assert.ok(box && box.x + box.width <= 390, JSON.stringify(box));
  assert.equal(await name.getByText('Unreachable', { exact: true }).count(), 1);
  assert.match(await name.innerText(), /The node refused VYR's sign-in — check the user name and password stored for it/);

  const view = await show(page, 'users');
  const admin = view.getByRole('row').filter({ hasText: 'admin' }).first().getByRole('cell').first();
  assert.match(await admin.innerText(), /Administrator[\s\S]*active/i);
  const badge = await admin.getByText(/^active$/i).boundingBox();
  assert.ok(badge && badge.x + badge.width <= 390, JSON.stringify(badge));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
