// The services view in a real browser against vyr and the fake Data Plane API.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, newPage, signIn, startStack } from './harness.mjs';

let stack;
let browser;
let berlin;

before(async () => {
  stack = await startStack({ reconcileSeconds: 1 });
  browser = await launchBrowser();
  berlin = await stack.proxySite();
});

after(async () => {
  await browser?.close();
  await stack?.close();
});

const hosts = async () => (await stack.call('GET', '/hosts')).body;
const hostNamed = async (hostname) => (await hosts()).find((h) => h.hostname === hostname);

async function openConsole(options) {
  const page = await newPage(browser, options);
  page.questions = [];
  page.on('dialog', (dialog) => {
    page.questions.push(dialog.message());
    dialog.accept();
  });
  await signIn(page, stack);
  await page.getByRole('heading', { name: 'Services' }).waitFor();
  return page;
}

const row = (page, hostname) => page.getByRole('row').filter({ has: page.getByRole('link', { name: hostname, exact: true }) });
// The form's fields are slotted into the dialog frame, so they are found from the form element.
const dialog = (page) => page.locator('vyr-host-form');

test('a service made in the form: names, single target, headers, path rules and both profiles', async () => {
  const security = await stack.created('/security-profiles', {
    name: 'Strict',
    waf_enabled: true,
    waf_mode: 'log',
    waf_sqli: true,
    waf_xss: true,
    geoblock_enabled: true,
    geoblock_mode: 'block',
    geocountries: 'RU, KP',
    hsts: true,
    force_https: true,
    security_headers: true,
  });
  await stack.created('/profiles', { name: 'Slow backend', timeout_connect_ms: 7000, timeout_server_ms: 90000, retries: 5, http_reuse: 'safe' });

  const page = await openConsole();
  await page.getByRole('button', { name: 'New service' }).click();
  const form = dialog(page);
  const entry = form.getByLabel('Add a host name');
  await entry.fill('HTTPS://Admin@Shop.Example.COM:8443/cart?id=1');
  await entry.press('Enter');
  await entry.evaluate((el, text) => {
    const data = new DataTransfer();
    data.setData('text', text);
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, 'a.example.com, b.example.com;a.example.com');
  await entry.fill('api.example.com:8080');
  await entry.press('Tab');
  assert.deepEqual(
    await form.locator('.pill').allTextContents().then((t) => t.map((s) => s.replace('×', '').trim())),
    ['shop.example.com', 'a.example.com', 'b.example.com', 'api.example.com'],
  );

  await form.getByLabel('Address').fill('10.0.0.20');
  await form.getByLabel('Port', { exact: true }).fill('8081');

  await form.getByRole('tab', { name: 'Header' }).click();
  await form.getByRole('button', { name: '+ X-Forwarded-For' }).click();
  await form.getByRole('button', { name: '+ CORS (all origins)' }).click();

  await form.getByRole('tab', { name: 'Paths' }).click();
  await form.getByRole('button', { name: 'Add rule' }).click();
  await form.getByRole('button', { name: 'Add rule' }).click();
  await form.getByRole('button', { name: 'Add rule' }).click();
  const paths = form.getByLabel('Path', { exact: true });
  await paths.nth(0).fill('/admin');
  await paths.nth(1).fill('/old');
  await paths.nth(2).fill('/gone');
  const actions = form.getByLabel('Action', { exact: true });
  await form.getByLabel('Status', { exact: true }).nth(0).selectOption('404');
  await actions.nth(1).selectOption('redirect');
  assert.equal(await form.getByLabel('Status', { exact: true }).nth(1).inputValue(), '302');
  await form.getByLabel('Target URL').fill('https://shop.example.com/new');
  await actions.nth(0).selectOption('redirect');
  await actions.nth(0).selectOption('deny');
  // A changed action starts from its default status.
  assert.equal(await form.getByLabel('Status', { exact: true }).nth(0).inputValue(), '403');
  await form.getByRole('button', { name: 'Move down' }).nth(0).click();
  await form.getByRole('button', { name: 'Remove' }).nth(2).click();

  await form.getByRole('tab', { name: 'Security' }).click();
  await form.getByLabel('Security profile').selectOption({ label: 'Strict' });
  assert.equal(await form.getByLabel('Firewall on').isChecked(), true);
  assert.equal(await form.getByLabel('Countries (ISO codes, comma-separated)').inputValue(), 'RU, KP');

  await form.getByRole('tab', { name: 'Performance' }).click();
  await form.getByLabel('Performance profile').selectOption({ label: 'Slow backend' });
  assert.equal(await form.getByLabel('Connect timeout (ms)').inputValue(), '7000');

  await form.getByRole('button', { name: 'Save' }).click();
  await row(page, 'shop.example.com').waitFor();
  assert.equal(await dialog(page).count(), 0);

  const stored = await hostNamed('shop.example.com');
  assert.deepEqual(stored.aliases, ['a.example.com', 'b.example.com', 'api.example.com']);
  assert.equal(stored.target_address, '10.0.0.20');
  assert.equal(stored.target_port, 8081);
  assert.deepEqual(stored.headers.map((h) => [h.direction, h.name, h.value]), [
    ['request', 'X-Forwarded-For', '%[src]'],
    ['response', 'Access-Control-Allow-Origin', '*'],
  ]);
  assert.deepEqual((stored.path_rules || stored.paths).map((r) => [r.path, r.action, r.status]), [
    ['/old', 'redirect', 302],
    ['/admin', 'deny', 403],
  ]);
  assert.equal(stored.waf_enabled, true);
  assert.equal(stored.waf_mode, 'log');
  assert.equal(stored.geocountries, 'RU, KP');
  assert.equal(stored.timeout_connect_ms, 7000);
  assert.equal(stored.retries, 5);

  // The reconciler brings the service to the node: the sites column turns to synced.
  await eventually(async () => (await row(page, 'shop.example.com').textContent()).includes('Berlin · synced'), 90000);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('the rows show while the sites answer is on its way, and its column fills in after', async () => {
  const early = await stack.created('/hosts', { hostname: 'early.example.com', target_address: '10.0.0.30', target_port: 80 });
  await eventually(async () => {
    const states = (await stack.call('GET', '/sync/hosts')).body.filter((e) => e.host_id === early.id);
    return states.length > 0 && states.every((e) => e.state === 'synced');
  }, 90000);

  const page = await newPage(browser);
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/api/v1/sync/hosts', async (route) => {
    await held;
    await route.continue().catch(() => {
      /* the page closed while a poll was on its way */
    });
  });
  await signIn(page, stack);
  await page.getByRole('searchbox').fill('early.example.com');
  const sites = row(page, 'early.example.com').getByRole('cell').nth(3);
  await sites.waitFor();
  // A dash stands for the state not known yet (the host's "for all sites" badge stays beside it).
  const waiting = await sites.textContent();
  assert.ok(waiting.includes('—') && !waiting.includes('Berlin') && !/nothing/i.test(waiting), waiting);
  assert.ok((await row(page, 'early.example.com').textContent()).includes('10.0.0.30:80'));

  release();
  await eventually(async () => (await sites.textContent()).includes('Berlin · synced'));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a pool target, duplicate, edit keeping what the form does not show, delete', async () => {
  const pool = await stack.created('/pools', {
    name: 'web-pool',
    balance: 'roundrobin',
    members: [{ name: 'web-1', address: '10.0.1.1', port: 8080, weight: 100 }],
  });
  const page = await openConsole();
  await page.getByRole('button', { name: 'New service' }).click();
  const form = dialog(page);
  await form.getByLabel('Add a host name').fill('pool.example.com');
  await form.getByLabel('Add a host name').press('Enter');
  await form.getByLabel('Pool', { exact: true }).check();
  await form.locator('select[name="pool_id"]').selectOption({ label: 'web-pool' });
  await form.getByRole('button', { name: 'Save' }).click();
  await row(page, 'pool.example.com').waitFor();
  const pooled = await hostNamed('pool.example.com');
  assert.equal(pooled.pool_id, pool.id);
  assert.ok((await row(page, 'pool.example.com').textContent()).includes('web-pool'));

  // Per-site addresses and the DNS time to live are set through the API only.
  const put = await stack.call('PUT', `/hosts/${pooled.id}`, {
    hostname: 'pool.example.com',
    pool_id: pool.id,
    geocountries: 'FR',
    geoblock_enabled: true,
    dns_ttl_seconds: 300,
    overrides: [{ site_id: berlin.site.id, ipv4: '198.51.100.20', ipv6: '' }],
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));

  await page.reload();
  await row(page, 'pool.example.com').getByRole('button', { name: 'Edit' }).click();
  await dialog(page).getByRole('tab', { name: 'Security' }).click();
  assert.equal(await dialog(page).getByLabel('Countries (ISO codes, comma-separated)').inputValue(), 'FR');
  await dialog(page).getByLabel('HSTS').check();
  await dialog(page).getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await dialog(page).count()) === 0);
  const edited = await hostNamed('pool.example.com');
  assert.equal(edited.hsts, true);
  assert.equal(edited.geocountries, 'FR');
  assert.equal(edited.dns_ttl_seconds, 300);
  assert.deepEqual(edited.overrides.map((o) => [o.site_id, o.ipv4]), [[berlin.site.id, '198.51.100.20']]);

  await row(page, 'pool.example.com').getByRole('button', { name: 'Duplicate' }).click();
  assert.equal(await dialog(page).locator('.pill').count(), 0);
  await dialog(page).getByLabel('Add a host name').fill('copy.example.com');
  await dialog(page).getByRole('button', { name: 'Save' }).click();
  await row(page, 'copy.example.com').waitFor();
  assert.equal((await hostNamed('copy.example.com')).pool_id, pool.id);

  await row(page, 'copy.example.com').getByRole('button', { name: 'Delete' }).click();
  await eventually(async () => (await row(page, 'copy.example.com').count()) === 0);
  assert.deepEqual(page.questions, [
    'Delete the service “copy.example.com”? Its routes and DNS records are removed from every node.',
  ]);
  assert.equal(await hostNamed('copy.example.com'), undefined);
  await page.context().close();
});

test('45 services make three pages; a filter returns to page 1; a viewer sees no change buttons', async () => {
  const missing = 45 - (await hosts()).length;
  for (let i = 0; i < missing; i++) {
    await stack.created('/hosts', { hostname: `bulk-${String(i).padStart(2, '0')}.example.net`, target_address: '10.0.2.1', target_port: 80 });
  }
  assert.equal((await hosts()).length, 45);
  const page = await openConsole();
  await page.getByText('Page 1 of 3').waitFor();
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByText('Page 3 of 3').waitFor();
  await page.getByRole('searchbox').fill('bulk-1');
  await page.getByText('Page 1 of 1').waitFor();
  assert.equal(await page.getByRole('row').count(), 1 + 10);

  await stack.created('/users', { username: 'vera', email: 'vera@example.test', password: 'vera-password-1', roles: ['viewer'] });
  const viewer = await newPage(browser);
  await signIn(viewer, stack, 'vera', 'vera-password-1');
  await viewer.getByText('Page 1 of 3').waitFor();
  assert.equal(await viewer.getByRole('button', { name: 'New service' }).count(), 0);
  for (const name of ['Edit', 'Duplicate', 'Delete']) assert.equal(await viewer.getByRole('button', { name }).count(), 0, name);
  await viewer.context().close();
  await page.context().close();
});

test('names with markup are shown as text and never run', async () => {
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  const siteName = '<svg onload="window.__pwned=3">Zürich';
  await stack.created('/sites', { name: siteName });
  const pool = await stack.created('/pools', {
    name: `pool${evil}`.slice(0, 64),
    balance: 'roundrobin',
    members: [{ name: 'm1', address: '10.0.3.1', port: 80, weight: 100 }],
  });
  await stack.created('/hosts', { hostname: 'markup-pool.example.com', pool_id: pool.id });
  await stack.created('/hosts', {
    hostname: 'markup.example.com',
    target_address: '10.0.3.2',
    target_port: 80,
    headers: [{ direction: 'response', name: 'X-Test', value: evil }],
  });
  const page = await openConsole();
  await page.getByRole('searchbox').fill('markup');
  await row(page, 'markup.example.com').waitFor();
  assert.ok((await row(page, 'markup-pool.example.com').textContent()).includes('pool<img src=x'));
  await row(page, 'markup.example.com').getByRole('button', { name: 'Edit' }).click();
  await dialog(page).getByRole('tab', { name: 'Header' }).click();
  assert.equal(await dialog(page).getByLabel('Value').inputValue(), evil);
  await dialog(page).getByRole('tab', { name: 'Overview' }).click();
  assert.ok(await dialog(page).getByText(siteName, { exact: true }).isVisible());
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a port changed through the API while the form is open is not reverted by the save: it is refused and the stored service offered', async () => {
  const made = await stack.created('/hosts', { hostname: 'race.example.com', target_address: '10.0.0.30', target_port: 8080 });
  const page = await openConsole();
  await page.getByRole('searchbox').fill('race.example.com');
  await row(page, 'race.example.com').getByRole('button', { name: 'Edit' }).click();
  const form = dialog(page);
  assert.equal(await form.getByLabel('Port', { exact: true }).inputValue(), '8080');

  // Another operator changes the port meanwhile.
  const other = await stack.call('PUT', `/hosts/${made.id}`, { hostname: 'race.example.com', target_address: '10.0.0.30', target_port: 9090 });
  assert.equal(other.status, 200, JSON.stringify(other.body));

  await form.getByLabel('Add a host name').fill('www.race.example.com');
  await form.getByLabel('Add a host name').press('Enter');
  const saved = page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith(`/hosts/${made.id}`));
  await form.getByRole('button', { name: 'Save' }).click();
  const answer = await saved;
  assert.equal(answer.status(), 409);
  assert.equal(JSON.parse(answer.request().postData()).updated_at, made.updated_at);
  await form.getByText('This record was changed by someone else meanwhile').waitFor();
  const kept = await hostNamed('race.example.com');
  assert.deepEqual([kept.target_port, kept.aliases || []], [9090, []]);

  // The reload brings the other operator's port into the form; the alias is added again and saved.
  await form.getByRole('button', { name: 'Reload' }).click();
  // The stored service comes with the answer, which may take its time.
  await eventually(async () => (await form.getByLabel('Port', { exact: true }).inputValue()) === '9090');
  assert.equal(await form.getByText('This record was changed by someone else meanwhile').count(), 0);
  await form.getByLabel('Add a host name').fill('www.race.example.com');
  await form.getByLabel('Add a host name').press('Enter');
  await form.getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await dialog(page).count()) === 0);
  const both = await hostNamed('race.example.com');
  assert.deepEqual([both.target_port, both.aliases], [9090, ['www.race.example.com']]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
