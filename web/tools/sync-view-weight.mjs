// What the synchronisation and DNS-record views cost at fleet size, beside the sites view as
// the yardstick: time to the first row, bytes per 10 s poll of the sync view with synced
// objects hidden (and shown), what a hidden tab still fetches, DOM nodes and JS heap. The
// scene: 3 sites, NODES proxy nodes (FAILING of them pointing at a closed port) and 2 DNS
// nodes, with every service planned onto them. A figure for people, no pass mark.
//   VYR_EXECUTABLE=… VYR_FAKE_DATAPLANE=… VYR_FAKE_ADGUARD=… node tools/sync-view-weight.mjs [services…]
// Options (environment): NODES (20), FAILING (3), POLLS (3), PARALLEL (creates at once, 8),
// RECONCILE (reconciler interval in s, 0 = off: every object stays PENDING), ROUNDS (first-row
// timings per view, 5; the median counts).
import { launchBrowser, newPage, nodePassword, nodeUser, signIn, startStack } from '../test/browser/harness.mjs';
import { bytesWhileHidden, setTabHidden } from './tab-visibility.mjs';

const counts = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (counts.length === 0) counts.push(1000);
const nodeCount = Number(process.env.NODES || 20);
const failing = Number(process.env.FAILING || 3);
const polls = Number(process.env.POLLS || 3);
const parallel = Number(process.env.PARALLEL || 8);
const reconcile = Number(process.env.RECONCILE || 0);
const rounds = Number(process.env.ROUNDS || 5);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function scene(stack, total) {
  const sites = [];
  for (const name of ['Berlin', 'Hamburg', 'München']) sites.push(await stack.created('/sites', { name }));
  const names = Array.from({ length: total }, (_, i) => `svc-${String(i).padStart(5, '0')}.example.org`);
  for (let i = 0; i < names.length; i += parallel) {
    await Promise.all(
      names.slice(i, i + parallel).map((hostname) =>
        stack.created('/hosts', { hostname, aliases: [`www.${hostname}`], target_address: '10.0.4.1', target_port: 8080 }),
      ),
    );
  }
  // The nodes last: each one's planning run gives it every service's objects.
  for (let i = 0; i < nodeCount; i++) {
    await stack.created('/proxy-nodes', {
      site_id: sites[i % sites.length].id,
      name: `edge-${String(i + 1).padStart(2, '0')}`,
      type: 'haproxy',
      endpoint_url: i < failing ? 'http://127.0.0.1:9' : stack.dataplane.url,
      username: nodeUser,
      password: nodePassword,
      advertised_ipv4: `192.0.2.${10 + i}`,
      public_ipv4: `203.0.113.${10 + i}`,
    });
  }
  for (let i = 0; i < 2; i++) {
    await stack.created('/dns-nodes', {
      site_id: sites[i].id,
      name: `adguard-${i + 1}`,
      type: 'adguard_home',
      endpoint_url: stack.adguard.url,
      username: nodeUser,
      password: nodePassword,
    });
  }
}

// Bytes on the wire per request path, from a CDP session.
async function wire(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Performance.enable');
  const urls = new Map();
  const log = [];
  cdp.on('Network.responseReceived', (e) => urls.set(e.requestId, e.response.url));
  cdp.on('Network.loadingFinished', (e) => {
    const url = urls.get(e.requestId);
    if (url) log.push({ path: new URL(url).pathname, search: new URL(url).search, bytes: e.encodedDataLength });
  });
  const heapMiB = async () => (await cdp.send('Runtime.getHeapUsage')).usedSize / 1024 / 1024;
  return { log, heapMiB, cdp };
}

// Each view marks when its rows are first in its DOM (page time), so that the first row can
// be told apart into the calls it waits for and its own work.
async function markRows(page, tags) {
  await page.evaluate((list) => {
    window.__rowsAt = {};
    window.__paintedAt = {};
    window.__laidOutAt = {};
    for (const tag of list) {
      const proto = customElements.get(tag).prototype;
      const updated = proto.updated;
      proto.updated = function (changed) {
        if (!this.__rowsSeen && this.renderRoot.querySelector('tbody tr')) {
          this.__rowsSeen = true;
          window.__rowsAt[tag] = performance.now();
          // Style and layout of the rows, forced here to be timed on their own.
          void this.renderRoot.querySelector('tbody').offsetHeight;
          window.__laidOutAt[tag] = performance.now();
          // The frame that lays the rows out and paints them.
          requestAnimationFrame(() => (window.__paintedAt[tag] = performance.now()));
        }
        return updated?.call(this, changed);
      };
    }
  }, tags);
}

// From the route change to the first data row of `tag`, in page time: the API calls the view
// made (start, first byte, end), when its rows were in its DOM and the frame that painted them.
// `ms` is what Playwright's wait saw; its retries back off (0, 20, 50, 100 ms ...), so a view
// that is ready 10 ms later can be seen 100 ms later: the painted frame is the figure.
async function firstRow(page, route, tag) {
  await page.evaluate(() => (location.hash = 'account'));
  await page.locator('vyr-account').waitFor({ state: 'attached' });
  await page.evaluate(() => performance.clearResourceTimings());
  const began = Date.now();
  const t0 = await page.evaluate((r) => {
    const t = performance.now();
    location.hash = r;
    return t;
  }, route);
  await page.locator(`${tag} tbody tr`).first().waitFor({ timeout: 120000 });
  const ms = Date.now() - began;
  const parts = await page.evaluate(
    ({ t0, tag }) => {
      const calls = performance
        .getEntriesByType('resource')
        .filter((e) => e.name.includes('/api/v1/') && e.startTime >= t0)
        .map((e) => ({ path: new URL(e.name).pathname, start: e.startTime - t0, firstByte: e.responseStart - t0, end: e.responseEnd - t0 }));
      return { calls, rows: window.__rowsAt[tag] - t0, laidOut: window.__laidOutAt[tag] - t0, painted: window.__paintedAt[tag] - t0 };
    },
    { t0, tag },
  );
  return { ms, ...parts };
}

// The median first row of one view, and where its time went (medians over the rounds).
function firstRowFigures(rounds) {
  const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const calls = rounds.map((r) => r.calls);
  const fetchStart = med(calls.map((c) => Math.min(...c.map((x) => x.start))));
  const answered = med(calls.map((c) => Math.max(...c.map((x) => x.end))));
  const perCall = {};
  for (const c of calls.flat()) (perCall[c.path] ||= []).push(c);
  return {
    ms: med(rounds.map((r) => r.painted)),
    seen: med(rounds.map((r) => r.ms)),
    parts: `calls from ${fetchStart.toFixed(0)} ms, answered at ${answered.toFixed(0)} ms (${Object.entries(perCall)
      .map(([path, c]) => `${path.replace('/api/v1', '')} ${med(c.map((x) => x.start)).toFixed(0)}-${med(c.map((x) => x.firstByte)).toFixed(0)}-${med(c.map((x) => x.end)).toFixed(0)} ms`)
      .join(', ')}), rows at ${med(rounds.map((r) => r.rows)).toFixed(0)} ms, laid out at ${med(rounds.map((r) => r.laidOut)).toFixed(0)} ms, painted at ${med(rounds.map((r) => r.painted)).toFixed(0)} ms`,
  };
}

// The elements of the view `tag`, its shadow roots included; the view itself is found inside
// the shell's shadow root.
const domNodes = (page, tag) =>
  page.evaluate((t) => {
    const count = (root) => [...root.querySelectorAll('*')].reduce((n, el) => n + 1 + (el.shadowRoot ? count(el.shadowRoot) : 0), 0);
    const find = (root) => {
      const hit = root.querySelector(t);
      if (hit) return hit;
      for (const el of root.querySelectorAll('*')) {
        const inner = el.shadowRoot && find(el.shadowRoot);
        if (inner) return inner;
      }
      return null;
    };
    const el = find(document);
    return el ? 1 + count(el.shadowRoot || el) : 0;
  }, tag);

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;

async function pollBytes(log, from) {
  const summaries = () => log.slice(from).filter((r) => r.path === '/api/v1/sync/summary').length;
  const began = Date.now();
  while (summaries() < polls && Date.now() - began < polls * 30000) await sleep(200);
  await sleep(1500);
  const seen = summaries();
  const bytes = log
    .slice(from)
    .filter((r) => r.path.startsWith('/api/v1/sync'))
    .reduce((s, r) => s + r.bytes, 0);
  return { seen, perPoll: seen ? bytes / seen : bytes };
}

// The planning runs the node creations started are over once the number of objects stays.
async function planningDone(stack) {
  const objects = async () => Object.values((await stack.call('GET', '/sync/summary')).body).reduce((a, b) => a + b, 0);
  let last = -1;
  for (let same = 0; same < 3; ) {
    const now = await objects();
    same = now === last ? same + 1 : 0;
    last = now;
    await sleep(2000);
  }
}

async function measure(browser, stack, total) {
  const page = await newPage(browser, { width: 1440, height: 900 });
  const { log, heapMiB } = await wire(page);
  await signIn(page, stack);
  await page.locator('vyr-hosts').waitFor({ state: 'attached' });
  const objects = Object.values((await stack.call('GET', '/sync/summary')).body).reduce((a, b) => a + b, 0);

  await markRows(page, ['vyr-sites', 'vyr-sync', 'vyr-records']);
  const sitesRounds = [];
  const syncRounds = [];
  const recordsRounds = [];
  for (let i = 0; i < rounds; i++) {
    sitesRounds.push(await firstRow(page, 'sites', 'vyr-sites'));
    syncRounds.push(await firstRow(page, 'sync', 'vyr-sync'));
    recordsRounds.push(await firstRow(page, 'records', 'vyr-records'));
  }
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const sites = firstRowFigures(sitesRounds);
  const sync = firstRowFigures(syncRounds);
  const records = firstRowFigures(recordsRounds);

  // Each answer the two views wait for, alone (median of 5), to tell the server's share.
  const answerMs = {};
  for (const route of ['/sites', '/sync/summary', '/sync?unsynced=1&offset=0&limit=50&payload=0']) {
    const times = [];
    for (let i = 0; i < 5; i++) {
      const began = Date.now();
      const r = await stack.call('GET', route);
      if (r.status !== 200) throw new Error(`${route}: ${r.status}`);
      times.push(Date.now() - began);
    }
    answerMs[route] = median(times);
  }

  await page.evaluate(() => (location.hash = 'sync'));
  await page.locator('vyr-sync tbody tr td:not(.empty)').first().waitFor({ timeout: 120000 });
  await sleep(1000);
  const syncDom = await domNodes(page, 'vyr-sync');
  const heap = await heapMiB();
  const hiding = await pollBytes(log, log.length);
  await page.locator('vyr-sync').getByLabel(/Hide synced objects|Abgeglichene Objekte ausblenden/).uncheck();
  const showing = await pollBytes(log, log.length);
  await page.locator('vyr-sync').getByLabel(/Hide synced objects|Abgeglichene Objekte ausblenden/).check();

  const hiddenBytes = await bytesWhileHidden(page, log);

  await setTabHidden(page, false);
  await page.evaluate(() => (location.hash = 'records'));
  await page.locator("vyr-records tbody tr").first().waitFor({ timeout: 120000 });
  const recordsDom = await domNodes(page, 'vyr-records');
  await page.context().close();

  console.log(`\n${total} services × ${nodeCount} proxy nodes (${failing} failing) + 2 DNS nodes: ${objects} managed objects`);
  const ms = (n) => `${n.toFixed(0)} ms`;
  console.log(`  first row painted: sites ${ms(sites.ms)}, sync ${ms(sync.ms)} (${(sync.ms / sites.ms).toFixed(2)}x), DNS records ${ms(records.ms)} (${(records.ms / sites.ms).toFixed(2)}x)`);
  console.log(`  first row as Playwright's wait saw it: sites ${sites.seen} ms, sync ${sync.seen} ms (${(sync.seen / sites.seen).toFixed(2)}x), DNS records ${records.seen} ms`);
  console.log(`    sites: ${sites.parts}`);
  console.log(`    sync: ${sync.parts}`);
  console.log(`    DNS records: ${records.parts}`);
  console.log(`  answers alone: ${Object.entries(answerMs).map(([r, ms]) => `GET ${r} ${ms} ms`).join(', ')}`);
  console.log(`  sync poll, synced hidden: ${kib(hiding.perPoll)} per poll (${hiding.seen} polls)`);
  console.log(`  sync poll, synced shown:  ${kib(showing.perPoll)} per poll (${showing.seen} polls)`);
  console.log(`  hidden tab, 25 s: ${kib(hiddenBytes)} transferred`);
  console.log(`  sync view: ${syncDom} DOM nodes, JS heap ${heap.toFixed(1)} MiB; DNS-record view: ${recordsDom} DOM nodes`);
}

const browser = await launchBrowser();
try {
  for (const total of counts) {
    const stack = await startStack({ reconcileSeconds: reconcile });
    try {
      const t0 = Date.now();
      await scene(stack, total);
      console.log(`${total} services and ${nodeCount + 2} nodes created in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
      await planningDone(stack);
      await measure(browser, stack, total);
    } finally {
      await stack.close();
    }
  }
} finally {
  await browser.close();
}
