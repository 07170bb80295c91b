// The setup and administration views in a real browser against vyr, the fake Data Plane API
// and a real SMTP server. The restore comes last: the process ends itself after it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { formatSize } from '../../src/views/sizes.js';
import { eventually, launchBrowser, newPage, nodePassword, nodeUser, signIn, startStack } from './harness.mjs';
import { totp } from './totp.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

let stack;
let browser;

before(async () => {
  stack = await startStack({ reconcileSeconds: 1 });
  browser = await launchBrowser();
  await stack.proxySite();
});

after(async () => {
  await browser?.close();
  await stack?.close();
});

const createUser = (username, password, roles) => stack.created('/users', { username, email: `${username}@example.test`, password, roles });

async function openConsole(username = 'admin', password) {
  const page = await newPage(browser);
  page.questions = [];
  page.on('dialog', (dialog) => {
    page.questions.push(dialog.message());
    dialog.accept(dialog.type() === 'prompt' ? dialog.defaultValue() : undefined);
  });
  await signIn(page, stack, username, password);
  await page.getByRole('heading', { name: 'Services' }).waitFor();
  return page;
}

const go = (page, route) => page.evaluate((r) => (location.hash = r), route);
const dialog = (page) => page.locator('vyr-modal');
const row = (page, text) => page.getByRole('row').filter({ hasText: text });

// Everything the page shows, shadow roots included.
const shownText = (page) =>
  page.evaluate(() => {
    const walk = (node) => {
      let text = '';
      for (const child of node.childNodes) {
        if (child.nodeType === Node.TEXT_NODE) text += child.textContent;
        else if (child.nodeType === Node.ELEMENT_NODE) text += walk(child);
      }
      if (node.shadowRoot) text += walk(node.shadowRoot);
      return text;
    };
    return walk(document.body);
  });

test('two-factor set-up with a code from the app; the recovery codes are shown once', async () => {
  await createUser('tess', 'tess-password-1', ['manager']);
  const page = await openConsole('tess', 'tess-password-1');
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.base });
  await go(page, 'account');
  await page.getByRole('heading', { name: 'Two-factor sign-in' }).filter({ hasText: 'off' }).waitFor();
  await page.getByLabel('Your password, to confirm').fill('tess-password-1');
  await page.getByRole('button', { name: 'Set up two-factor sign-in' }).click();
  const secret = (await page.locator('.secret').textContent()).trim();
  assert.match(secret, /^[A-Z2-7]+=*$/);
  assert.ok(await page.getByRole('img', { name: 'QR' }).isVisible());

  await page.getByLabel('Code from the app').fill(totp(secret));
  await page.getByRole('button', { name: 'Turn on' }).click();
  const region = page.getByRole('region', { name: 'Recovery codes' });
  await region.waitFor();
  const codes = (await region.locator('.codes span').allTextContents()).map((c) => c.trim());
  assert.ok(codes.length >= 5 && new Set(codes).size === codes.length, codes.join(','));
  await page.getByRole('heading', { name: 'Two-factor sign-in' }).filter({ hasText: 'on' }).waitFor();
  await page.getByText(`${codes.length} recovery codes left`).waitFor();
  await page.getByRole('button', { name: 'Copy codes' }).click();
  await page.getByText('The recovery codes have been copied to the clipboard.').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), codes.join('\n'));

  // Leaving the view forgets them: back on the account page nothing of them is left.
  await go(page, 'hosts');
  await page.getByRole('heading', { name: 'Services' }).waitFor();
  await go(page, 'account');
  await page.getByText(`${codes.length} recovery codes left`).waitFor();
  assert.equal(await region.count(), 0);
  const shown = await shownText(page);
  for (const code of codes) assert.ok(!shown.includes(code), code);

  // The codes work as the second factor, and the count follows.
  await stack.login('tess', 'tess-password-1', codes[0]);
  await go(page, 'hosts');
  await go(page, 'account');
  await page.getByText(`${codes.length - 1} recovery codes left`).waitFor();
  await page.context().close();
});

test('users and API keys: created in their forms, the key shown once, revoked and deleted', async () => {
  const page = await openConsole('admin', undefined);
  await go(page, 'users');
  await page.getByRole('button', { name: 'New user' }).click();
  await dialog(page).getByLabel('Username').fill('Ingrid');
  await dialog(page).getByLabel('First name').fill('Ingrid');
  await dialog(page).getByLabel('Role').selectOption('viewer');
  await dialog(page).getByLabel('Password').fill('ingrid-pass-1');
  await dialog(page).getByRole('button', { name: 'Save' }).click();
  await row(page, 'ingrid').getByText('Viewer').waitFor();
  const ingrid = (await stack.call('GET', '/users')).body.find((u) => u.username === 'ingrid');
  assert.deepEqual(ingrid.roles.map((r) => r.name), ['viewer']);
  await stack.login('ingrid', 'ingrid-pass-1');

  // The default administrator keeps its role and stays active.
  await row(page, 'admin@vyr.local').getByRole('button', { name: 'Edit' }).click();
  assert.ok(await dialog(page).getByLabel('Role').isDisabled());
  assert.ok(await dialog(page).getByLabel('active').isDisabled());
  await dialog(page).getByText('The default administrator always keeps the administrator role.').waitFor();
  await dialog(page).getByRole('button', { name: 'Cancel' }).click();

  await row(page, 'ingrid').getByRole('button', { name: 'Delete' }).click();
  await dialog(page).getByText('Delete the user “ingrid”?').waitFor();
  await dialog(page).getByRole('button', { name: 'Delete' }).click();
  await eventually(async () => (await row(page, 'ingrid').count()) === 0);
  assert.equal((await stack.call('GET', '/users')).body.some((u) => u.username === 'ingrid'), false);

  await go(page, 'apikeys');
  await page.getByRole('button', { name: 'New API key' }).click();
  await dialog(page).getByLabel('Name / purpose').fill('deploy script');
  await dialog(page).getByLabel('Permission').selectOption('read');
  await dialog(page).getByRole('button', { name: 'Create' }).click();
  await dialog(page).getByText('The key is shown only now').waitFor();
  await dialog(page).getByText('Send it in the header X-API-Key with every request.').waitFor();
  const key = (await page.locator('.key').textContent()).trim();
  assert.match(key, /^vyr_/);
  const withKey = (k) => fetch(`${stack.base}/api/v1/hosts`, { headers: { 'X-API-Key': k } }).then((r) => r.status);
  assert.equal(await withKey(key), 200);
  await dialog(page).getByRole('button', { name: 'Close' }).last().click();
  await row(page, 'deploy script').getByText('Read only').waitFor();
  assert.ok(!(await shownText(page)).includes(key));

  await row(page, 'deploy script').getByRole('button', { name: 'Revoke' }).click();
  await dialog(page).getByText('Revoke the key “deploy script”?').waitFor();
  await dialog(page).getByRole('button', { name: 'Revoke' }).click();
  await row(page, 'deploy script').getByText('revoked').waitFor();
  assert.equal(await withKey(key), 401);
  await page.context().close();
});

test('a manager and a viewer see only what their roles allow; refused changes show as errors', async () => {
  await createUser('max', 'max-password-1', ['manager']);
  await createUser('vera', 'vera-password-1', ['viewer']);
  await stack.created('/ip-groups', { name: 'branch', auth_mode: 'ip_only', cidrs: ['198.51.100.0/24'] });

  const manager = await openConsole('max', 'max-password-1');
  const nav = manager.getByRole('navigation');
  await nav.getByRole('link', { name: 'Audit log' }).waitFor();
  assert.equal(await nav.getByRole('link', { name: 'Users' }).count(), 0);
  for (const route of ['users', 'apikeys']) {
    await go(manager, route);
    await manager.getByText('This area is for administrators only.').waitFor();
  }
  await go(manager, 'ip-groups');
  await manager.getByRole('tab', { name: 'Access lists' }).waitFor();
  assert.equal(await manager.getByRole('tab', { name: 'API keys' }).count(), 0);
  await manager.getByRole('button', { name: 'New access list' }).click();
  await dialog(manager).getByLabel('Name').fill('lab');
  await dialog(manager).getByLabel('Allowed networks').fill('10.1.0.0/16');
  await dialog(manager).getByRole('button', { name: 'Save' }).click();
  await dialog(manager).getByRole('alert').filter({ hasText: 'You lack the permission “ipgroups:write”' }).waitFor();
  assert.equal((await stack.call('GET', '/ip-groups')).body.some((g) => g.name === 'lab'), false);
  // Error profiles are changed by administrators only: no actions offered.
  await go(manager, 'error-pages');
  await row(manager, 'Standard').waitFor();
  assert.equal(await row(manager, 'Standard').getByRole('button').count(), 0);
  await manager.context().close();

  const viewer = await openConsole('vera', 'vera-password-1');
  // The backup and alert pages offer a viewer none of the actions the role lacks.
  await go(viewer, 'backup');
  await viewer.getByRole('heading', { name: 'Backups', exact: true }).waitFor();
  for (const name of ['Back up now', 'Save', 'Restore']) assert.equal(await viewer.getByRole('button', { name, exact: true }).count(), 0, name);
  await go(viewer, 'alerts');
  await viewer.getByRole('heading', { name: 'E-mail', exact: true }).waitFor();
  for (const name of ['Send test alert', 'Save']) assert.equal(await viewer.getByRole('button', { name, exact: true }).count(), 0, name);
  assert.equal(await viewer.getByRole('button', { name: 'Download export' }).count(), 1);
  await go(viewer, 'ip-groups');
  await row(viewer, 'branch').getByRole('button', { name: 'Delete' }).click();
  await viewer.getByRole('alert').filter({ hasText: 'You lack the permission “ipgroups:write”' }).waitFor();
  assert.ok((await stack.call('GET', '/ip-groups')).body.some((g) => g.name === 'branch'));
  assert.deepEqual(viewer.errors, []);
  await viewer.context().close();
});

test('the audit log rolls a service back to its state before a change', async () => {
  const create = { hostname: 'rollback.example.com', target_address: '10.0.0.40', target_port: 8080 };
  const host = await stack.created('/hosts', create);
  const changed = await stack.call('PUT', `/hosts/${host.id}`, { ...create, target_port: 9090 });
  assert.equal(changed.status, 200, JSON.stringify(changed.body));

  const page = await openConsole();
  await go(page, 'audit');
  await page.getByLabel('Entity').selectOption('proxy_host');
  // The filtered list is in place (no site's entry left) before a row is clicked: a list drawn
  // again under the pointer would open whichever entry then sits in that row.
  const change = page.getByRole('row').filter({ hasText: `changed` }).filter({ hasText: `Service #${host.id}` });
  await eventually(async () => (await page.getByRole('row').filter({ hasText: 'Site #' }).count()) === 0 && (await change.count()) === 1);
  await change.click();
  const frame = dialog(page);
  // The change's entry, with both images loaded.
  await frame.getByText(`changed: Service #${host.id}`).waitFor();
  await frame.locator('pre').filter({ hasText: '"target_port": 9090' }).waitFor();
  await frame.locator('pre').filter({ hasText: '"target_port": 8080' }).waitFor();
  await frame.getByText('admin', { exact: true }).waitFor();
  await frame.getByRole('button', { name: 'Restore this state' }).click();
  await page.getByRole('status').filter({ hasText: 'The service was rolled back.' }).waitFor();
  assert.match(page.questions.at(-1), /^Restore the service to its state from /);
  assert.equal(await frame.count(), 0);
  assert.equal((await stack.call('GET', `/hosts/${host.id}`)).body.target_port, 8080);
  await page.context().close();
});

test('ACME accounts, DNS providers and performance profiles made and changed in their forms', async () => {
  const page = await openConsole();
  await go(page, 'acme');
  await page.getByRole('button', { name: 'New ACME account' }).click();
  await dialog(page).getByLabel('Name').fill('Staging CA');
  await dialog(page).getByLabel('Directory URL').fill('https://127.0.0.1:14000/dir');
  await dialog(page).getByLabel('E-mail').fill('ops@example.test');
  await dialog(page).getByRole('button', { name: 'Save' }).click();
  await row(page, 'Staging CA').getByText('ops@example.test').waitFor();

  // A catalogue provider: its fields by their catalogue labels; an update keeps what is left empty.
  await page.getByRole('button', { name: 'New DNS provider' }).click();
  await dialog(page).getByLabel('Name').fill('Hetzner');
  await dialog(page).locator('select[name="provider"]').selectOption('hetzner');
  await dialog(page).getByLabel('API key').fill('hetzner-token');
  await dialog(page).getByRole('button', { name: 'Save' }).click();
  await row(page, 'Hetzner').getByText('HETZNER_API_KEY').waitFor();
  await row(page, 'Hetzner').getByRole('button', { name: 'Edit' }).click();
  await dialog(page).getByLabel('Name').fill('Hetzner DNS');
  await dialog(page).getByRole('button', { name: 'Save' }).click();
  await row(page, 'Hetzner DNS').getByText('HETZNER_API_KEY').waitFor();

  // A code outside the catalogue: the free variable text, and it opens that way again.
  await page.getByRole('button', { name: 'New DNS provider' }).click();
  await dialog(page).getByLabel('Name').fill('Own resolver');
  await dialog(page).locator('select[name="provider"]').selectOption('other');
  await dialog(page).getByLabel('Provider code').fill('rfc2136');
  await dialog(page).getByLabel('Variables').fill('RFC2136_NAMESERVER = 192.0.2.53\n=ignored\nRFC2136_TSIG_KEY=vyr=key');
  await dialog(page).getByRole('button', { name: 'Save' }).click();
  await row(page, 'Own resolver').getByText('RFC2136_NAMESERVER, RFC2136_TSIG_KEY').waitFor();
  await row(page, 'Own resolver').getByRole('button', { name: 'Edit' }).click();
  assert.equal(await dialog(page).locator('select[name="provider"]').inputValue(), 'other');
  assert.equal(await dialog(page).getByLabel('Provider code').inputValue(), 'rfc2136');
  await dialog(page).getByRole('button', { name: 'Cancel' }).click();
  const providers = (await stack.call('GET', '/dns-providers')).body;
  assert.deepEqual(providers.find((p) => p.name === 'Hetzner DNS').populated_variables, ['HETZNER_API_KEY']);

  await go(page, 'profiles');
  await page.getByRole('button', { name: 'New performance profile' }).click();
  assert.equal(await dialog(page).getByLabel('Tunnel timeout (ms)').inputValue(), '3600000');
  assert.equal(await dialog(page).getByLabel('Connection reuse').inputValue(), 'safe');
  await dialog(page).getByLabel('Name', { exact: true }).fill('Reports');
  await dialog(page).getByLabel('Description').fill('  Long reports  ');
  await dialog(page).getByLabel('Server timeout (ms)').fill('300000');
  await dialog(page).getByRole('button', { name: 'Save' }).click();
  await row(page, 'Reports').getByText('300000').waitFor();
  const profile = (await stack.call('GET', '/profiles')).body.find((p) => p.name === 'Reports');
  assert.equal(profile.description, 'Long reports');
  assert.equal(profile.timeout_connect_ms, 5000);
  assert.equal(profile.retries, 3);
  assert.equal(profile.redispatch, true);
  assert.equal(profile.check_interval_ms, 2000);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// The fake proxy node's runtime map entries, by key.
async function mapEntries(map) {
  const state = await (await fetch(`${stack.dataplane.url}/_fake/state`)).json();
  const out = {};
  for (const m of state.maps || []) if (String(m.file || '').endsWith(map)) for (const e of m.entries) out[e.key] = e.value;
  return out;
}
// Map keys carry the credential without base64 padding: the node's map look-up splits at "=".
const token = (group, user, password) => `${group}:${Buffer.from(`${user}:${password}`).toString('base64').replace(/=+$/, '')}`;

test('editing an access list without typing passwords keeps every user and password', async () => {
  const group = await stack.created('/ip-groups', {
    name: 'office',
    auth_mode: 'or',
    cidrs: ['10.0.0.0/8'],
    basic_auth_users: [
      { username: 'alice', password: 'pw-alice' },
      { username: 'bob', password: 'pw-bob' },
    ],
  });
  await stack.created('/hosts', { hostname: 'office.example.com', target_address: '10.0.0.41', target_port: 80, ip_group_id: group.id });
  const tokens = { [token('office', 'alice', 'pw-alice')]: '1', [token('office', 'bob', 'pw-bob')]: '1' };
  await eventually(async () => JSON.stringify(await mapEntries('vyr_auth.map')) === JSON.stringify(tokens));

  const page = await openConsole();
  await go(page, 'ip-groups');
  await row(page, 'office').getByRole('button', { name: 'Edit' }).click();
  const frame = dialog(page);
  assert.deepEqual(await frame.getByLabel('Username', { exact: true }).evaluateAll((els) => els.map((e) => e.value)), ['alice', 'bob']);
  assert.deepEqual(await frame.getByLabel('Password', { exact: true }).evaluateAll((els) => els.map((e) => e.value)), ['', '']);
  await frame.getByLabel('Allowed networks').fill('10.0.0.0/8\n192.0.2.0/24');
  await frame.getByRole('button', { name: 'Save' }).click();
  await row(page, 'office').getByText('10.0.0.0/8, 192.0.2.0/24').waitFor();

  const stored = (await stack.call('GET', `/ip-groups`)).body.find((g) => g.id === group.id);
  assert.deepEqual(JSON.parse(stored.basic_auth_users).map((u) => u.username), ['alice', 'bob']);
  // The node gets the new network, and the users' tokens are built from the kept passwords.
  await eventually(async () => '192.0.2.0/24' in (await mapEntries('vyr_ipgroups.map')));
  assert.deepEqual(await mapEntries('vyr_auth.map'), tokens);
  await page.context().close();
});

test('error pages: the counter counts UTF-8 bytes and marks pages over 15000; the preview runs no script', async () => {
  const page = await openConsole();
  await go(page, 'error-pages');
  await row(page, 'Standard').getByRole('button', { name: 'Copy' }).click();
  const frame = dialog(page);
  await frame.getByLabel('Name').first().waitFor();
  assert.equal(page.questions.at(-1), 'Name of the copy');
  assert.equal(await frame.getByLabel('Name', { exact: true }).inputValue(), 'Copy of Standard');
  assert.ok((await stack.call('GET', '/error-profiles')).body.some((p) => p.name === 'Copy of Standard'));

  const area = frame.getByRole('textbox', { name: 'Not found' });
  const counter = frame.locator('.size');
  for (const [text, shown, over] of [
    ['a'.repeat(15001), '15001 of 15000 bytes', 'true'],
    ['ä'.repeat(7600), '15200 of 15000 bytes', 'true'],
    ['ä'.repeat(7500), '15000 of 15000 bytes', 'false'],
  ]) {
    await area.fill(text);
    await counter.filter({ hasText: shown }).waitFor();
    assert.equal(await counter.getAttribute('data-over'), over, shown);
  }
  const preview = frame.locator('iframe');
  assert.equal(await preview.getAttribute('sandbox'), '');
  await area.fill('<h1>Weg</h1><script>window.parent.__xss = 1</script><img src=x onerror="window.parent.__xss=1">');
  await eventually(async () => (await preview.evaluate((f) => f.srcdoc)).includes('<h1>Weg</h1>'));
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__xss), undefined);

  const [popup] = await Promise.all([page.context().waitForEvent('page'), frame.getByRole('button', { name: 'Open in a new window' }).click()]);
  await popup.waitForLoadState();
  assert.equal(await popup.locator('iframe').getAttribute('sandbox'), '');
  assert.equal(await popup.frameLocator('iframe').getByRole('heading', { name: 'Weg' }).textContent(), 'Weg');
  assert.equal(await popup.evaluate(() => window.__xss), undefined);
  await popup.close();

  await area.fill('a'.repeat(15001));
  await frame.getByRole('button', { name: 'Save' }).click();
  await frame.getByRole('alert').filter({ hasText: 'The page for “not_found” is 15001 bytes — at most 15000 fit into HAProxy' }).waitFor();
  await page.context().close();
});

// Debian's aiosmtpd (its own python, not the one first on PATH) writing each mail to a folder.
// A port another test took meanwhile is given up for a new one.
async function smtpReceiver() {
  const out = mkdtempSync(path.join(os.tmpdir(), 'vyr-smtp-'));
  const script = path.join(repo, 'internal/core/alert/testdata/smtp_receiver.py');
  let child;
  let port;
  let output = '';
  for (let attempt = 0; ; attempt++) {
    // Below the system's range for outgoing connections, whose source ports could take it.
    port = 20000 + Math.floor(Math.random() * 12000);
    child = spawn('/usr/bin/python3', [script, String(port), '127.0.0.1', '-', '-', 'alerts', 'mail-secret-42', out, 'plain'], { stdio: ['ignore', 'pipe', 'pipe'] });
    output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    await eventually(() => output.includes('ready') || child.exitCode !== null, 20000);
    if (child.exitCode === null) break;
    if (attempt >= 4 || !output.includes('address already in use')) throw new Error(`smtp receiver: ${output}`);
  }
  return {
    port,
    mails: () => readdirSync(out).filter((f) => /^mail-\d+\.json$/.test(f)).map((f) => JSON.parse(readFileSync(path.join(out, f), 'utf8'))),
    close() {
      child.kill('SIGTERM');
      rmSync(out, { recursive: true, force: true });
    },
  };
}

test('alert settings are saved and a test alert reaches a real SMTP server', async () => {
  const smtp = await smtpReceiver();
  try {
    const page = await openConsole();
    await go(page, 'alerts');
    await page.getByLabel('Send alerts by e-mail').check();
    await page.getByLabel('SMTP server').fill(' 127.0.0.1 ');
    await page.getByLabel('Port').fill(String(smtp.port));
    await page.getByLabel('User').fill('alerts');
    await page.getByLabel('Password').fill('mail-secret-42');
    await page.getByLabel('Sender').fill('vyr@example.test');
    await page.getByLabel('Recipients (comma-separated)').fill('ops@example.test, oncall@example.test');
    await page.getByLabel('Language of alerts').selectOption('de');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('status').filter({ hasText: 'The settings have been saved.' }).waitFor();
    const stored = (await stack.call('GET', '/settings/alerts')).body;
    assert.equal(stored.smtp_host, '127.0.0.1');
    assert.equal(stored.smtp_port, smtp.port);
    assert.equal(stored.language, 'de');
    assert.equal('smtp_password' in stored, false);
    // The password field is empty again after saving: the stored one is kept.
    assert.equal(await page.getByLabel('Password').inputValue(), '');

    await page.getByRole('button', { name: 'Send test alert' }).click();
    // vyr bounds the conversation itself (10 s to connect, 30 s a step) and answers either way:
    // wait for its answer, and on a failure show it and what vyr logged about the mail.
    const sent = page.getByRole('status').filter({ hasText: 'The test alert has been sent.' });
    const answer = sent.or(page.getByRole('alert'));
    try {
      await answer.first().waitFor({ timeout: 90000 });
      assert.ok(await sent.isVisible(), await answer.first().textContent());
    } catch (err) {
      const log = stack.vyr.output.split('\n').filter((l) => /alert|smtp/i.test(l));
      throw new Error(`${err.message}\npage: ${await shownText(page)}\nvyr: ${log.slice(-20).join('\n')}`);
    }
    const mails = await eventually(() => (smtp.mails().length ? smtp.mails() : null), 20000);
    assert.deepEqual(mails[0].rcpt_tos, ['ops@example.test', 'oncall@example.test']);
    assert.equal(mails[0].mail_from, 'vyr@example.test');
    assert.equal(mails[0].login, 'alerts');
    await page.getByText('Prometheus reads the metrics at /metrics').waitFor();
    await page.context().close();
  } finally {
    smtp.close();
  }
});

test('backup now, the file list, and a restore upload after which vyr restarts', async () => {
  await stack.created('/sites', { name: 'Before the backup' });
  const page = await openConsole();
  await go(page, 'backup');
  await page.getByRole('button', { name: 'Back up now' }).click();
  const ready = page.getByRole('status').filter({ hasText: /^The backup vyr-backup-.*\.tar\.gz \(.*\) is ready\.$/ });
  await ready.waitFor();
  const files = (await stack.call('GET', '/backup/files')).body;
  assert.equal(files.length, 1);
  const file = files[0];
  assert.equal(await ready.textContent(), `The backup ${file.name} (${formatSize(file.size)}) is ready.`);
  await row(page, file.name).getByText(formatSize(file.size), { exact: true }).waitFor();
  assert.match(formatSize(file.size), / KiB$/);

  // A change after the backup, which the restore takes back.
  await stack.created('/sites', { name: 'After the backup' });
  const restore = page.getByRole('button', { name: 'Restore', exact: true });
  assert.ok(await restore.isDisabled());
  const archive = path.join(stack.dir, 'backups', file.name);
  assert.ok(existsSync(archive), archive);
  await page.getByLabel('Backup file').setInputFiles(archive);
  assert.ok(await restore.isEnabled());
  await restore.click();
  await page.getByRole('status').filter({ hasText: 'The backup has been restored — VYR is restarting' }).waitFor();
  assert.equal(page.questions.at(-1), `Restore the backup “${file.name}”? The current state is replaced and VYR restarts.`);
  await page.context().close();

  await eventually(() => stack.vyr.exitCode !== null, 30000);
  assert.equal(stack.vyr.exitCode, 0);
  await stack.restart();
  const sites = (await stack.call('GET', '/sites')).body.map((s) => s.name);
  assert.ok(sites.includes('Before the backup'), sites.join(', '));
  assert.ok(!sites.includes('After the backup'), sites.join(', '));
});
