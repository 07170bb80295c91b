// The built console ($VYR_CONSOLE_DIST, else build/cmd/app/dist: written by the build before the
// tests run): the page loads
// only its own hashed files, carries no inline script, and the bundle stays small.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const dist = process.env.VYR_CONSOLE_DIST
  ? path.resolve(process.env.VYR_CONSOLE_DIST)
  : path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../build/cmd/app/dist');

test('the page names its hashed script and stylesheet and nothing from elsewhere', { skip: !existsSync(dist) && 'not built' }, () => {
  const page = readFileSync(path.join(dist, 'index.html'), 'utf8');
  const assets = readdirSync(path.join(dist, 'assets'));
  const script = assets.find((n) => /^app-[A-Z0-9]+\.js$/.test(n));
  const style = assets.find((n) => /^style-[A-Z0-9]+\.css$/.test(n));
  assert.ok(script && style, assets.join(', '));
  assert.match(page, new RegExp(`<script type="module" src="/assets/${script}"></script>`));
  assert.match(page, new RegExp(`<link rel="stylesheet" href="/assets/${style}">`));
  assert.match(page, /<html lang="de">/);
  assert.match(page, /<title>VYR — Vyrandel<\/title>/);
  assert.match(page, /<body>\s*<vyr-app><\/vyr-app>\s*<\/body>/);
  // Every script comes from a file (the Content-Security-Policy allows nothing else).
  assert.equal(page.match(/<script/g).length, 1);
  assert.doesNotMatch(page, /https?:\/\//);
  for (const icon of ['favicon.svg', 'vyr-icon.svg', 'apple-touch-icon.png']) assert.ok(existsSync(path.join(dist, icon)), icon);

  const gzipped = [script, style].reduce((sum, n) => sum + gzipSync(readFileSync(path.join(dist, 'assets', n))).length, 0);
  assert.ok(gzipped < 150 * 1024, `${gzipped} bytes gzipped`);
  // Nothing is fetched from another host at run time.
  assert.doesNotMatch(readFileSync(path.join(dist, 'assets', script), 'utf8'), /fetch\(\s*["'`]https?:/);
});
