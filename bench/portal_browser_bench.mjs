// Browser figures of the portal, each a ratio measured in this run:
//  - first row of a 10,000-entry folder painted, cold and warm, against
//    Chromium's first paint of a static page of the same 100 rows from nginx
//    (median of 5);
//  - scrolling the listing to row 10,000 against an in-page loop that fetches
//    the same pages and appends their rows;
//  - a file through the Upload button against curl -T of it, and the same
//    file sent by a bare XMLHttpRequest from a page of the server (the
//    browser's own ceiling, which the button cannot pass).
// Started by bench/portal_bench.sh (which provides nginx).

import { execFileSync } from 'node:child_process';
import { writeFileSync, openSync, ftruncateSync, closeSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { Server, launchBrowser } from '../tests/portal/harness.mjs';

const NGINX = process.env.ZARNDB_BENCH_NGINX;
const NGINX_ROOT = process.env.ZARNDB_BENCH_NGINX_ROOT;
const WORK = process.env.ZARNDB_BENCH_DIR;
const ENTRIES = Number(process.env.ZARNDB_BENCH_PORTAL_ENTRIES ?? 10000);
const UPLOAD_BYTES = Number(process.env.ZARNDB_BENCH_UPLOAD_BYTES ?? 1024 * 1024 * 1024);
const RUNS = 5;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const line = (label, ours, anchor, unit, target) => console.log(
  `${label.padEnd(44)} zarndb ${ours.toFixed(1).padStart(10)} ${unit}  anchor ${anchor.toFixed(1).padStart(10)} ${unit}  ratio ${(ours / anchor).toFixed(3)} (target ${target})`);

const server = await new Server({ auth: 'disabled' }).start();
const browser = await launchBrowser();
try {
  // The folder, through the batch of PUTs a client would make.
  const names = Array.from({ length: ENTRIES }, (_, i) => `f${String(i).padStart(5, '0')}.txt`);
  for (let i = 0; i < names.length; i += 64) {
    await Promise.all(names.slice(i, i + 64).map((n) => server.put(`/big/${n}`, null, 'x', 'text/plain')));
  }
  const rows = names.slice(0, 100).map((n) => `<tr><td>\u{1F4C4} ${n}</td><td>1 B</td><td>2026/01/01 00:00:00</td><td>2026/01/01 00:00:00</td></tr>`).join('');
  writeFileSync(join(NGINX_ROOT, 'rows.html'), `<!DOCTYPE html><html><head><meta charset="utf-8"><title>rows</title></head><body><table>${rows}</table></body></html>`);

  const prefs = JSON.stringify({ file_browser: { tabs: [{ id: 'tab-1', name: 'Database', path: '/big/', view_mode: 'list', page_size: 100 }],
    active_tab_id: 'tab-1', tab_counter: 1 } });
  const firstRowScript = `
    new MutationObserver((_, obs) => {
      if (document.querySelector('zarn-files .zarn-fb__row')) {
        window.__firstRow = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });`;

  const portalFirstRow = async (context) => {
    const page = await context.newPage();
    await page.goto(server.url('/?page=files'));
    await page.waitForFunction(() => window.__firstRow !== undefined);
    const t = await page.evaluate(() => window.__firstRow);
    await page.close();
    return t;
  };
  const staticFirstPaint = async (context) => {
    const page = await context.newPage();
    await page.goto(`${NGINX}/rows.html`);
    await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
    const t = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime);
    await page.close();
    return t;
  };
  const portalContext = async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(`localStorage.setItem('zarndb-preferences-fallback', ${JSON.stringify(prefs)});${firstRowScript}`);
    return context;
  };

  const cold = [];
  const warm = [];
  const staticCold = [];
  const staticWarm = [];
  for (let i = 0; i < RUNS; i++) {
    let c = await portalContext();
    cold.push(await portalFirstRow(c));
    warm.push(await portalFirstRow(c));
    await c.close();
    c = await browser.newContext();
    staticCold.push(await staticFirstPaint(c));
    staticWarm.push(await staticFirstPaint(c));
    await c.close();
  }
  // Here lower is better: the ratio is ours over the anchor (target at most).
  line('first row painted, cold (median of 5)', median(cold), median(staticCold), 'ms', '<= 5');
  line('first row painted, warm (median of 5)', median(warm), median(staticWarm), 'ms', '<= 4');

  // Scrolling to the last row, then the same pages by a plain loop.
  const context = await portalContext();
  const page = await context.newPage();
  await page.goto(server.url('/?page=files'));
  await page.waitForFunction(() => window.__firstRow !== undefined);
  const scrollMs = await page.evaluate(async (total) => {
    const listing = document.querySelector('zarn-files .zarn-fb__listing');
    const count = () => listing.querySelectorAll('.zarn-fb__row').length;
    const first = listing.querySelector('.zarn-fb__row');
    const start = performance.now();
    while (count() < total) {
      const before = count();
      listing.scrollTop = listing.scrollHeight;
      await new Promise((resolve) => {
        const obs = new MutationObserver(() => {
          if (count() > before) {
            obs.disconnect();
            resolve();
          }
        });
        obs.observe(listing, { childList: true, subtree: true });
      });
    }
    const ms = performance.now() - start;
    if (listing.querySelector('.zarn-fb__row') !== first) throw new Error('shown rows were rebuilt');
    return ms;
  }, ENTRIES);
  const loopMs = await page.evaluate(async (total) => {
    const table = document.createElement('table');
    document.body.append(table);
    const start = performance.now();
    for (let offset = 0; offset < total; offset += 100) {
      const r = await fetch(`/files/big/?limit=100&offset=${offset}&sort=name&order=asc`);
      const { items } = await r.json();
      const frag = document.createDocumentFragment();
      for (const it of items) {
        const tr = document.createElement('tr');
        for (const v of [it.name, it.size, it.created_at, it.updated_at]) {
          const td = document.createElement('td');
          td.textContent = String(v);
          tr.append(td);
        }
        frag.append(tr);
      }
      table.append(frag);
      await new Promise(requestAnimationFrame);
    }
    const ms = performance.now() - start;
    table.remove();
    return ms;
  }, ENTRIES);
  line(`scroll to row ${ENTRIES}`, scrollMs, loopMs, 'ms', '<= 3');

  // A file through the Upload button, then the same file with curl -T.
  const file = join(WORK, 'upload.bin');
  const fd = openSync(file, 'w');
  ftruncateSync(fd, UPLOAD_BYTES);
  closeSync(fd);
  await page.evaluate(() => document.querySelector('zarn-files zarn-file-browser-portal')._navigate('/'));
  await page.waitForSelector('zarn-files input.zarn-fb__file-input', { state: 'attached' });
  const t0 = Date.now();
  await page.setInputFiles('zarn-files input.zarn-fb__file-input', file);
  await page.waitForFunction(() => document.querySelector('zarn-files .zarn-fb__upload-title')?.textContent === 'Upload complete',
    null, { timeout: 600000, polling: 50 });
  const buttonMBs = UPLOAD_BYTES / 1e6 / ((Date.now() - t0) / 1000);
  const curlMBs = Number(execFileSync('curl', ['-s', '-o', '/dev/null', '-T', file, '-w', '%{speed_upload}',
    server.url('/files/upload-curl.bin')]).toString()) / 1e6;
  line(`Upload button, ${UPLOAD_BYTES >> 20} MiB`, buttonMBs, curlMBs, 'MB/s', '>= 0.7');
  await page.evaluate(() => {
    const input = Object.assign(document.createElement('input'), { type: 'file', id: 'bench-xhr-input' });
    input.onchange = () => {
      const started = performance.now();
      const xhr = new XMLHttpRequest();
      xhr.open('PUT', '/files/upload-xhr.bin');
      xhr.setRequestHeader('Content-Type', 'application/octet-stream');
      xhr.onloadend = () => { window.__xhrMs = xhr.status === 201 ? performance.now() - started : -1; };
      xhr.send(input.files[0]);
    };
    document.body.append(input);
  });
  await page.setInputFiles('#bench-xhr-input', file);
  await page.waitForFunction(() => window.__xhrMs !== undefined, null, { timeout: 600000, polling: 50 });
  const xhrMs = await page.evaluate(() => window.__xhrMs);
  if (xhrMs < 0) throw new Error('the bare XMLHttpRequest upload failed');
  line(`bare XMLHttpRequest PUT, ${UPLOAD_BYTES >> 20} MiB`, UPLOAD_BYTES / 1e6 / (xhrMs / 1000), curlMBs, 'MB/s', 'report');
  rmSync(file, { force: true });
  await context.close();
} finally {
  await browser.close();
  await server.dispose();
}
