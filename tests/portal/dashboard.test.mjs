// The dashboard against a real server, with its metrics stream fulfilled
// through request routing where a test needs events of its own; and the
// shared element pointed at another server with `base-url`.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, openPage, signIn, shot } from './harness.mjs';

const DASH = '\u2014';

let server;
let browser;
let rootToken;

before(async () => {
  server = await new Server({ auth: 'self' }).start();
  browser = await launchBrowser();
  rootToken = await server.token();
});
after(async () => {
  await browser?.close();
  await server?.dispose();
});

function metrics(i, extra = {}) {
  const rate = (v) => ({ '1m': v, '5m': v, '15m': v, peak_1m: v });
  return {
    payload: {
      counts: { files: 10 + i, directories: 3, symlinks: 0, chunks: 40, snapshots: 2, forks: 0, file_revisions: 10 + i,
        directory_revisions: 5 },
      sizes: { disk_total: 4096, logical_data: 2048, chunk_data: 1024, dedup_savings: 1024, void_space: 0 },
      throughput: { writes_per_sec: rate(i), reads_per_sec: rate(2 * i), bytes_written_per_sec: rate(1024 * i),
        bytes_read_per_sec: rate(2048 * i) },
      health: { disk_usage_percent: 95, dedup_hit_rate: 0.5, write_buffer_depth: 7 },
      ...extra,
    },
  };
}

const stream = (events) => events.map((e) => `event: metrics\ndata: ${JSON.stringify(e)}\n\n`).join('');

// Serves the events once the first fetch has been drawn, so that they come
// after it as they do from a server.
async function serveEvents(page, events) {
  await page.route('**/system/events?**', async (route) => {
    await page.waitForFunction(() => document.querySelector('zarn-dashboard')?._stats?.identity !== undefined);
    await route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream' }, body: stream(events) });
  });
}

async function dashboard(page) {
  await signIn(page, server, rootToken);
  await page.goto(server.url('/?page=dashboard'));
  const el = page.locator('zarn-dashboard:not([hidden])');
  await el.waitFor();
  return el;
}

const value = (el, key) => el.locator(`.zarn-dashboard__card[data-key="${key}"] .stat-value`);
const identity = (el, key) => el.locator(`[data-identity="${key}"]`);

test('em dashes before the first data, then the identity of this server', async () => {
  const page = await openPage(browser);
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await page.route('**/system/stats', async (route) => {
    await held;
    await route.continue();
  });
  await page.route('**/system/events?**', (route) => route.abort());
  const el = await dashboard(page);
  await value(el, 'write_buffer_depth').waitFor();
  for (const key of ['files', 'disk_total', 'dedup_hit_rate', 'disk_usage_percent', 'write_buffer_depth']) {
    assert.equal(await value(el, key).textContent(), DASH, key);
  }
  assert.equal(await identity(el, 'version').textContent(), DASH);
  assert.equal(await el.locator('[data-chart] .empty-state', { hasText: 'Collecting data...' }).count(), 2);
  release();
  await el.locator('[data-identity="version"]', { hasText: '0.9.5' }).waitFor();
  assert.equal(await identity(el, 'hash').textContent(), 'Blake3_256');
  assert.equal(await identity(el, 'database').textContent(), 'db.zarndb');
  assert.equal(await value(el, 'dedup_hit_rate').textContent(), '0.0%');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('two metrics events draw both charts; hover shows the time and both values', async () => {
  const page = await openPage(browser);
  await serveEvents(page, [metrics(3), metrics(5)]);
  const el = await dashboard(page);
  await el.locator('[data-chart="activity"] path.zarn-dashboard__line').first().waitFor();
  assert.equal(await el.locator('[data-chart="activity"] path.zarn-dashboard__line').count(), 2);
  assert.equal(await el.locator('[data-chart="throughput"] path.zarn-dashboard__line').count(), 2);
  assert.equal(await identity(el, 'version').textContent(), '0.9.5', 'events without identity keep the bar');
  assert.equal(await value(el, 'dedup_hit_rate').textContent(), '50.0%');
  assert.equal(await value(el, 'writes_per_sec').textContent(), '5.00');
  assert.equal(await el.locator('.zarn-dashboard__bar-fill').getAttribute('data-level'), 'danger');
  assert.equal(await el.locator('.zarn-dashboard__card[data-key="files"] .stat-sub').textContent(), '',
    'equal revision and live counts give no subtitle');

  const chart = el.locator('[data-chart="activity"] svg');
  await chart.scrollIntoViewIfNeeded();
  const box = await chart.boundingBox();
  await page.mouse.move(box.x + box.width - 20, box.y + 100);
  const tip = el.locator('[data-chart="activity"] .zarn-dashboard__tooltip');
  await tip.waitFor();
  const text = await tip.textContent();
  assert.match(text, /^\d\d:\d\d:\d\d/);
  assert.match(text, /writes: 5\.00/);
  assert.match(text, /reads: 10$/, 'from 10 on a rate is a whole number');
  assert.equal(await el.locator('[data-chart="activity"] .zarn-dashboard__hover circle').count(), 2);
  await shot(page, 'dashboard-hover-1280');
  await page.mouse.move(box.x + box.width / 2, box.y + box.height + 200);
  assert.equal(await tip.isVisible(), false);
  assert.equal(await el.locator('[data-chart="activity"] .zarn-dashboard__hover circle').count(), 0);
  await page.context().close();
});

test('a refused stream falls back to /system/stats every 15 s; 61 updates keep the last 60 points', async () => {
  const page = await openPage(browser);
  await page.clock.install();
  let stats = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/system/stats') stats += 1;
  });
  await page.route('**/system/events?**', (route) => route.fulfill({ status: 503, body: 'no' }));
  const el = await dashboard(page);
  await el.locator('[data-identity="version"]', { hasText: '0.9.5' }).waitFor();
  await page.waitForFunction(() => document.querySelector('zarn-dashboard')._interval !== null);
  const first = stats;
  await page.clock.runFor(15000);
  await page.waitForFunction(() => document.querySelector('zarn-dashboard')._activityHistory.length === 2);
  await page.clock.runFor(15000);
  await page.waitForFunction(() => document.querySelector('zarn-dashboard')._activityHistory.length === 3);
  assert.equal(stats - first, 2);
  await page.context().close();

  const many = await openPage(browser);
  const events = Array.from({ length: 61 }, (_, i) => metrics(i + 1));
  await serveEvents(many, events);
  await dashboard(many);
  await many.waitForFunction(() =>
    document.querySelector('zarn-dashboard')._activityHistory.at(-1)?.writesPerSecond === 61);
  const history = await many.evaluate(() => document.querySelector('zarn-dashboard')._activityHistory
    .map((p) => p.writesPerSecond));
  assert.equal(history.length, 60);
  assert.equal(history[0], 2, 'the first fetch and the first event are dropped');
  await many.context().close();
});

test('the shared element with base-url reads another server', async () => {
  const page = await openPage(browser);
  const remote = 'http://remote.test';
  const cors = { 'Access-Control-Allow-Origin': '*' };
  const asked = [];
  await page.route('http://front.test/**', async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/') {
      return route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><link rel="stylesheet" ' +
        'href="/shared/styles/tokens.css"><link rel="stylesheet" href="/shared/styles/components.css">' +
        `<zarn-dashboard base-url="${remote}/"></zarn-dashboard>` +
        '<script type="module" src="/shared/components/zarn-dashboard.js"></script>' });
    }
    return route.fulfill({ response: await route.fetch({ url: server.url(url.pathname) }) });
  });
  await page.route(`${remote}/**`, (route) => {
    const url = new URL(route.request().url());
    asked.push(url.pathname + url.search);
    if (url.pathname === '/system/stats') {
      return route.fulfill({ headers: cors, json: { identity: { version: '7.7.7', database_path: 'far.zarndb',
        uptime_seconds: 3725, hash_algorithm: 'Sha256' }, ...metrics(1).payload } });
    }
    return route.fulfill({ status: 200, headers: { ...cors, 'Content-Type': 'text/event-stream' },
      body: stream([metrics(4)]) });
  });
  await page.goto('http://front.test/');
  const el = page.locator('zarn-dashboard');
  await el.locator('[data-identity="version"]', { hasText: '7.7.7' }).waitFor();
  assert.equal(await identity(el, 'uptime').textContent(), '1h 2m 5s');
  assert.equal(await identity(el, 'hash').textContent(), 'Sha256');
  await el.locator('[data-chart="activity"] path.zarn-dashboard__line').first().waitFor();
  assert.deepEqual(asked.slice(0, 2).sort(), ['/system/events?events=metrics', '/system/stats']);
  const moved = page.waitForRequest(`${remote}/b/system/stats`);
  await page.evaluate(() => document.querySelector('zarn-dashboard').setAttribute('base-url', 'http://remote.test/b'));
  await moved;
  await page.waitForFunction(() => document.querySelector('zarn-dashboard')._activityHistory.length === 1);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
