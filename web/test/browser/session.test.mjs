// The shell in a real browser: sign-in, two-factor prompt, language, logout, 401 and routes.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { adminPassword, eventually, launchBrowser, newPage, signIn, startStack } from './harness.mjs';
import { totp } from './totp.mjs';

const de = JSON.parse(readFileSync(new URL('../../../internal/i18n/de.json', import.meta.url), 'utf8'));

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

async function createUser(username, password, roles) {
  return stack.created('/users', { username, email: `${username}@example.test`, password, roles });
}

test('sign-in, a wrong password, logout', async () => {
  const page = await newPage(browser);
  await page.goto(`${stack.base}/`);
  await page.getByLabel('Username').fill('admin');
  await page.getByLabel('Password', { exact: true }).fill('not the password');
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('alert').filter({ hasText: 'Wrong username or password' }).waitFor();
  // The typed user name stays.
  assert.equal(await page.getByLabel('Username').inputValue(), 'admin');

  await page.getByLabel('Password', { exact: true }).fill(adminPassword);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('heading', { name: 'Services' }).waitFor();
  assert.ok(await page.getByRole('link', { name: 'Pools' }).isVisible());
  assert.ok(await page.getByText('Administrator', { exact: true }).isVisible());

  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vyr.token')), null);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('two-factor sign-in asks for the code in the console language and accepts a TOTP code', async () => {
  await createUser('tess', 'tess-password-1', ['manager']);
  const token = await stack.login('tess', 'tess-password-1');
  const started = await stack.call('POST', '/account/2fa/start', { password: 'tess-password-1' }, token);
  assert.equal(started.status, 200);
  const secret = started.body.secret;
  assert.equal((await stack.call('POST', '/account/2fa/confirm', { code: totp(secret) }, token)).status, 200);

  const page = await newPage(browser, { languages: ['de-DE'] });
  await signIn(page, stack, 'tess', 'tess-password-1');
  const code = page.getByLabel('Code aus der Authenticator-App oder ein Wiederherstellungscode');
  await code.waitFor();
  // The German catalogue text, not the server's English sentence.
  const alert = page.getByRole('alert');
  assert.equal(await alert.textContent(), de.errors.auth.totp_required);
  assert.ok(await code.evaluate((el) => el === el.getRootNode().activeElement));
  assert.equal(await page.getByLabel('Benutzername').inputValue(), 'tess');
  assert.equal(await page.getByLabel('Passwort', { exact: true }).inputValue(), 'tess-password-1');

  await code.fill('000000');
  await page.getByRole('button', { name: 'Anmelden' }).click();
  await page.getByRole('alert').filter({ hasText: de.errors.account.wrong_code }).waitFor();
  // The set-up used the current code, and a code opens nothing twice: the next step's code.
  await code.fill(totp(secret, Date.now() + 30000));
  await page.getByRole('button', { name: 'Anmelden' }).click();
  await page.getByRole('heading', { name: 'Dienste' }).waitFor();
  await page.context().close();
});

test('the language follows the browser preferences, and a switch is saved to the account', async () => {
  const swiss = await newPage(browser, { languages: ['fr-CH', 'de-DE'] });
  await swiss.goto(`${stack.base}/`);
  await swiss.getByRole('button', { name: 'Anmelden' }).waitFor();
  assert.equal(await swiss.evaluate(() => document.documentElement.lang), 'de');
  await swiss.context().close();

  const french = await newPage(browser, { languages: ['fr-FR'] });
  await french.goto(`${stack.base}/`);
  await french.getByRole('button', { name: 'Sign in' }).waitFor();
  assert.equal(await french.evaluate(() => document.documentElement.lang), 'en');

  await createUser('lena', 'lena-password-1', ['manager']);
  await signIn(french, stack, 'lena', 'lena-password-1');
  await french.getByRole('heading', { name: 'Services' }).waitFor();
  const lena = await stack.login('lena', 'lena-password-1');
  await eventually(async () => (await stack.call('GET', '/auth/me', undefined, lena)).body.language === 'en');
  await french.getByRole('button', { name: 'DE' }).click();
  await french.getByRole('heading', { name: 'Dienste' }).waitFor();
  await eventually(async () => (await stack.call('GET', '/auth/me', undefined, lena)).body.language === 'de');
  assert.equal(await french.evaluate(() => localStorage.getItem('vyr.locale')), 'de');
  await french.context().close();
});

test('a 401 on any call signs the console out', async () => {
  const page = await newPage(browser);
  await signIn(page, stack);
  await page.getByRole('heading', { name: 'Services' }).waitFor();
  await page.evaluate(() => sessionStorage.setItem('vyr.token', 'no-longer-valid'));
  await page.evaluate(() => (location.hash = '#pools'));
  await page.evaluate(() => (location.hash = '#hosts'));
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('vyr.token')), null);
  await page.context().close();
});

test('hash routes: settings opens the ACME tab, API keys are for administrators, anything else is the services view', async () => {
  await createUser('mia', 'mia-password-1', ['manager']);
  const page = await newPage(browser);
  await signIn(page, stack, 'mia', 'mia-password-1');
  await page.getByRole('heading', { name: 'Services' }).waitFor();

  await page.evaluate(() => (location.hash = '#settings'));
  const acme = page.getByRole('tab', { name: 'ACME & DNS' });
  await acme.waitFor();
  assert.equal(await acme.getAttribute('aria-selected'), 'true');
  assert.equal(await page.getByRole('tab', { name: 'API keys' }).count(), 0);

  await page.evaluate(() => (location.hash = '#apikeys'));
  await page.getByText('This area is for administrators only.').waitFor();
  assert.equal(await page.getByRole('link', { name: 'Users' }).count(), 0);

  await page.evaluate(() => (location.hash = '#no-such-view'));
  await page.getByRole('heading', { name: 'Services' }).waitFor();

  await page.evaluate(() => (location.hash = '#settings'));
  await page.getByRole('tab', { name: 'Backup' }).click();
  assert.equal(await page.evaluate(() => location.hash), '#backup');
  await page.context().close();
});
