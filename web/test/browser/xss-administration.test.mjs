// The XSS canary of the setup and administration views: script-bearing text in everything
// these views show that the API accepts; every view, form and dialog is opened, and no
// script of that text may run, nor any dialog open.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, newPage, signIn, startStack } from './harness.mjs';

// Short enough for names (at most 64 characters), and a longer one for free texts.
const short = '<img src=x onerror=window.__xss=1>';
const long = `<img src=x onerror="window.__xss=1;alert(1)"><script>window.__xss=1</script><svg onload=alert(1)>`;
// Where blanks, "/" and ":" are refused: markup that must still show as text.
const bare = '<b>x<i>"\'&amp;';
const slashed = '<img/src=x/onerror=window.__xss=1>';
// IP-group names also refuse quotes, "&", ";" and the other characters the node's maps cannot carry.
const grouped = '<b>x<i>=(1)|%';

let stack;
let browser;
const accepted = [];

before(async () => {
  stack = await startStack({ reconcileSeconds: 0 });
  browser = await launchBrowser();
  // Each text is offered to the API; what it accepts is what the views must show safely.
  const offer = async (route, body, method = 'POST') => {
    const r = await stack.call(method, route, body);
    if (r.status < 300) accepted.push(route);
    else console.log(`${method} ${route} refused: ${r.status} ${JSON.stringify(r.body)}`);
    return r;
  };
  await offer('/users', { username: 'canary', email: 'canary@example.test', password: 'canary-pass-1', first_name: short, last_name: long, roles: ['manager'] });
  await offer('/account', { first_name: short, last_name: slashed, email: 'admin@vyr.local' }, 'PUT');
  await offer('/apikeys', { name: long, scope: 'read', expires_in_days: 0 });
  await offer('/profiles', { name: short, description: long, timeout_connect_ms: 5000 });
  await offer('/ip-groups', { name: grouped, auth_mode: 'or', cidrs: ['10.0.0.0/8'], basic_auth_users: [{ username: slashed, password: 'pw-1' }] });
  await offer('/acme-accounts', { name: short, email: long, directory_url: 'https://127.0.0.1:14000/dir', eab_kid: '', eab_hmac: '' });
  await offer('/dns-providers', { name: short, provider: bare, values: { [long]: 'v', CANARY_TOKEN: long } });
  const standard = (await stack.call('GET', '/error-profiles')).body.find((p) => p.standard);
  await offer('/error-profiles', { name: short, copy_from: standard.id });
  const copy = (await stack.call('GET', '/error-profiles')).body.find((p) => p.name === short);
  if (copy) await offer(`/error-profiles/${copy.id}`, { name: short, pages: Object.fromEntries(Object.keys(copy.pages).map((k) => [k, `<h1>x</h1>${long}`])) }, 'PUT');
  await offer('/backup', { active: false, interval_hours: 24, retention: 7, target: 'path', path: long, sftp_host: long, sftp_user: long, sftp_path: long }, 'PUT');
  await offer('/settings/alerts', { smtp_enabled: false, smtp_host: long, smtp_port: 25, smtp_user: long, smtp_from: long, smtp_to: long, webhook_enabled: false, webhook_url: long, language: 'en' }, 'PUT');
});

after(async () => {
  await browser?.close();
  await stack?.close();
});

const go = (page, route) => page.evaluate((r) => (location.hash = r), route);

test('no view, form or dialog of the setup and administration area runs a script from the data', async () => {
  // The texts that carry the canary into names, lists and the audit images.
  for (const route of ['/users', '/account', '/apikeys', '/profiles', '/ip-groups', '/acme-accounts', '/dns-providers', '/error-profiles']) {
    assert.ok(accepted.includes(route) || accepted.some((r) => r.startsWith(route)), `${route} refused the canary`);
  }
  const page = await newPage(browser);
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await signIn(page, stack);
  await page.getByRole('heading', { name: 'Services' }).waitFor();
  const modal = page.locator('vyr-modal');
  const closeModal = async () => {
    await page.keyboard.press('Escape');
    await modal.waitFor({ state: 'detached' });
  };
  // Opens each row's action of that name in turn, and closes the dialog it opened.
  const eachRow = async (button) => {
    const buttons = page.getByRole('button', { name: button, exact: true });
    const count = await buttons.count();
    for (let i = 0; i < count; i++) {
      await buttons.nth(i).click();
      await page.getByRole('dialog').waitFor();
      await closeModal();
    }
    return count;
  };

  await go(page, 'account');
  await page.getByRole('heading', { name: 'My account' }).waitFor();
  assert.equal(await page.getByLabel('First name').inputValue(), short);

  await go(page, 'acme');
  await page.getByRole('cell', { name: short, exact: true }).first().waitFor();
  assert.ok((await eachRow('Edit')) >= 2);
  await page.getByRole('button', { name: 'New DNS provider' }).click();
  await modal.locator('select[name="provider"]').selectOption('other');
  // A changed form asks before Escape closes it; its Cancel closes it without asking.
  await modal.getByRole('button', { name: 'Cancel' }).click();
  await modal.waitFor({ state: 'detached' });

  await go(page, 'ip-groups');
  await page.getByRole('cell', { name: grouped, exact: true }).waitFor();
  await page.getByRole('cell', { name: slashed, exact: true }).waitFor();
  assert.ok((await eachRow('Edit')) >= 2);

  await go(page, 'profiles');
  await page.getByRole('cell', { name: long, exact: true }).waitFor();
  assert.ok((await eachRow('Edit')) >= 1);

  await go(page, 'apikeys');
  await page.getByRole('cell', { name: long, exact: true }).waitFor();
  assert.equal(await eachRow('Revoke'), 1);
  await page.getByRole('button', { name: 'New API key' }).click();
  await modal.getByLabel('Name / purpose').fill(long);
  await modal.getByRole('button', { name: 'Create' }).click();
  await modal.getByText('The key is shown only now').waitFor();
  // The one-time key closes only by its own button.
  await modal.getByRole('button', { name: 'Close' }).click();
  await modal.waitFor({ state: 'detached' });

  await go(page, 'error-pages');
  await page.getByRole('cell', { name: short }).waitFor();
  assert.ok((await eachRow('Edit')) >= 2);
  const copy = page.getByRole('row').filter({ hasText: short }).getByRole('button', { name: 'Edit' });
  await copy.click();
  for (const option of await modal.locator('select[name="page"] option').evaluateAll((os) => os.map((o) => o.value))) {
    await modal.locator('select[name="page"]').selectOption(option);
    await page.waitForTimeout(50);
  }
  const [popup] = await Promise.all([page.context().waitForEvent('page'), modal.getByRole('button', { name: 'Open in a new window' }).click()]);
  await popup.waitForLoadState();
  await popup.waitForTimeout(300);
  assert.equal(await popup.evaluate(() => window.__xss), undefined);
  await popup.close();
  await closeModal();

  await go(page, 'backup');
  await page.getByRole('heading', { name: 'Automatic backup' }).waitFor();
  await go(page, 'alerts');
  await page.getByRole('heading', { name: 'E-mail' }).waitFor();

  await go(page, 'audit');
  const rows = page.locator('vyr-audit tbody tr');
  await rows.first().waitFor();
  const entries = await rows.count();
  assert.ok(entries >= 6, String(entries));
  for (let i = 0; i < entries; i++) {
    await rows.nth(i).click();
    await page.getByRole('dialog').waitFor();
    await closeModal();
  }
  const images = (await stack.call('GET', '/audit')).body.filter((e) => (e.after_json || '').includes('onerror'));
  assert.ok(images.length >= 3, String(images.length));

  await go(page, 'users');
  await page.getByRole('cell', { name: `${short} ${long}` }).waitFor();
  assert.ok((await eachRow('Edit')) >= 2);
  assert.ok((await eachRow('Delete')) >= 1);

  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(dialogs, []);
  // The preview's frame refused the page's scripts (so they reached it), and nothing else failed.
  const blocked = (e) => e.startsWith("Blocked script execution in 'about:srcdoc' because the document's frame is sandboxed");
  assert.ok(page.errors.some(blocked));
  assert.deepEqual(page.errors.filter((e) => !blocked(e)), []);
  await page.context().close();
});
