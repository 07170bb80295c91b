// Screenshots at 1440x900 and on a 390x844 phone: the services list and form, the sign-in
// dialog over a half-filled form, the login page after an ended session, the proxy nodes
// and the one-time API key:
//   VYR_EXECUTABLE=… VYR_FAKE_DATAPLANE=… VYR_FAKE_ADGUARD=… node tools/screenshots-phone.mjs <folder>
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { expiredToken, launchBrowser, newPage, signIn, startStack } from '../test/browser/harness.mjs';

const folder = path.resolve(process.argv[2] || 'screenshots');
mkdirSync(folder, { recursive: true });

const stack = await startStack({ reconcileSeconds: 1 });
const browser = await launchBrowser();
try {
  const { site } = await stack.proxySite();
  await stack.created('/proxy-nodes', {
    site_id: site.id,
    name: 'edge-down',
    type: 'haproxy',
    endpoint_url: 'http://127.0.0.1:9',
    username: 'vyr',
    password: 'x',
    advertised_ipv4: '192.0.2.11',
    public_ipv4: '203.0.113.11',
    public_ipv6: '2001:db8::11',
  });
  const pool = await stack.created('/pools', { name: 'web-pool', balance: 'roundrobin', members: [{ name: 'web-1', address: '10.0.1.1', port: 8080, weight: 100 }] });
  await stack.created('/hosts', { hostname: 'shop.example.com', aliases: ['www.shop.example.com'], pool_id: pool.id });
  await stack.created('/hosts', { hostname: 'api.example.com', target_address: '10.0.0.31', target_port: 9000, custom_port: 8443 });
  await new Promise((r) => setTimeout(r, 4000));

  for (const [label, width, height] of [['wide', 1440, 900], ['phone', 390, 844]]) {
    const shot = (page, name, fullPage = false) => page.screenshot({ path: path.join(folder, `${name}-${label}.png`), fullPage });
    const page = await newPage(browser, { width, height });
    page.on('dialog', (d) => d.dismiss());
    await signIn(page, stack);
    await page.getByRole('link', { name: 'shop.example.com', exact: true }).waitFor();
    await shot(page, 'services');
    await page.getByRole('button', { name: 'New service' }).click();
    await page.getByLabel('Add a host name').fill('draft.example.com');
    await page.getByLabel('Add a host name').press('Enter');
    await shot(page, 'service-form');
    const token = await page.evaluate(() => sessionStorage.getItem('vyr.token'));
    await page.evaluate((t) => sessionStorage.setItem('vyr.token', t), expiredToken(token));
    await page.getByRole('dialog', { name: 'Session expired: sign in to go on' }).waitFor({ timeout: 30000 });
    await shot(page, 'sign-in-again');
    await page.locator('vyr-sign-in-again').getByRole('button', { name: 'Sign out' }).click();
    await page.getByText('Your session has expired').waitFor();
    await shot(page, 'login-expired');
    await signIn(page, stack);
    await page.getByRole('heading', { name: 'Services' }).waitFor();
    await page.evaluate(() => (location.hash = 'proxies'));
    await page.getByText('edge-down').waitFor();
    await page.waitForTimeout(12000);
    await shot(page, 'proxies');
    await page.evaluate(() => (location.hash = 'apikeys'));
    await page.getByRole('button', { name: 'New API key' }).click();
    await page.getByLabel('Name / purpose').fill(`screenshot ${label}`);
    await page.getByRole('button', { name: 'Create' }).click();
    await page.getByText('The key is shown only now').waitFor();
    await shot(page, 'api-key');
    await page.context().close();
  }
  console.log(`screenshots in ${folder}`);
} finally {
  await browser.close();
  await stack.close();
}
