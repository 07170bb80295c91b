// The views that follow a changing state in a real browser: certificates (upload, an ACME order
// that fails, the 5 s reload while one is pending) and events (confirm, the unconfirmed-only
// filter, the 15 s reload). The page runs on fake timers, so the journeys jump over the delays.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { eventually, launchBrowser, startStack } from './harness.mjs';
import { countOf, go, openConsole, rowOf, settled } from './operations-support.mjs';

let stack;
let browser;
let berlin;
let caDir;
const directoryIdentity = opensslPair('127.0.0.1', 2, 'IP:127.0.0.1');

before(async () => {
  caDir = mkdtempSync(path.join(os.tmpdir(), 'vyr-ca-'));
  writeFileSync(path.join(caDir, 'ca.pem'), directoryIdentity.cert);
  process.env.VYR_CA_FILE = path.join(caDir, 'ca.pem');
  stack = await startStack({ reconcileSeconds: 1 });
  browser = await launchBrowser();
  berlin = await stack.proxySite();
});

after(async () => {
  await browser?.close();
  await stack?.close();
  rmSync(caDir, { recursive: true, force: true });
});

function opensslPair(name, days, san = `DNS:${name}`) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vyr-cert-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', String(days),
      '-subj', `/CN=${name}`, '-addext', `subjectAltName=${san}`, '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' });
    return { cert: readFileSync(path.join(dir, 'cert.pem'), 'utf8'), key: readFileSync(path.join(dir, 'key.pem'), 'utf8') };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// An HTTPS directory on loopback (its certificate trusted by vyr through VYR_CA_FILE) that
// holds every request unanswered until the test answers them all with an error.
async function heldDirectory(identity) {
  const held = new Set();
  const server = https.createServer({ cert: identity.cert, key: identity.key }, (request, response) => held.add(response));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    held: () => held.size,
    fail: () =>
      new Promise((done) => {
        for (const response of held) response.writeHead(500, { 'Content-Type': 'text/plain' }).end('directory down');
        server.close(done);
        server.closeAllConnections();
      }),
  };
}

const certNamed = async (name) => (await stack.call('GET', '/certificates')).body.find((c) => c.name === name);

test('an ACME order stays pending while reloaded every 5 s, fails with its error shown, and the reload stops', async () => {
  const directory = await heldDirectory(directoryIdentity);
  const account = await stack.created('/acme-accounts', { name: 'Silent CA', directory_url: `https://127.0.0.1:${directory.port}/dir`, email: 'ops@example.test' });
  await stack.created('/dns-providers', { name: 'Zone API', provider: 'cloudflare', values: { CLOUDFLARE_DNS_API_TOKEN: 'token-1' } });

  const page = await openConsole(browser, stack, { clock: true });
  const view = await go(page, 'certificates');
  await view.getByRole('button', { name: 'New certificate (DNS challenge)' }).click();
  const form = page.locator('vyr-certificate-form');
  await form.getByLabel('Name').fill(' shop-acme ');
  await form.getByLabel('Domains').fill(' shop.example.com \n\n www.shop.example.com\n');
  await form.getByLabel('ACME account').selectOption({ label: 'Silent CA' });
  await form.getByLabel('DNS provider').selectOption({ label: 'Zone API' });
  await form.getByLabel('Key type').selectOption('ec384');
  assert.equal(await form.getByLabel(/short-lived/).count(), 0);
  await form.getByLabel('Profile').fill(' ShortLived ');
  await form.getByLabel(/short-lived/).check();
  await form.getByLabel('Lifetime (days)').fill('6');
  await form.getByRole('button', { name: 'Save' }).click();
  const row = rowOf(page, 'shop-acme');
  await row.getByText('Pending').waitFor();
  assert.match(await row.textContent(), /shop-acme\s*shop\.example\.com\s*www\.shop\.example\.com\s*ACME \(DNS\)\s*Pending/);
  const stored = await certNamed('shop-acme');
  assert.deepEqual(
    [stored.domains_list, stored.acme_account_id, stored.challenge, stored.key_type, stored.profile, stored.lifetime_days, stored.shortlived_acknowledged, stored.auto_renew],
    [['shop.example.com', 'www.shop.example.com'], account.id, 'dns', 'ec384', 'ShortLived', 6, true, true],
  );
  await eventually(() => directory.held() > 0);

  // Pending: the list comes again after every 5 s.
  for (let i = 0; i < 2; i++) {
    await settled(page);
    const seen = countOf(page, 'GET /certificates');
    await page.clock.fastForward(4900);
    await settled(page);
    assert.equal(countOf(page, 'GET /certificates'), seen);
    await page.clock.fastForward(100);
    await eventually(() => countOf(page, 'GET /certificates') === seen + 1);
  }

  await directory.fail();
  await eventually(async () => (await certNamed('shop-acme')).status === 'error');
  const failed = await certNamed('shop-acme');
  assert.ok(failed.last_error);
  await page.clock.fastForward(5000);
  await row.getByText('Error', { exact: true }).waitFor();
  assert.equal(await row.locator('.error-text').textContent(), failed.last_error);
  // The CA's status is shown; a body that is no problem document is never copied into the error.
  assert.match(failed.last_error, /HTTP 500/);
  assert.doesNotMatch(failed.last_error, /directory down/);

  // Nothing pending: no further reloads.
  await settled(page);
  const loads = countOf(page, 'GET /certificates');
  await page.clock.fastForward(60000);
  await settled(page);
  assert.equal(countOf(page, 'GET /certificates'), loads);

  // Ordering again a certificate that is not active asks nothing; the directory is gone now,
  // and the stored message of the refused connection is shown translated.
  await row.getByRole('button', { name: 'Order' }).click();
  await eventually(() => page.calls.includes(`POST /certificates/${failed.id}/order`));
  await eventually(async () => {
    const now = await certNamed('shop-acme');
    return now.status === 'error' && now.last_error.startsWith('{"key":"errors.driver.unreachable"');
  });
  const refused = JSON.parse((await certNamed('shop-acme')).last_error);
  await go(page, 'pools');
  await go(page, 'certificates');
  assert.match(refused.params.target, /^https:\/\/127\.0\.0\.1:\d+$/);
  assert.equal(await row.locator('.error-text').textContent(), `${refused.params.target} is unreachable: ${refused.params.detail}`);
  assert.deepEqual(page.questions, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an uploaded openssl pair is listed as active with its expiry, then deleted', async () => {
  const pair = opensslPair('upload.example.com', 10);
  const page = await openConsole(browser, stack);
  const view = await go(page, 'certificates');
  await view.getByRole('button', { name: 'Upload certificate' }).click();
  const form = page.locator('vyr-certificate-form');
  await form.getByLabel('Name').fill(' upload-pair ');
  await form.getByLabel('Certificate (PEM)').fill(pair.cert);
  await form.getByLabel('Private key (PEM)').fill(pair.key);
  await form.getByRole('button', { name: 'Save' }).click();
  const row = rowOf(page, 'upload-pair');
  await row.waitFor();
  const stored = await certNamed('upload-pair');
  assert.equal(stored.source, 'upload');
  const expiry = new Intl.DateTimeFormat('en-GB', { dateStyle: 'medium' }).format(new Date(stored.not_after));
  assert.match(await row.textContent(), new RegExp(`upload-pair\\s*upload\\.example\\.com\\s*Uploaded\\s*Active\\s*${expiry}\\s*${stored.days_left} days left`));
  // Fewer than 21 days left: the expiry is highlighted.
  assert.equal(await row.locator('.soon').count(), 1);
  assert.equal(await row.getByRole('button', { name: /Order|Renew/ }).count(), 0);
  await row.getByRole('button', { name: 'Delete' }).click();
  await eventually(async () => (await row.count()) === 0);
  assert.deepEqual(page.questions, ['Delete the certificate “upload-pair”?']);
  assert.equal(await certNamed('upload-pair'), undefined);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('events: confirm one, the unconfirmed-only filter, and the 15 s reload that stops when the view is left', async () => {
  const node = berlin.node.id;
  assert.equal((await stack.call('POST', `/proxy-nodes/${node}/maintenance`, { active: true })).status, 204);
  assert.equal((await stack.call('POST', `/proxy-nodes/${node}/maintenance`, { active: false })).status, 204);

  const page = await openConsole(browser, stack, { clock: true });
  const view = await go(page, 'events');
  assert.ok(page.calls.includes('GET /events?pending=1'));
  const down = rowOf(page, '“edge-1” was put into maintenance and removed from DNS');
  const back = rowOf(page, '“edge-1” is back from maintenance and in DNS again');
  assert.match(await down.textContent(), /Maintenance\s*Berlin/);
  await back.waitFor();
  await down.getByRole('button', { name: 'Confirm' }).click();
  await eventually(async () => (await down.count()) === 0);
  assert.equal(await back.getByRole('button', { name: 'Confirm' }).count(), 1);

  await view.getByLabel('Unconfirmed only').uncheck();
  await down.waitFor();
  assert.ok(page.calls.includes('GET /events'));
  assert.equal(await down.getByRole('button', { name: 'Confirm' }).count(), 0);
  assert.ok((await down.textContent()).includes('confirmed'));
  assert.match(await down.getAttribute('class'), /done/);

  // Loaded again 15 s after every load.
  await settled(page);
  const seen = countOf(page, 'GET /events');
  await page.clock.fastForward(14900);
  await settled(page);
  assert.equal(countOf(page, 'GET /events'), seen);
  await page.clock.fastForward(100);
  await eventually(() => countOf(page, 'GET /events') === seen + 1);

  await back.getByRole('button', { name: 'Confirm' }).click();
  await view.getByLabel('Unconfirmed only').check();
  await view.getByText('No open incidents — all quiet.').waitFor();

  await go(page, 'pools');
  const left = page.calls.filter((c) => c.startsWith('GET /events')).length;
  await page.clock.fastForward(60000);
  await settled(page);
  assert.equal(page.calls.filter((c) => c.startsWith('GET /events')).length, left);
  assert.deepEqual(page.questions, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
