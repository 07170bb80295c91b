// Starts the real vyr with the stand-alone fake peers on loopback and a headless Chromium,
// and gives the journeys an API client for setting the scene.
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const adminPassword = 'console-admin-pw-42';
export const nodeUser = 'vyr';
export const nodePassword = 'node-pw-3';
// The token key of every vyr started here, so that a journey can make a token of its own.
export const jwtSecret = 'c'.repeat(48);

const required = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (CTest sets it)`);
  return value;
};

function start(exe, args, env = {}) {
  const child = spawn(exe, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  return child;
}

function waitFor(child, needle, ms = 60000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${needle}" in:\n${child.output}`)), ms);
    const check = () => {
      if (child.output.includes(needle)) {
        clearTimeout(timer);
        child.stdout.off('data', check);
        resolve();
      }
    };
    child.stdout.on('data', check);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`exited with ${code} before "${needle}":\n${child.output}`));
    });
    check();
  });
}

async function startFake(exe) {
  const child = start(exe, ['--port', '0', '--host', '127.0.0.1', '--user', nodeUser, '--password', nodePassword]);
  await waitFor(child, 'listening on ', 30000);
  const at = child.output.indexOf('listening on ') + 'listening on '.length;
  child.url = child.output.slice(at, child.output.indexOf('\n', at)).trim();
  return child;
}

function stop(child) {
  if (!child || child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// One vyr with its fakes; `reconcileSeconds` 0 keeps the reconciler off.
export async function startStack({ reconcileSeconds = 1 } = {}) {
  const dataplane = await startFake(required('VYR_FAKE_DATAPLANE'));
  const adguard = await startFake(required('VYR_FAKE_ADGUARD'));
  const dir = mkdtempSync(path.join(os.tmpdir(), 'vyr-console-'));
  // Port 0: vyr binds a port the system chooses and logs it, so no other suite can take it between.
  writeFileSync(
    path.join(dir, 'config.json'),
    JSON.stringify({
      host: '127.0.0.1',
      port: 0,
      jwt_secret: jwtSecret,
      admin_initial_password: adminPassword,
      reconcile_interval_seconds: reconcileSeconds,
      renew_interval_seconds: 0,
    }),
  );
  const env = { VYR_DATA: '', VYR_HOST: '', VYR_PORT: '', VYR_SECRET_KEY: '', VYR_SECRET_KEY_FILE: '' };
  let base = '';
  // Each start binds a port of its own: `stack.base` follows it.
  const launch = async () => {
    const child = start(required('VYR_EXECUTABLE'), ['-data', dir], env);
    const lead = 'msg=listening address=';
    await waitFor(child, lead);
    const at = child.output.indexOf(lead) + lead.length;
    while (child.output.indexOf('\n', at) < 0) await new Promise((r) => setTimeout(r, 10));
    base = child.output.slice(at, child.output.indexOf('\n', at)).trim();
    if (stack) stack.base = base;
    for (let i = 0; i < 500; i++) {
      try {
        if ((await fetch(`${base}/api/v1/health`)).ok) break;
      } catch {
        /* not listening yet */
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    return child;
  };
  let stack;
  const first = await launch();
  stack = {
    base,
    dir,
    dataplane,
    adguard,
    vyr: first,
    token: '',
    async call(method, route, body, token = stack.token) {
      const headers = { Authorization: `Bearer ${token}` };
      if (body !== undefined) headers['Content-Type'] = 'application/json';
      const r = await fetch(`${base}/api/v1${route}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await r.text();
      return { status: r.status, body: text ? JSON.parse(text) : undefined };
    },
    async created(route, body) {
      const r = await stack.call('POST', route, body);
      if (r.status !== 201) throw new Error(`${route}: ${r.status} ${JSON.stringify(r.body)}`);
      return r.body;
    },
    async login(username, password, code = '') {
      const r = await stack.call('POST', '/auth/login', { username, password, code }, '');
      if (r.status !== 200) throw new Error(`login ${username}: ${r.status} ${JSON.stringify(r.body)}`);
      return r.body.token;
    },
    // A site "Berlin" with the fake Data Plane API as its proxy node.
    async proxySite() {
      const site = await stack.created('/sites', { name: 'Berlin' });
      const node = await stack.created('/proxy-nodes', {
        site_id: site.id,
        name: 'edge-1',
        type: 'haproxy',
        endpoint_url: dataplane.url,
        username: nodeUser,
        password: nodePassword,
        advertised_ipv4: '192.0.2.10',
        public_ipv4: '203.0.113.10',
      });
      return { site, node };
    },
    // vyr again on the same data directory (a staged restore ends the process by itself).
    async restart() {
      await stop(stack.vyr);
      stack.vyr = await launch();
      stack.token = await stack.login('admin', adminPassword);
    },
    async close() {
      await stop(stack.vyr);
      await Promise.all([stop(dataplane), stop(adguard)]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
  stack.token = await stack.login('admin', adminPassword);
  return stack;
}

// Debian's Chromium, headless, with nothing that reaches out of this machine. Playwright
// gives every launch a fresh temporary profile (it refuses a --user-data-dir of our own).
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A fresh page whose browser prefers `locale` (languages in order, e.g. ['fr-CH', 'de-DE']).
export async function newPage(browser, { languages = ['en-GB'], width = 1280, height = 860 } = {}) {
  const context = await browser.newContext({ locale: languages[0], viewport: { width, height } });
  await context.addInitScript((langs) => {
    Object.defineProperty(navigator, 'languages', { get: () => langs });
    Object.defineProperty(navigator, 'language', { get: () => langs[0] });
  }, languages);
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  // Refused calls (a wrong password, a route this server lacks) are logged by Chromium too;
  // only script errors count here.
  page.on('console', (msg) => {
    if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) page.errors.push(msg.text());
  });
  return page;
}

export async function signIn(page, stack, username = 'admin', password = adminPassword) {
  await page.goto(`${stack.base}/`);
  await page.getByLabel(/Username|Benutzername/).fill(username);
  await page.getByLabel(/^(Password|Passwort)$/).fill(password);
  await page.getByRole('button', { name: /Sign in|Anmelden/ }).click();
}

// The same claims as `token`, signed under the token key, with an `exp` in the past: what a
// tab holds once its session has run out.
export function expiredToken(token) {
  const [header, payload] = token.split('.');
  const claims = JSON.parse(Buffer.from(payload, 'base64url').toString());
  claims.exp = Math.floor(Date.now() / 1000) - 60;
  const body = `${header}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}`;
  return `${body}.${createHmac('sha256', jwtSecret).update(body).digest('base64url')}`;
}

// Polls `check` until it is truthy (the reconciler and the views' timers take their time).
export async function eventually(check, ms = 60000) {
  const until = Date.now() + ms;
  let last;
  while (Date.now() < until) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  throw new Error(`never held: ${last}`);
}
