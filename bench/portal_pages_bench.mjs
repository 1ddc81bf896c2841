// Browser figures of the portal's list pages and dashboard, each a ratio
// measured in this run:
//  - 10,000 users, then 10,000 API keys: navigation to the list shown (all
//    cards in the document and a frame drawn) against Chromium loading a
//    static page of the same cards from nginx (median of 5);
//  - one search keystroke over 10,000 cards against an in-page loop hiding
//    the same cards (median of 9, layout forced in both);
//  - the dashboard's JS heap after 240 metrics updates against after 60.
// Started by bench/portal_bench.sh (which provides nginx).

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Server, launchBrowser } from '../tests/portal/harness.mjs';

const NGINX = process.env.ZARNDB_BENCH_NGINX;
const NGINX_ROOT = process.env.ZARNDB_BENCH_NGINX_ROOT;
const ITEMS = Number(process.env.ZARNDB_BENCH_PORTAL_ITEMS ?? 10000);
const RUNS = 5;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const line = (label, ours, anchor, unit, target) => console.log(
  `${label.padEnd(44)} zarndb ${ours.toFixed(1).padStart(10)} ${unit}  anchor ${anchor.toFixed(1).padStart(10)} ${unit}  ratio ${(ours / anchor).toFixed(3)} (target ${target})`);

// Records, in a frame callback, the first moment `ready()` holds.
const shownScript = (ready) => `
  (() => {
    const check = () => {
      if (${ready}) { window.__shown = performance.now(); return; }
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  })();`;

async function inBatches(count, make) {
  for (let i = 0; i < count; i += 64) {
    await Promise.all(Array.from({ length: Math.min(64, count - i) }, (_, j) => make(i + j)));
  }
}

const server = await new Server({ auth: 'self' }).start();
const browser = await launchBrowser();
try {
  const token = await server.token();
  const ok = async (r) => {
    if (!r.ok) throw new Error(`${r.status} ${await r.text()}`);
  };
  for (const sheet of ['tokens.css', 'components.css']) {
    writeFileSync(join(NGINX_ROOT, sheet), await (await fetch(server.url(`/shared/styles/${sheet}`))).text());
  }
  const index = await (await fetch(server.url('/'))).text();
  const inlineStyle = index.slice(index.indexOf('<style>'), index.indexOf('</style>') + 8);

  const measureList = async (name, tag) => {
    const ready = `document.querySelector('${tag} .admin-list')?.childElementCount >= ${ITEMS}`;
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(`localStorage.setItem('zarndb_token', ${JSON.stringify(token)});${shownScript(ready)}`);
    const ours = [];
    let cards = '';
    for (let i = 0; i < RUNS; i++) {
      const page = await context.newPage();
      await page.goto(server.url(`/?page=${name}`));
      await page.waitForFunction(() => window.__shown !== undefined, null, { timeout: 120000 });
      ours.push(await page.evaluate(() => window.__shown));
      if (i === 0) cards = await page.evaluate((t) => document.querySelector(`${t} .admin-list`).outerHTML, tag);
      await page.close();
    }
    await context.close();
    writeFileSync(join(NGINX_ROOT, `${name}.html`), '<!DOCTYPE html><html><head><meta charset="utf-8">' +
      '<link rel="stylesheet" href="/tokens.css"><link rel="stylesheet" href="/components.css">' +
      `${inlineStyle}</head><body><main class="main">${cards}</main></body></html>`);
    const anchor = [];
    const plain = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await plain.addInitScript(shownScript(`document.querySelectorAll('.admin-card').length >= ${ITEMS}`));
    for (let i = 0; i < RUNS; i++) {
      const page = await plain.newPage();
      await page.goto(`${NGINX}/${name}.html`);
      await page.waitForFunction(() => window.__shown !== undefined, null, { timeout: 120000 });
      anchor.push(await page.evaluate(() => window.__shown));
      await page.close();
    }
    await plain.close();
    line(`${ITEMS} ${name}: list shown (median of ${RUNS})`, median(ours), median(anchor), 'ms', '<= 3');
  };

  await inBatches(ITEMS, async (i) => ok(await server.call('POST', '/system/users', token,
    { username: `user-${String(i).padStart(5, '0')}`, email: `user-${i}@example.com` })));
  await measureList('users', 'zarn-users');

  // One keystroke: the page's search against a loop over the same cards.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(`localStorage.setItem('zarndb_token', ${JSON.stringify(token)});`);
    const page = await context.newPage();
    await page.goto(server.url('/?page=users'));
    await page.waitForFunction((n) => document.querySelector('zarn-users .admin-list')?.childElementCount >= n,
      ITEMS, { timeout: 120000 });
    const [ours, loop] = await page.evaluate(() => {
      const el = document.querySelector('zarn-users');
      const input = el.querySelector('.admin-search__input');
      const cards = [...el.querySelectorAll('.admin-card')];
      const keystroke = (text) => {
        const t0 = performance.now();
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        void document.body.offsetHeight;
        return performance.now() - t0;
      };
      const byLoop = (text) => {
        const t0 = performance.now();
        for (const c of cards) c.hidden = text !== '' && !c.textContent.toLowerCase().includes(text);
        void document.body.offsetHeight;
        return performance.now() - t0;
      };
      const a = [];
      const b = [];
      for (let i = 0; i < 9; i++) {
        a.push(keystroke('user-01'));
        keystroke('');
        b.push(byLoop('user-01'));
        byLoop('');
      }
      const med = (xs) => [...xs].sort((x, y) => x - y)[4];
      return [med(a), med(b)];
    });
    line(`search keystroke over ${ITEMS} cards (median of 9)`, ours, loop, 'ms', '<= 3');
    await context.close();
  }

  await inBatches(ITEMS, async (i) => ok(await server.call('POST', '/auth/keys', token, { label: `key-${i}` })));
  await measureList('keys', 'zarn-keys');

  // The dashboard's heap through the page's own metrics listener.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript(`localStorage.setItem('zarndb_token', ${JSON.stringify(token)});`);
    const page = await context.newPage();
    await page.goto(server.url('/?page=dashboard'));
    await page.waitForFunction(() => document.querySelector('zarn-dashboard')?._eventSource?.readyState === 1 &&
      document.querySelector('zarn-dashboard')._stats !== null);
    const cdp = await context.newCDPSession(page);
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      return (await cdp.send('Runtime.getHeapUsage')).usedSize;
    };
    const updates = (from, count) => page.evaluate(([start, n]) => {
      const source = document.querySelector('zarn-dashboard')._eventSource;
      const rate = (v) => ({ '1m': v, '5m': v, '15m': v, peak_1m: v });
      for (let i = start; i < start + n; i++) {
        const payload = { counts: { files: i, directories: 3, symlinks: 0, chunks: 2 * i, snapshots: 1, forks: 0 },
          sizes: { disk_total: 1e6 + i, logical_data: 1e5, chunk_data: 1e5, dedup_savings: 0, void_space: 0 },
          throughput: { writes_per_sec: rate(i % 7), reads_per_sec: rate(i % 11), bytes_written_per_sec: rate(1e4 * (i % 5)),
            bytes_read_per_sec: rate(1e4 * (i % 3)) },
          health: { disk_usage_percent: 0, dedup_hit_rate: 0.25, write_buffer_depth: i % 4 } };
        source.dispatchEvent(new MessageEvent('metrics', { data: JSON.stringify({ payload }) }));
      }
    }, [from, count]);
    await updates(0, 60);
    const after60 = await heap();
    await updates(60, 180);
    const after240 = await heap();
    const points = await page.evaluate(() => document.querySelector('zarn-dashboard')._activityHistory.length);
    if (points !== 60) throw new Error(`history holds ${points} points`);
    line('dashboard JS heap, 240 vs 60 updates', after240 / 1024, after60 / 1024, 'KiB', '<= 1.2');
    await context.close();
  }
} finally {
  await browser.close();
  await server.dispose();
}
