// What the services view's 10 s poll costs at scale: bytes transferred per poll (by path, as
// the browser counts them on the wire) and main-thread time per poll, at 1,000 and 5,000
// services by default, and what a hidden tab still fetches. A figure for people, no pass mark.
//   VYR_EXECUTABLE=… VYR_FAKE_DATAPLANE=… VYR_FAKE_ADGUARD=… node tools/poll-weight.mjs [counts…]
// Options (environment): POLLS (polls measured, default 3), PARALLEL (creates at once, 8).
import { launchBrowser, newPage, signIn, startStack } from '../test/browser/harness.mjs';
import { bytesWhileHidden } from './tab-visibility.mjs';

const counts = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (counts.length === 0) counts.push(1000, 5000);
const polls = Number(process.env.POLLS || 3);
const parallel = Number(process.env.PARALLEL || 8);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function scene(stack, total) {
  const site = await stack.created('/sites', { name: 'Berlin' });
  const names = Array.from({ length: total }, (_, i) => `svc-${String(i).padStart(5, '0')}.example.org`);
  for (let i = 0; i < names.length; i += parallel) {
    await Promise.all(
      names.slice(i, i + parallel).map((hostname) =>
        stack.created('/hosts', { hostname, aliases: [`www.${hostname}`], target_address: '10.0.4.1', target_port: 8080 }),
      ),
    );
  }
  // The node last: one planning run gives every service its objects (left pending: the
  // reconciler is off), so /sync carries what it carries in a fleet.
  await stack.created('/proxy-nodes', {
    site_id: site.id,
    name: 'edge-1',
    type: 'haproxy',
    endpoint_url: stack.dataplane.url,
    username: 'vyr',
    password: 'node-pw-3',
    advertised_ipv4: '192.0.2.10',
    public_ipv4: '203.0.113.10',
  });
}

// Network accounting over a CDP session: bytes on the wire per request path.
async function wire(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Performance.enable');
  const urls = new Map();
  const log = [];
  cdp.on('Network.responseReceived', (e) => {
    const enc = Object.entries(e.response.headers || {}).find(([k]) => k.toLowerCase() === 'content-encoding');
    urls.set(e.requestId, { url: e.response.url, encoding: enc ? enc[1] : '' });
  });
  cdp.on('Network.loadingFinished', (e) => {
    const seen = urls.get(e.requestId);
    if (!seen) return;
    const path = new URL(seen.url).pathname;
    log.push({ path, bytes: e.encodedDataLength, encoding: seen.encoding, at: Date.now() });
  });
  const taskSeconds = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'TaskDuration').value;
  };
  return { log, taskSeconds };
}

const kib = (n) => `${(n / 1024).toFixed(0)} KiB`;

async function measure(browser, stack, total) {
  const page = await newPage(browser, { width: 1440, height: 900 });
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push(e.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  const { log, taskSeconds } = await wire(page);
  await signIn(page, stack);
  await page.getByText(`Page 1 of ${Math.ceil(total / 20)}`).waitFor({ timeout: 120000 });
  await sleep(1500);

  const hostsPolls = () => log.filter((r) => r.path === '/api/v1/hosts').length;
  const start = log.length;
  const firstPoll = hostsPolls();
  const task0 = await taskSeconds();
  await page.evaluate(() => (window.__longTasks = []));
  const began = Date.now();
  while (hostsPolls() < firstPoll + polls && Date.now() - began < polls * 30000) await sleep(200);
  // Let the last poll's answers arrive and render.
  await sleep(2500);
  const seen = hostsPolls() - firstPoll;
  const taskMs = ((await taskSeconds()) - task0) * 1000;
  const longTasks = await page.evaluate(() => window.__longTasks);
  const window_ = log.slice(start).filter((r) => r.path.startsWith('/api/v1/'));
  const byPath = new Map();
  for (const r of window_) {
    const p = byPath.get(r.path) || { bytes: 0, encoding: r.encoding };
    p.bytes += r.bytes;
    byPath.set(r.path, p);
  }
  const bytes = window_.reduce((s, r) => s + r.bytes, 0);

  // A hidden tab: what it still fetches in 25 s.
  const hiddenBytes = await bytesWhileHidden(page, log);
  await page.context().close();

  const per = (n) => (seen ? n / seen : n);
  console.log(`\n${total} services: ${seen} polls measured`);
  console.log(`  transferred per poll: ${kib(per(bytes))}`);
  for (const [path, p] of [...byPath].sort((a, b) => b[1].bytes - a[1].bytes).slice(0, 6)) {
    console.log(`    ${path.padEnd(28)} ${kib(per(p.bytes)).padStart(10)}  ${p.encoding || 'identity'}`);
  }
  console.log(`  main-thread task time per poll: ${per(taskMs).toFixed(0)} ms`);
  console.log(`  long tasks in the window: ${longTasks.length}, longest ${Math.max(0, ...longTasks).toFixed(0)} ms`);
  console.log(`  hidden tab, 25 s: ${kib(hiddenBytes)} transferred`);
  return { total, seen, bytesPerPoll: per(bytes), taskMsPerPoll: per(taskMs), hiddenBytes };
}

const browser = await launchBrowser();
try {
  for (const total of counts) {
    const stack = await startStack({ reconcileSeconds: 0 });
    try {
      const t0 = Date.now();
      await scene(stack, total);
      console.log(`${total} services created in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
      await measure(browser, stack, total);
    } finally {
      await stack.close();
    }
  }
} finally {
  await browser.close();
}
