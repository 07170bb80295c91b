// No input is lost: a save keeps what the form does not show, an ended session asks for the
// password over the open form, a changed dialog asks before it closes, the one-time key stays
// until its own button; and dialogs keep the keyboard inside while they are open.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { adminPassword, eventually, expiredToken, launchBrowser, newPage, signIn, startStack } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const description = JSON.parse(readFileSync(path.resolve(here, '../../../internal/api/docs/openapi.json'), 'utf8'));
const hostMembers = Object.keys(description.paths['/hosts/{id}'].put.requestBody.content['application/json'].schema.properties);

let stack;
let browser;
let berlin;

before(async () => {
  stack = await startStack({ reconcileSeconds: 0 });
  browser = await launchBrowser();
  berlin = await stack.proxySite();
});

after(async () => {
  await browser?.close();
  await stack?.close();
});

// A page whose confirm dialogs are answered by `answer` (true accepts) and recorded.
async function openConsole({ answer = () => true, ...options } = {}) {
  const page = await newPage(browser, options);
  page.questions = [];
  page.on('dialog', (d) => {
    page.questions.push(d.message());
    return answer(d.message()) ? d.accept() : d.dismiss();
  });
  await signIn(page, stack);
  await page.getByRole('heading', { name: 'Services' }).waitFor();
  return page;
}

const row = (page, hostname) => page.getByRole('row').filter({ has: page.getByRole('link', { name: hostname, exact: true }) });
const form = (page) => page.locator('vyr-host-form');
const discard = 'Discard the changes you made in this dialog?';

// The tag names from the document down to the element holding the focus.
const focusPath = (page) =>
  page.evaluate(() => {
    const tags = [];
    let at = document.activeElement;
    while (at) {
      tags.push(at.tagName + (at.getAttribute('aria-label') ? `[${at.getAttribute('aria-label')}]` : ''));
      at = at.shadowRoot?.activeElement || null;
    }
    return tags.join(' > ');
  });

test('a save sends every member of the host input and keeps one the form does not know', async () => {
  await stack.created('/hosts', {
    hostname: 'keep.example.com',
    target_address: '10.0.7.1',
    target_port: 8080,
    dns_ttl_seconds: 120,
    http3: true,
    tracing_enabled: true,
    overrides: [{ site_id: berlin.site.id, ipv4: '198.51.100.7', ipv6: '' }],
  });
  const page = await openConsole();
  // The list answers with a member this console has never heard of.
  await page.route('**/api/v1/hosts', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    try {
      const answer = await route.fetch();
      const hosts = await answer.json();
      for (const h of hosts) if (h.hostname === 'keep.example.com') h.unknown_switch = true;
      await route.fulfill({ response: answer, json: hosts });
    } catch {
      /* the page closed while a poll was on its way */
    }
  });
  await page.reload();
  const sent = [];
  page.on('request', (r) => r.method() === 'PUT' && r.url().includes('/api/v1/hosts/') && sent.push(r.postDataJSON()));
  await row(page, 'keep.example.com').getByRole('button', { name: 'Edit' }).click();
  await form(page).getByLabel('Port', { exact: true }).fill('8081');
  await form(page).getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await form(page).count()) === 0);

  assert.equal(sent.length, 1);
  const body = sent[0];
  for (const member of hostMembers) assert.ok(member in body, `${member} not sent`);
  assert.equal(body.unknown_switch, true);
  const stored = (await stack.call('GET', '/hosts')).body.find((h) => h.hostname === 'keep.example.com');
  assert.equal(stored.target_port, 8081);
  assert.equal(stored.dns_ttl_seconds, 120);
  assert.equal(stored.http3, true);
  assert.equal(stored.tracing_enabled, true);
  assert.deepEqual(stored.overrides.map((o) => [o.site_id, o.ipv4]), [[berlin.site.id, '198.51.100.7']]);
  assert.deepEqual(page.errors, []);
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await page.context().close();
});

test('an ended session over a half-filled form asks for the password in place and goes on', async () => {
  const page = await openConsole();
  await page.getByRole('button', { name: 'New service' }).click();
  await form(page).getByLabel('Add a host name').fill('draft.example.com');
  await form(page).getByLabel('Add a host name').press('Enter');
  await form(page).getByLabel('Address').fill('10.0.7.2');

  const ended = await page.evaluate(() => sessionStorage.getItem('vyr.token'));
  await page.evaluate((t) => sessionStorage.setItem('vyr.token', t), expiredToken(ended));
  // The next poll meets the 401.
  const again = page.getByRole('dialog', { name: 'Session expired: sign in to go on' });
  await again.waitFor({ timeout: 30000 });
  assert.equal(await page.getByRole('button', { name: 'Sign in' }).count(), 1);
  assert.ok(await form(page).getByText('draft.example.com').isVisible());

  await page.locator('vyr-sign-in-again').getByLabel('Password').fill('not-the-password');
  await page.locator('vyr-sign-in-again').getByRole('button', { name: 'Sign in' }).click();
  await page.locator('vyr-sign-in-again').getByText('Wrong username or password').waitFor();
  await page.locator('vyr-sign-in-again').getByLabel('Password').fill(adminPassword);
  await page.locator('vyr-sign-in-again').getByRole('button', { name: 'Sign in' }).click();
  await again.waitFor({ state: 'detached' });

  // Everything typed is still there, after the next poll too, and the save goes through on
  // the new session.
  await page.waitForTimeout(11000);
  assert.ok(await form(page).getByText('draft.example.com').isVisible());
  assert.equal(await form(page).getByLabel('Address').inputValue(), '10.0.7.2');
  await form(page).getByRole('button', { name: 'Save' }).click();
  await eventually(async () => (await form(page).count()) === 0);
  await row(page, 'draft.example.com').waitFor();
  assert.notEqual(await page.evaluate(() => sessionStorage.getItem('vyr.token')), ended);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('an ended session without unsaved input shows the login page, which says why', async () => {
  const page = await openConsole();
  const token = await page.evaluate(() => sessionStorage.getItem('vyr.token'));
  await page.evaluate((t) => sessionStorage.setItem('vyr.token', t), expiredToken(token));
  await page.getByText('Your session has expired. Please sign in again.').waitFor({ timeout: 30000 });
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vyr.token')), null);
  await page.getByLabel('Username').fill('admin');
  await page.getByLabel('Password').fill(adminPassword);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: 'Services' }).waitFor();
  // A plain sign-out says nothing of the kind.
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  assert.equal(await page.getByText('Your session has expired').count(), 0);
  await page.context().close();
});

test('a changed form asks before Escape or a click outside closes it; an unchanged one just closes', async () => {
  await stack.created('/hosts', { hostname: 'ask.example.com', target_address: '10.0.7.3', target_port: 80 });
  let keep = true;
  const page = await openConsole({ answer: () => !keep });
  await row(page, 'ask.example.com').getByRole('button', { name: 'Edit' }).click();
  await page.keyboard.press('Escape');
  await form(page).waitFor({ state: 'detached' });
  assert.deepEqual(page.questions, []);

  await row(page, 'ask.example.com').getByRole('button', { name: 'Edit' }).click();
  await form(page).getByRole('tab', { name: 'Security' }).click();
  await form(page).getByLabel('HSTS').check();
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.deepEqual(page.questions, [discard, discard]);
  assert.ok(await form(page).getByLabel('HSTS').isChecked());

  // A removed name is a change too, though no field fired.
  keep = false;
  await page.keyboard.press('Escape');
  await form(page).waitFor({ state: 'detached' });
  await row(page, 'ask.example.com').getByRole('button', { name: 'Edit' }).click();
  await form(page).getByRole('button', { name: 'Remove ask.example.com' }).click();
  keep = true;
  await page.keyboard.press('Escape');
  assert.equal(page.questions.length, 4);
  assert.equal(await form(page).count(), 1);
  await page.context().close();
});

test('the one-time key dialog closes only by its own button', async () => {
  const page = await openConsole();
  await page.evaluate(() => (location.hash = 'apikeys'));
  await page.getByRole('button', { name: 'New API key' }).click();
  const modal = page.locator('vyr-modal');
  await modal.getByLabel('Name / purpose').fill('ci runner');
  await modal.getByRole('button', { name: 'Create' }).click();
  await modal.getByText('The key is shown only now').waitFor();
  const key = (await page.locator('.key').textContent()).trim();
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.ok(await page.getByText(key).isVisible());
  // No close mark: the only Close is the dialog's own button.
  assert.equal(await modal.getByRole('button', { name: 'Close' }).count(), 1);
  await modal.getByRole('button', { name: 'Close' }).click();
  await modal.waitFor({ state: 'detached' });
  assert.deepEqual(page.questions, []);
  await page.context().close();
});

test('a dialog takes the focus, keeps Tab and Shift+Tab inside and gives the focus back', async () => {
  const page = await openConsole();
  const opener = page.getByRole('button', { name: 'New service' });
  await opener.focus();
  await page.keyboard.press('Enter');
  await page.getByRole('dialog').waitFor();
  await eventually(async () => (await focusPath(page)).includes('INPUT[Add a host name]'));
  const first = await focusPath(page);

  // Forward through every stop of the overview tab until the focus comes round again.
  const seen = [first];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press('Tab');
    const at = await focusPath(page);
    assert.ok(at.includes('VYR-HOST-FORM'), `Tab left the dialog: ${at}`);
    if (at === first) break;
    seen.push(at);
  }
  assert.equal(await focusPath(page), first, 'Tab never came round');
  assert.ok(seen.length > 10, `only ${seen.length} stops`);
  assert.ok(seen.some((s) => s.includes('[Close]')), 'the close button is a stop');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focusPath(page), seen[seen.length - 1]);
  await page.keyboard.press('Tab');

  // The tabs of the form by keyboard, then Cancel by keyboard; the focus is back on the opener.
  const security = form(page).getByRole('tab', { name: 'Security' });
  await security.focus();
  await page.keyboard.press('Enter');
  await form(page).getByLabel('HSTS').waitFor();
  await form(page).getByRole('button', { name: 'Cancel' }).focus();
  await page.keyboard.press('Enter');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await eventually(async () => (await focusPath(page)).endsWith('BUTTON'));
  assert.equal(await opener.evaluate((el) => el.matches(':focus')), true);
  await page.context().close();
});

test('the missing-name error goes once a name is there; a typed password too short is refused', async () => {
  const page = await openConsole();
  await page.getByRole('button', { name: 'New service' }).click();
  await form(page).getByRole('button', { name: 'Save' }).click();
  const missing = form(page).getByText('A host name is required');
  await missing.waitFor();
  await form(page).getByLabel('Add a host name').fill('named.example.com');
  await form(page).getByLabel('Add a host name').press('Enter');
  await missing.waitFor({ state: 'detached' });

  await form(page).getByRole('button', { name: 'Cancel' }).click();
  await page.evaluate(() => (location.hash = 'users'));
  await page.getByRole('button', { name: 'New user' }).click();
  const password = page.locator('vyr-users input[name="password"]');
  await password.pressSequentially('short');
  assert.equal(await password.evaluate((el) => el.validity.tooShort), true);
  await password.pressSequentially('-but-long-enough');
  assert.equal(await password.evaluate((el) => el.validity.tooShort), false);
  await page.context().close();
});
