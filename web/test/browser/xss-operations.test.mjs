// Script-bearing text in everything the operations views show: names and descriptions the API
// accepts, and answers of the fake nodes (a service version, error texts, record names and
// values, event messages through node names). Every view and form is opened; none may run it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, nodePassword, nodeUser, startStack } from './harness.mjs';
import { go, openConsole, rowOf } from './operations-support.mjs';

const canary = '<img src=x onerror="alert(__xss=1)"><script>alert(2)</script>';
const second = '<svg onload="alert(window.__xss=2)"></svg>';
// Domains refuse blanks and "/"; a form feed separates HTML attributes all the same.
const domain = '<img\fsrc=x\fonerror=alert(window.__xss=3)>';

let stack;
let browser;

async function fakeFault(fake, fault) {
  const r = await fetch(`${fake.url}/_fake/faults`, { method: 'POST', body: JSON.stringify(fault) });
  assert.equal(r.status, 204);
}

before(async () => {
  // The reconciler runs once, at the restart below, so what it stored stays for the journey.
  stack = await startStack({ reconcileSeconds: 3600 });
  browser = await launchBrowser();
  const site = await stack.created('/sites', { name: canary, description: canary });
  await stack.created('/sites', { name: second, description: second, emergency_site_id: site.id });
  const node = await stack.created('/proxy-nodes', {
    site_id: site.id, name: canary, type: 'haproxy', endpoint_url: stack.dataplane.url, username: nodeUser, password: nodePassword,
    advertised_ipv4: '192.0.2.10', public_ipv4: '203.0.113.10',
  });
  await stack.created('/dns-nodes', { site_id: site.id, name: canary, type: 'adguard_home', endpoint_url: stack.adguard.url, username: nodeUser, password: nodePassword });
  await stack.created('/dns-nodes', { site_id: site.id, name: second, type: 'adguard_home', endpoint_url: `${stack.adguard.url}/broken`, username: nodeUser, password: nodePassword });
  await stack.created('/pools', { name: canary, description: canary, members: [{ name: canary, address: '10.0.1.1', port: 8080 }] });
  const account = await stack.created('/acme-accounts', { name: canary, directory_url: 'https://127.0.0.1:1/dir', email: 'ops@example.test' });
  const provider = await stack.created('/dns-providers', { name: canary, provider: 'cloudflare', values: { CLOUDFLARE_DNS_API_TOKEN: 't' } });
  await stack.created('/certificates', { name: canary, domains: [domain], acme_account_id: account.id, challenge: 'dns', dns_provider_credential_id: provider.id });
  await stack.created('/hosts', { hostname: 'xss.example.com', target_address: '10.0.0.1', target_port: 80 });

  // Node answers: the HAProxy version, error texts, and foreign records.
  await fakeFault(stack.dataplane, { method: 'GET', path: '/v3/services/haproxy/runtime/info', status: 200, content_type: 'application/json', body: JSON.stringify({ info: { version: canary } }) });
  await fakeFault(stack.adguard, { method: 'GET', path: '/broken/control/status', status: 500, body: canary });
  await fakeFault(stack.adguard, { method: 'POST', path: '/control/rewrite/add', status: 500, body: second });
  const state = await (await fetch(`${stack.adguard.url}/_fake/state`)).json();
  state.rewrites.push({ domain: 'xss.example.com', answer: canary }, { domain: second, answer: second });
  assert.equal((await fetch(`${stack.adguard.url}/_fake/state`, { method: 'PUT', body: JSON.stringify(state) })).status, 200);
  // Events carry the node's name.
  assert.equal((await stack.call('POST', `/proxy-nodes/${node.id}/maintenance`, { active: true })).status, 204);
  assert.equal((await stack.call('POST', `/proxy-nodes/${node.id}/maintenance`, { active: false })).status, 204);

  await stack.restart();
  await settled('every object of the nodes named by the canary tried', async () => (await stack.call('GET', '/sync')).body.filter((o) => o.node_name === canary).every((o) => o.state !== 'PENDING'));
  await settled('the canary as the service version', async () => (await stack.call('GET', '/proxy-nodes')).body[0].service_version === canary);
  await settled('the certificate failed', async () => (await stack.call('GET', '/certificates')).body[0].status === 'error');
});

// Waits for `check`; when it never holds, shows the objects and nodes vyr stored and the end of its log.
async function settled(what, check) {
  try {
    await eventually(check);
  } catch (err) {
    const show = async (route, pick) => JSON.stringify(((await stack.call('GET', route)).body ?? []).map(pick));
    const objects = await show('/sync', (o) => [o.node_name, o.kind, o.key, o.state, o.last_error]);
    const nodes = (await show('/proxy-nodes', (n) => [n.name, n.status, n.last_error])) + (await show('/dns-nodes', (n) => [n.name, n.status, n.last_error]));
    const log = stack.vyr.output.split('\n').slice(-120).join('\n');
    throw new Error(`${what}: ${err.message}\nobjects: ${objects}\nnodes: ${nodes}\nvyr: ${log}`);
  }
}

after(async () => {
  await browser?.close();
  await stack?.close();
});

const ran = (page) => page.evaluate(() => window.__xss);

// Opens each create or edit form of a view, one after another, and closes it again.
async function eachForm(page, openers) {
  for (const open of openers) {
    await open();
    await page.getByRole('dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  }
}

test('no operations view or form runs script text from the API or the nodes', async () => {
  const page = await openConsole(browser, stack);
  // What must be on screen as text in each view: the script-bearing strings themselves.
  const shows = async (view, text, least = 1) => assert.ok((await view.getByText(text, { exact: false }).count()) >= least, `${text} not shown`);

  let view = await go(page, 'sites');
  await shows(view, canary, 2);
  await shows(view, second, 2);
  await eachForm(page, [() => rowOf(page, second).getByRole('button', { name: 'Edit' }).click(), () => view.getByRole('button', { name: 'New site' }).click()]);

  view = await go(page, 'proxies');
  await shows(view, canary, 2);
  await eachForm(page, [() => view.getByRole('button', { name: 'Edit' }).click(), () => view.getByRole('button', { name: 'New node' }).click()]);
  // A failed test shows the node's name and the node's error text.
  await fakeFault(stack.dataplane, { method: 'GET', path: '/v3/info', status: 500, body: second, times: 1 });
  await view.getByRole('button', { name: 'Test connection' }).click();
  await view.getByRole('alert').filter({ hasText: second }).waitFor();
  assert.ok((await view.getByRole('alert').textContent()).startsWith(`${canary}: `));

  await go(page, 'hosts');
  view = await go(page, 'resolvers');
  await shows(view, canary);
  await shows(view, second);
  await eachForm(page, [() => rowOf(page, second).getByRole('button', { name: 'Edit' }).click(), () => view.getByRole('button', { name: 'New node' }).click()]);

  view = await go(page, 'pools');
  await shows(view, canary, 2);
  await eachForm(page, [() => view.getByRole('button', { name: 'Edit' }).click(), () => view.getByRole('button', { name: 'New pool' }).click()]);

  view = await go(page, 'records');
  await view.getByRole('alert').filter({ hasText: canary }).waitFor();
  await view.getByLabel('Only records managed by VYR').uncheck();
  await shows(view, second, 2);

  view = await go(page, 'certificates');
  await shows(view, canary);
  await shows(view, domain);
  await eachForm(page, [
    () => view.getByRole('button', { name: 'New certificate (DNS challenge)' }).click(),
    () => view.getByRole('button', { name: 'New certificate (HTTP challenge)' }).click(),
    () => view.getByRole('button', { name: 'Upload certificate' }).click(),
  ]);

  view = await go(page, 'sync');
  await shows(view, canary);
  // The refused record write, with the node's answer as its error.
  await shows(view, second, 2);
  await view.getByLabel('Hide synced objects').uncheck();

  view = await go(page, 'events');
  await view.getByLabel('Unconfirmed only').uncheck();
  await shows(view, canary, 2);

  assert.equal(await ran(page), undefined);
  assert.deepEqual(page.questions, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// Whether every text node holding `marker` in the page, shadow roots included, sits in an
// element that isolates its direction, so that the override cannot turn the text around it.
const isolatedEverywhere = (page, marker) =>
  page.evaluate((m) => {
    const found = [];
    const walk = (root) => {
      const texts = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = texts.nextNode(); n; n = texts.nextNode()) {
        if (!n.data.includes(m)) continue;
        let el = n.parentElement;
        let isolated = false;
        for (; el && !isolated; el = el.parentElement) {
          const bidi = getComputedStyle(el).unicodeBidi;
          isolated = bidi === 'isolate' || bidi === 'isolate-override' || bidi === 'plaintext' || el.tagName === 'OPTION';
          if (getComputedStyle(el).display !== 'inline') break;
        }
        found.push({ text: n.data.slice(0, 40), isolated });
      }
      for (const el of root.querySelectorAll('*')) if (el.shadowRoot) walk(el.shadowRoot);
    };
    walk(document.body);
    return found;
  }, marker);

test('a 203-character host name and a 64-character site name wrap; an override in a site name stays isolated', async () => {
  const label = 'a'.repeat(63);
  const longHost = `${label}.${label.replace(/a/g, 'b')}.${label.replace(/a/g, 'c')}.example.com`;
  assert.equal(longHost.length, 203);
  const longSite = 'Standort-'.padEnd(64, 'x');
  const override = 'evil\u202Eexe.live';
  const far = await stack.created('/sites', { name: longSite });
  await stack.created('/sites', { name: override });
  await stack.created('/hosts', { hostname: longHost, target_address: '10.0.0.7', target_port: 80, site_ids: [far.id] });

  const page = await openConsole(browser, stack);
  let view = await go(page, 'hosts');
  await page.getByRole('searchbox').fill('example.com');
  const row = page.getByRole('row').filter({ hasText: 'bbbb' });
  await row.waitFor();
  const width = page.viewportSize().width;
  const edit = await row.getByRole('button', { name: 'Edit' }).boundingBox();
  assert.ok(edit && edit.x + edit.width <= width, `the row's actions are off the screen: ${JSON.stringify(edit)}`);
  const filter = await view.locator('.filters select').first().boundingBox();
  assert.ok(filter.width <= 260, `the site filter is ${filter.width} px wide`);
  assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= width);

  for (const route of ['hosts', 'sites', 'proxies']) {
    view = await go(page, route);
    const seen = await isolatedEverywhere(page, '\u202E');
    assert.ok(seen.length > 0 || route === 'proxies', `${route} shows the name nowhere`);
    assert.deepEqual(seen.filter((s) => !s.isolated), [], route);
  }
  // The pickers of the service form, the site checkboxes and the pool select.
  await go(page, 'hosts');
  await page.getByRole('button', { name: 'New service' }).click();
  await page.getByRole('dialog').waitFor();
  const inForm = await isolatedEverywhere(page, '\u202E');
  assert.ok(inForm.length >= 2, JSON.stringify(inForm));
  assert.deepEqual(inForm.filter((s) => !s.isolated), []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
