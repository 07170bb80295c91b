// Builds the console into the folder named (else the build tree's cmd/app/dist): index.html,
// the icons, and under assets/ the content-hashed module script and stylesheet that the
// executable embeds.
import * as esbuild from 'esbuild';
import { cp, mkdir, readdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = process.argv[2] ? path.resolve(process.argv[2]) : path.resolve(here, '../build/cmd/app/dist');

await rm(dist, { recursive: true, force: true });
await mkdir(path.join(dist, 'assets'), { recursive: true });
await cp(path.join(here, 'public'), dist, { recursive: true });

const result = await esbuild.build({
  entryPoints: { app: path.join(here, 'src/main.js'), style: path.join(here, 'src/style.css') },
  bundle: true,
  format: 'esm',
  target: 'es2021',
  minify: true,
  legalComments: 'none',
  entryNames: '[name]-[hash]',
  outdir: path.join(dist, 'assets'),
  metafile: true,
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((p) => path.basename(p));
const script = outputs.find((n) => n.startsWith('app-') && n.endsWith('.js'));
const style = outputs.find((n) => n.startsWith('style-') && n.endsWith('.css'));
if (!script || !style) throw new Error(`bundle incomplete: ${outputs.join(', ')}`);

await writeFile(
  path.join(dist, 'index.html'),
  `<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VYR — Vyrandel</title>
<link rel="icon" type="image/svg+xml" href="/favicon.svg">
<link rel="apple-touch-icon" href="/apple-touch-icon.png">
<link rel="stylesheet" href="/assets/${style}">
<script type="module" src="/assets/${script}"></script>
</head>
<body>
<vyr-app></vyr-app>
</body>
</html>
`,
);
const files = await readdir(path.join(dist, 'assets'));
console.log(`console built into ${dist}: ${files.join(', ')}`);
