// The services view's first row at fleet size, against the same view with 5 services, in one
// run: the real vyr (reconciler off) with 20 proxy nodes over two sites and one DNS node,
// services cloned in SQL from one made through the API, and 100 proxy objects plus 5 DNS
// records per service in the work queue. Each size is timed after a restart (the server's
// caches cold: the first /sync/hosts is computed) and then warm; the figures are medians.
//
//   node bench/services_view_bench.mjs [build dir, default ./build] [large count, default 5000]
import { spawnSync } from 'node:child_process';
import path from 'node:path';

const build = path.resolve(process.argv[2] || 'build');
const large = Number(process.argv[3] || 5000);
process.env.VYR_EXECUTABLE ||= path.join(build, 'cmd/app/vyr');
process.env.VYR_FAKE_DATAPLANE ||= path.join(build, 'tests/fakes/dataplane/standalone/vyr_fake_dataplane');
process.env.VYR_FAKE_ADGUARD ||= path.join(build, 'tests/fakes/adguard/vyr_fake_adguard');
const { launchBrowser, newPage, signIn, startStack } = await import('../web/test/browser/harness.mjs');

const runs = 5;
// What the services view asks for before it shows a row.
const viewCalls = ['/hosts', '/pools', '/sites', '/ip-groups', '/certificates', '/sync/hosts', '/acme-accounts', '/dns-providers',
  '/profiles', '/security-profiles', '/hosts/metrics', '/proxy-nodes', '/error-profiles'];
const proxyNodes = 20;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const hostname = (i) => `svc-${String(i).padStart(5, '0')}.example.org`;

function sqlite(dbPath, sql) {
  const r = spawnSync('sqlite3', [dbPath], { input: `.timeout 30000\n${sql}`, encoding: 'utf8', maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout.trim();
}

// Services 1..count: clones of service 1 (with its links), and every service's objects.
function seed(dbPath, count) {
  const columns = sqlite(dbPath, "SELECT group_concat(quote(name), ',') FROM pragma_table_info('proxy_hosts') WHERE name <> 'id'");
  const names = columns.split(',').map((c) => c.replaceAll("'", '"'));
  const selected = names.map((c) => (c === '"hostname"' ? "printf('svc-%05d.example.org', n.i)" : `h.${c}`)).join(', ');
  const links = sqlite(dbPath, "SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) c WHERE m.type = 'table' AND c.name = 'proxy_host_id'")
    .split('\n')
    .filter(Boolean);
  const cloneLinks = links
    .map((table) => {
      const cols = sqlite(dbPath, `SELECT group_concat(quote(name), ',') FROM pragma_table_info('${table}') WHERE name NOT IN ('id', 'proxy_host_id')`)
        .split(',')
        .filter(Boolean)
        .map((c) => c.replaceAll("'", '"'));
      const list = ['"proxy_host_id"', ...cols].join(', ');
      return `INSERT INTO "${table}" (${list}) SELECT h.id, ${cols.map((c) => `l.${c}`).join(', ') || 'NULL'} FROM "${table}" l, proxy_hosts h WHERE l.proxy_host_id = 1 AND h.id > 1;`;
    })
    .join('\n');
  sqlite(
    dbPath,
    `BEGIN;
DELETE FROM proxy_hosts WHERE id > 1;
UPDATE proxy_hosts SET hostname = '${hostname(1)}' WHERE id = 1;
WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
INSERT INTO proxy_hosts (${names.join(', ')}) SELECT ${selected} FROM proxy_hosts h, n WHERE h.id = 1;
${cloneLinks}
DELETE FROM managed_objects;
WITH kinds(kind) AS (VALUES ('backend'), ('route'), ('cert'), ('ratelimit'), ('bind'))
INSERT INTO managed_objects (created_at, updated_at, node_kind, node_id, kind, key, payload, remote_id, state,
  deleting, adopted, attempts, last_error, last_synced_at, source_kind, source_id)
SELECT '2026-12-16 10:00:00.123+00:00', '2026-12-16 10:00:00.123+00:00', 'proxy', p.id, k.kind,
  CASE k.kind WHEN 'backend' THEN 'vyr_host_' || h.id WHEN 'bind' THEN h.id || ':443' ELSE h.hostname END,
  '{"name":"vyr_host_' || h.id || '","balance":"roundrobin","server":[{"name":"target","address":"10.0.0.1","port":80}]}',
  'vyr_' || h.id, CASE WHEN (h.id * 31 + p.id) % 97 = 0 THEN 'FAILED' WHEN (h.id * 31 + p.id) % 89 = 0 THEN 'PENDING' ELSE 'SYNCED' END,
  0, 0, 0, '', '2026-12-16 10:00:00.123+00:00', 'proxy_host', h.id
FROM proxy_hosts h, proxy_nodes p, kinds k;
WITH records(type) AS (VALUES ('A'), ('AAAA'), ('CNAME'), ('TXT'), ('MX'))
INSERT INTO managed_objects (created_at, updated_at, node_kind, node_id, kind, key, payload, remote_id, state,
  deleting, adopted, attempts, last_error, last_synced_at, source_kind, source_id)
SELECT '2026-12-16 10:00:00.123+00:00', '2026-12-16 10:00:00.123+00:00', 'dns', d.id, 'record', h.hostname || '/' || r.type,
  '{"name":"' || h.hostname || '","values":["192.0.2.10"]}', '', 'SYNCED', 0, 0, 0, '', '2026-12-16 10:00:00.123+00:00',
  'proxy_host', h.id
FROM proxy_hosts h, dns_nodes d, records r;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);`,
  );
  return Number(sqlite(dbPath, 'SELECT count(*) FROM managed_objects'));
}

// Opens the console on the signed-in page until the first service's row shows: cold (once,
// right after a restart), then warm (median of the following openings).
async function firstRow(page, base) {
  const times = [];
  for (let i = 0; i <= runs; i++) {
    const started = Date.now();
    await page.goto(`${base}/`);
    await page.getByRole('link', { name: hostname(1), exact: true }).waitFor({ timeout: 120000 });
    times.push(Date.now() - started);
  }
  return { cold: times[0], warm: median(times.slice(1)) };
}

async function timedCall(stack, route) {
  const started = Date.now();
  const r = await stack.call('GET', route);
  if (r.status >= 500) throw new Error(`${route}: ${r.status}`);
  return Date.now() - started;
}

const stack = await startStack({ reconcileSeconds: 0 });
const browser = await launchBrowser();
try {
  const sites = [await stack.created('/sites', { name: 'Berlin' }), await stack.created('/sites', { name: 'Hamburg' })];
  for (let i = 1; i <= proxyNodes; i++) {
    await stack.created('/proxy-nodes', {
      site_id: sites[i % 2].id,
      name: `edge-${i}`,
      type: 'haproxy',
      endpoint_url: stack.dataplane.url,
      username: 'vyr',
      password: 'node-pw-3',
      advertised_ipv4: '192.0.2.10',
      public_ipv4: `203.0.113.${i}`,
    });
  }
  await stack.created('/dns-nodes', { site_id: sites[0].id, name: 'adguard-1', type: 'adguard_home', endpoint_url: stack.adguard.url, username: 'vyr', password: 'node-pw-3' });
  await stack.created('/hosts', { hostname: hostname(1), target_address: '10.0.4.1', target_port: 80 });
  const dbPath = path.join(stack.dir, 'vyr.db');

  const rows = [];
  for (const count of [5, large]) {
    const objects = seed(dbPath, count);
    await stack.restart();
    const page = await newPage(browser);
    await signIn(page, stack);
    await page.getByRole('link', { name: hostname(1), exact: true }).waitFor({ timeout: 120000 });
    // The sign-in filled the caches; a restart empties them again for the cold figure (the
    // page is away meanwhile, so that its poll does not fill them first).
    await page.goto('about:blank');
    await stack.restart();
    const shown = await firstRow(page, stack.base);
    // Each answer the view waits for, one at a time after a restart: cold, then warm.
    await stack.restart();
    const calls = {};
    for (const route of viewCalls) calls[route] = [await timedCall(stack, route)];
    for (let i = 0; i < runs; i++) for (const route of viewCalls) calls[route].push(await timedCall(stack, route));
    for (const route of viewCalls) calls[route] = { cold: calls[route][0], warm: median(calls[route].slice(1)) };
    rows.push({ count, objects, ...shown, calls });
    await page.context().close();
  }
  console.log('| services | nodes | objects | first row cold ms | first row warm ms |');
  console.log('|---|---|---|---|---|');
  for (const r of rows) console.log(`| ${r.count} | ${proxyNodes} | ${r.objects} | ${r.cold} | ${r.warm} |`);
  console.log(`\n| answer | ${rows.map((r) => `${r.count} cold ms | ${r.count} warm ms`).join(' | ')} |`);
  console.log(`|---|${rows.map(() => '---|---|').join('')}`);
  for (const route of viewCalls) {
    console.log(`| GET ${route} | ${rows.map((r) => `${r.calls[route].cold} | ${r.calls[route].warm}`).join(' | ')} |`);
  }
  const [small, big] = rows;
  console.log(`first row ratio ${large} / 5: cold ${(big.cold / small.cold).toFixed(2)}, warm ${(big.warm / small.warm).toFixed(2)}`);
} finally {
  await browser.close();
  await stack.close();
}
