// The portal's assets over HTTP: which path serves what, with which headers,
// and the validator's life cycle. Auth is on and no request carries a token.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Server } from './harness.mjs';

const JS = 'application/javascript; charset=utf-8';
const CSS = 'text/css; charset=utf-8';

const PAGES = ['app', 'dashboard', 'users', 'groups', 'files', 'snapshots', 'settings'].map((p) => [`/${p}.mjs`, JS]);
const ZARN = [
  'elements.js', 'query.js', 'reactive-state.js', 'utils.js', 'confirm.js', 'styles/tokens.css', 'styles/globals.css',
  'styles/components.css', 'components/zarn-modal.js', 'components/zarn-modal.css', 'components/zarn-prompt.js',
  'components/zarn-prompt.css', 'components/zarn-confirm-dialog.css', 'components/zarn-toast.js',
  'components/zarn-toast.css', 'components/zarn-confirm-button.js', 'components/zarn-confirm-button.css',
  'components/zarn-info-box.js', 'components/zarn-info-box.css', 'components/zarn-disclosure.js',
  'components/zarn-disclosure.css', 'components/zarn-tab-view.js', 'components/zarn-tab-view.css',
  'components/zarn-checkbox.js', 'components/zarn-checkbox.css', 'components/zarn-input.js',
  'components/zarn-input.css', 'components/zarn-select.js', 'components/zarn-select.css',
  'components/zarn-split-button.js', 'components/zarn-split-button.css',
].map((p) => [`/zarn/${p}`, p.endsWith('.css') ? CSS : JS]);
const SHARED = [
  'api.js', 'utils.js', 'preferences.js', 'styles/tokens.css', 'styles/components.css', 'components/zarn-login.js',
  'components/zarn-crudlify.js', 'components/zarn-dashboard.js', 'components/zarn-keys-page.js',
  'components/zarn-admin-page.js', 'components/zarn-snapshot-card.js', 'components/zarn-file-browser.js',
  'components/zarn-file-browser-base.js', 'components/zarn-file-browser-portal.js',
  'components/zarn-file-browser-adapter.js', 'components/zarn-file-view-shared.js',
  'components/previews/zarn-preview-image.js', 'components/previews/zarn-preview-video.js',
  'components/previews/zarn-preview-audio.js', 'components/previews/zarn-preview-text.js',
  'components/previews/zarn-preview-pdf.js', 'components/previews/zarn-preview-default.js',
].map((p) => [`/shared/${p}`, p.endsWith('.css') ? CSS : JS]);
const ASSETS = [...PAGES, ...ZARN, ...SHARED];

// A raw request: the path goes out exactly as written (no URL clean-up).
function get(server, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: server.port, path, method: 'GET', headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, raw: res.rawHeaders,
        body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end();
  });
}

let server;
before(async () => {
  server = await new Server({ auth: 'self' }).start();
});
after(async () => {
  await server.dispose();
});

test('every asset answers 200 with its type, the one tag of the run and the cache policy', async () => {
  assert.equal(ASSETS.length, 60);
  const tags = new Set();
  for (const [path, type] of ASSETS) {
    const r = await get(server, path);
    assert.equal(r.status, 200, path);
    assert.equal(r.headers['content-type'], type, path);
    assert.equal(r.headers['cache-control'], 'no-cache, must-revalidate', path);
    assert.ok(r.body.length > 0, path);
    tags.add(r.headers.etag);
  }
  assert.equal(tags.size, 1);
  const [tag] = tags;
  assert.match(tag, /^"0\.9\.5-[0-9a-f]{12}4[0-9a-f]{3}"$/);
});

test('the headers of a 200 and a 304 come in their order; the page has no validator', async () => {
  const full = await get(server, '/zarn/elements.js');
  const names = full.raw.filter((_, i) => i % 2 === 0).map((n) => n.toLowerCase());
  const order = names.filter((n) => ['content-type', 'cache-control', 'etag'].includes(n));
  assert.deepEqual(order, ['content-type', 'cache-control', 'etag']);

  const tag = full.headers.etag;
  const cached = await get(server, '/zarn/elements.js', { 'If-None-Match': tag });
  assert.equal(cached.status, 304);
  assert.equal(cached.body, '');
  assert.equal(cached.headers['content-type'], undefined);
  const cachedOrder = cached.raw.filter((_, i) => i % 2 === 0).map((n) => n.toLowerCase())
    .filter((n) => ['cache-control', 'etag'].includes(n));
  assert.deepEqual(cachedOrder, ['etag', 'cache-control']);

  for (const inm of [undefined, tag]) {
    const page = await get(server, '/', inm ? { 'If-None-Match': inm } : {});
    assert.equal(page.status, 200);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(page.headers.etag, undefined);
    assert.equal(page.headers['cache-control'], undefined);
    assert.match(page.body, /<meta name="referrer" content="no-referrer">/);
    assert.match(page.body, /<script type="module" src="\/app.mjs">/);
  }
  const served = new Set(ASSETS.map(([p]) => p));
  const preloads = [...(await get(server, '/')).body.matchAll(/<link rel="(?:modulepreload|stylesheet)" href="([^"]+)">/g)].map((m) => m[1]);
  assert.ok(preloads.length > 2);
  for (const href of preloads) assert.ok(served.has(href), href);
});

test('only the exact tag revalidates', async () => {
  const tag = (await get(server, '/shared/api.js')).headers.etag;
  const cases = [
    [tag, 304], [`W/${tag}`, 200], [`${tag}, "other"`, 200], [`"other", ${tag}`, 200], ['*', 200],
    [`${tag}x`, 200], [tag.toUpperCase(), 200], [tag.slice(0, -1), 200],
  ];
  for (const [inm, status] of cases) {
    const r = await get(server, '/shared/api.js', { 'If-None-Match': inm });
    assert.equal(r.status, status, inm);
    if (status === 200) assert.ok(r.body.includes('export'), inm);
  }
});

test('one file serves both utils paths; the token sheets are two texts', async () => {
  const [a, b] = [await get(server, '/zarn/utils.js'), await get(server, '/shared/utils.js')];
  assert.equal(a.body, b.body);
  const [c, d] = [await get(server, '/zarn/styles/tokens.css'), await get(server, '/shared/styles/tokens.css')];
  assert.notEqual(c.body, d.body);
  assert.match(c.body, /--radius: 0\.375rem/);
  assert.match(d.body, /--radius: 6px/);
});

test('names are matched exactly; a decoded slash is the same name', async () => {
  const cases = [
    ['/zarn/components/zarn-modal.JS', 404], ['/zarn//elements.js', 404], ['/zarn/Elements.js', 404],
    ['/zarn/components/', 404], ['/shared/components/zarn-nope.js', 404], ['/zarn/fonts/Inter-Regular.woff2', 404],
    ['/shared/utils.js/', 404], ['/zarn/components%2Fzarn-modal.js', 200], ['/zarn/./elements.js', 200],
  ];
  for (const [path, status] of cases) {
    const r = await get(server, path);
    assert.equal(r.status, status, path);
    if (status === 404) {
      assert.equal(r.body, 'Not found', path);
      assert.equal(r.headers['content-type'], 'text/plain', path);
      assert.equal(r.headers.etag, undefined, path);
      assert.equal(r.headers['cache-control'], undefined, path);
    }
  }
});

// Every import of every module resolves to an asset: a module that names a
// path the server does not serve breaks the page in the browser only.
test('every static import of the modules names a served asset', async () => {
  const served = new Set(ASSETS.map(([p]) => p));
  for (const [path, type] of ASSETS) {
    if (type !== JS) continue;
    const { body } = await get(server, path);
    for (const m of body.matchAll(/(?:^|\n)\s*(?:import|export)\s[^'"`;]*?from\s*'([^']+)'|(?:^|\n)\s*import\s*'([^']+)'/g)) {
      const specifier = m[1] ?? m[2];
      const target = new URL(specifier, `http://x${path}`).pathname;
      assert.ok(served.has(target), `${path} imports ${specifier} (${target})`);
    }
  }
});

test('a restart makes a new tag', async () => {
  const before = (await get(server, '/app.mjs')).headers.etag;
  await server.stop();
  await server.start();
  const after = (await get(server, '/app.mjs')).headers.etag;
  assert.notEqual(after, before);
  assert.equal((await get(server, '/app.mjs', { 'If-None-Match': before })).status, 200);
});
