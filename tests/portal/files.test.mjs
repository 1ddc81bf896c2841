// The portal file browser against a real server: listing requests, sorting,
// paging, uploads, previews, versions, deleted files, sharing, the clipboard,
// live refresh, the configuration dialogs and an unreachable server.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Server, launchBrowser, openPage, signIn, shot } from './harness.mjs';

let server;
let browser;
let token;
let fixtures;

const PDF = `%PDF-1.4
1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj
2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj
3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj
trailer<</Root 1 0 R>>
%%EOF
`;

before(async () => {
  server = await new Server({ auth: 'self' }).start();
  browser = await launchBrowser();
  token = await server.token();
  fixtures = mkdtempSync(join(tmpdir(), 'zarndb-portal-media-'));
  const ff = (...args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args]);
  ff('-f', 'lavfi', '-i', 'testsrc=duration=3:size=64x48:rate=10', '-pix_fmt', 'yuv420p', join(fixtures, 'clip.mp4'));
  ff('-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', join(fixtures, 'tone.mp3'));
  ff('-f', 'lavfi', '-i', 'testsrc=size=16x16', '-frames:v', '1', join(fixtures, 'pic.png'));
});
after(async () => {
  await browser?.close();
  await server?.dispose();
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

async function filesPage(path = '/') {
  const page = await openPage(browser);
  await signIn(page, server, token);
  page.requests = [];
  page.on('request', (r) => page.requests.push({ method: r.method(), url: r.url(), body: r.postData() }));
  await page.goto(server.url('/?page=files'));
  await page.locator('zarn-files zarn-file-browser-portal .zarn-fb__listing').waitFor();
  if (path !== '/') await browse(page, path);
  await settled(page);
  return page;
}

const settled = (page) => page.waitForFunction(() => {
  const fb = document.querySelector('zarn-files zarn-file-browser-portal');
  const tab = fb?._activeTab();
  return tab && !tab.loading && !tab.loading_more && !document.querySelector('zarn-files .zarn-fb__listing.loading');
});

async function browse(page, path) {
  await page.evaluate((p) => document.querySelector('zarn-files zarn-file-browser-portal')._navigate(p), path);
  await settled(page);
}

const listings = (page, pathPart) => page.requests.filter((r) => r.method === 'GET' && new URL(r.url).pathname === pathPart);
const row = (page, name) => page.locator(`zarn-files .zarn-fb__row[data-name="${name}"]`);

test('the root listing request, sorting both ways, and paging at offset 100', async () => {
  for (let i = 0; i < 150; i++) await server.put(`/many/f${String(i).padStart(3, '0')}.txt`, token, `n${i}`, 'text/plain');
  await server.put('/many/big.bin', token, 'x'.repeat(5000));
  const page = await filesPage();
  const root = listings(page, '/files/%2F');
  assert.ok(root.length >= 1);
  const q = new URL(root[0].url).searchParams;
  assert.equal(q.get('limit'), '100');
  assert.equal(q.get('offset'), '0');
  await shot(page, 'list');

  await browse(page, '/many/');
  const first = listings(page, '/files/many/').at(-1);
  assert.equal(new URL(first.url).searchParams.get('offset'), '0');
  assert.equal(await page.locator('zarn-files .zarn-fb__row').count(), 100);
  assert.match(await page.locator('zarn-files .zarn-fb__count').textContent(), /^Showing 100 of 151/);
  await page.evaluate(() => { window.__firstRow = document.querySelector('zarn-files .zarn-fb__row'); });
  await page.locator('zarn-files .zarn-fb__listing').evaluate((el) => { el.scrollTop = el.scrollHeight; });
  await page.waitForFunction(() => document.querySelectorAll('zarn-files .zarn-fb__row').length === 151);
  // The next page is appended: the rows already shown are the same nodes.
  assert.ok(await page.evaluate(() => window.__firstRow.isConnected &&
    document.querySelector('zarn-files .zarn-fb__row') === window.__firstRow));
  const paged = listings(page, '/files/many/').at(-1);
  assert.equal(new URL(paged.url).searchParams.get('offset'), '100');
  assert.match(await page.locator('zarn-files .zarn-fb__count').textContent(), /^Showing 151 of 151/);

  const header = (name) => page.locator(`zarn-files th[data-sort="${name}"]`);
  await header('name').click();
  await settled(page);
  assert.equal(await header('name').textContent(), 'Name \u25bc');
  let sorted = new URL(listings(page, '/files/many/').at(-1).url).searchParams;
  assert.deepEqual([sorted.get('sort'), sorted.get('order'), sorted.get('offset')], ['name', 'desc', '0']);
  assert.equal(await page.locator('zarn-files .zarn-fb__row').first().getAttribute('data-name'), 'f149.txt');
  await header('size').click();
  await page.waitForFunction(() => document.querySelector('zarn-files th[data-sort="size"]').textContent.endsWith('\u25b2'));
  sorted = new URL(listings(page, '/files/many/').at(-1).url).searchParams;
  assert.deepEqual([sorted.get('sort'), sorted.get('order')], ['size', 'asc']);
  assert.equal(await header('name').textContent(), 'Name');

  await page.click('zarn-files button[title="Grid view"]');
  await page.locator('zarn-files .zarn-fb__card').first().waitFor();
  await shot(page, 'grid');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('three uploads, the second refused, end with one failure reported', async () => {
  await server.call('POST', '/files/mkdir', token, { path: '/up' });
  const page = await filesPage('/up/');
  await page.route('**/files/up/b.txt', (route) => (route.request().method() === 'PUT'
    ? route.fulfill({ status: 507, contentType: 'application/json', body: '{"error":"no room"}' }) : route.continue()));
  const input = page.locator('zarn-files input.zarn-fb__file-input');
  await input.setInputFiles([
    { name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('aaa') },
    { name: 'b.txt', mimeType: 'text/plain', buffer: Buffer.from('bbb') },
    { name: 'c.txt', mimeType: 'text/plain', buffer: Buffer.from('ccc') },
  ]);
  const count = page.locator('zarn-files .zarn-fb__upload-count');
  await page.waitForFunction(() => document.querySelector('zarn-files .zarn-fb__upload-title')?.textContent === 'Upload complete');
  await shot(page, 'uploads');
  assert.equal(await count.textContent(), '3 files uploaded \u00b7 1 failed');
  assert.equal(await page.locator('.toast-error .toast-message').first().textContent(), 'Upload failed for /up/b.txt: no room');
  await row(page, 'c.txt').waitFor();
  assert.equal(await row(page, 'b.txt').count(), 0);
  assert.equal(await (await server.call('GET', '/files/up/c.txt', token)).text(), 'ccc');
  await page.context().close();
});

test('previews by type', async () => {
  const dir = '/media/';
  await server.put(`${dir}pic.png`, token, readFileSync(join(fixtures, 'pic.png')), 'image/png');
  await server.put(`${dir}clip.mp4`, token, readFileSync(join(fixtures, 'clip.mp4')), 'video/mp4');
  await server.put(`${dir}tone.mp3`, token, readFileSync(join(fixtures, 'tone.mp3')), 'audio/mpeg');
  await server.put(`${dir}notes.md`, token, '# Notes\n\n<script>window.__x=1</script> and **bold**', 'application/octet-stream');
  await server.put(`${dir}doc.pdf`, token, PDF, 'application/pdf');
  await server.put(`${dir}pack.zip`, token, Buffer.from([0x50, 0x4b, 0x05, 0x06, ...new Array(18).fill(0)]), 'application/zip');
  await server.put(`${dir}long.txt`, token, 'y'.repeat(60000), 'text/plain');
  const page = await filesPage(dir);
  const content = 'zarn-files .zarn-fb__preview:not([hidden]) .zarn-fb__preview-content';
  const open = async (name) => {
    await row(page, name).click();
    await page.waitForFunction((n) => document.querySelector('zarn-files .zarn-fb__preview:not([hidden]) .zarn-fb__preview-title')?.value === n, name);
  };
  await open('pic.png');
  await page.waitForFunction((sel) => document.querySelector(`${sel} img.preview-image`)?.naturalWidth === 16, content);
  await open('clip.mp4');
  await page.waitForFunction((sel) => document.querySelector(`${sel} video`)?.duration > 2, content);
  assert.match(await page.locator(`${content} video`).getAttribute('src'), /\/files\/media\/clip\.mp4\?token=/);
  await open('tone.mp3');
  await page.waitForFunction((sel) => document.querySelector(`${sel} audio`)?.duration > 0.5, content);
  await open('notes.md');
  await page.locator(`${content} .preview-markdown strong`).waitFor();
  assert.match(await page.locator(`${content} .preview-markdown`).textContent(), /<script>window.__x=1<\/script>/);
  assert.equal(await page.evaluate(() => window.__x), undefined);
  await open('doc.pdf');
  await page.locator(`${content} iframe[title="PDF Preview"]`).waitFor();
  await open('pack.zip');
  await page.locator(`${content} zarn-preview-default .preview-binary__name:has-text("pack.zip")`).waitFor();
  assert.equal(await page.locator(`${content} .preview-binary__size`).textContent(), '22 B');
  await open('long.txt');
  await page.locator(`${content} pre.preview-text`).waitFor();
  assert.equal((await page.locator(`${content} pre.preview-text`).textContent()).length, 50000);

  // Grid thumbnails: images and videos are drawn into small canvases.
  await page.click('zarn-files button[title="Grid view"]');
  for (const name of ['pic.png', 'clip.mp4']) {
    await page.locator(`zarn-files .zarn-fb__card[data-name="${name}"] .zarn-fb__thumb canvas`).waitFor({ timeout: 15000 });
  }
  await page.locator('zarn-files .zarn-fb__card[data-name="clip.mp4"] .zarn-fb__play').waitFor();
  assert.equal(await page.locator('zarn-files .zarn-fb__card[data-name="pack.zip"] canvas').count(), 0);
  await page.click('zarn-files button[title="List view"]');
  await page.context().close();
});

test('restoring a version takes an auto-pre-restore snapshot first', async () => {
  // Snapshots are limited to one a minute per caller: two other users with
  // rights on the root take the two, and the page's own caller the third.
  const snapshotter = async (name) => {
    const u = await server.createUser(token, name);
    const r = await server.call('POST', '/files/share', token, { paths: ['/'], users: [u.userId], permissions: 'crudlify' });
    assert.ok(r.ok, `share root: ${r.status}`);
    return u.token;
  };
  const [s1, s2] = [await snapshotter('snap-one'), await snapshotter('snap-two')];
  await server.put('/ver/doc.txt', token, 'first', 'text/plain');
  let r = await server.call('POST', '/versions/snapshots', s1, { name: 'one' });
  assert.ok(r.ok, `snapshot one: ${r.status} ${await r.text()}`);
  await server.put('/ver/doc.txt', token, 'second', 'text/plain');
  r = await server.call('POST', '/versions/snapshots', s2, { name: 'two' });
  assert.ok(r.ok, `snapshot two: ${r.status} ${await r.text()}`);
  // A change since the last snapshot, so the safety snapshot is not a duplicate.
  await server.put('/ver/later.txt', token, 'later', 'text/plain');
  const page = await filesPage('/ver/');
  await row(page, 'doc.txt').click();
  const cards = page.locator('zarn-files .zarn-fb__versions-list zarn-snapshot-card');
  await cards.nth(1).waitFor();
  await shot(page, 'preview-history');
  assert.equal(await cards.first().locator('.snapshot-card__restore').count(), 0);
  const older = cards.filter({ hasText: 'one' });
  const restore = older.locator('.snapshot-card__restore button');
  const box = await restore.boundingBox();
  await page.mouse.move(box.x + 10, box.y + 5);
  await page.mouse.down();
  await page.locator('.toast-success .toast-message:has-text("Version restored")').waitFor();
  await page.mouse.up();
  assert.equal(await (await server.call('GET', '/files/ver/doc.txt', token)).text(), 'first');
  const snaps = await (await server.call('GET', '/versions/snapshots', token)).json();
  assert.ok(snaps.items.some((s) => /^auto-pre-restore \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/.test(s.name)),
    JSON.stringify(snaps.items.map((s) => s.name)));
  await page.context().close();
});

test('a deleted file shows with hidden files on and comes back with Undelete Selected', async () => {
  await server.put('/del/gone.txt', token, 'bye', 'text/plain');
  await server.put('/del/stay.txt', token, 'hi', 'text/plain');
  assert.ok((await server.call('DELETE', '/files/del/gone.txt', token)).ok);
  const page = await filesPage('/del/');
  assert.equal(await row(page, 'gone.txt').count(), 0);
  await page.click('zarn-files .zarn-fb__eye');
  await page.locator('zarn-files .zarn-fb__row--deleted[data-name="gone.txt"]').waitFor();
  await page.locator('zarn-files .zarn-fb__row--deleted[data-name="gone.txt"]').click();
  await page.click('zarn-files .zarn-fb__selection-bar button:has-text("Undelete Selected")');
  await page.locator('.toast-success .toast-message:has-text("Restored 1 file")').waitFor();
  await page.locator('zarn-files .zarn-fb__row[data-name="gone.txt"]:not(.zarn-fb__row--deleted)').waitFor();
  assert.equal(await (await server.call('GET', '/files/del/gone.txt', token)).text(), 'bye');
  await page.click('zarn-files .zarn-fb__eye');
  await page.context().close();
});

test('the share dialog sends the presets: View only to people, a link for 1 year', async () => {
  const ann = await server.createUser(token, 'sharee');
  await server.put('/shr/a.txt', token, 'a', 'text/plain');
  const page = await filesPage('/shr/');
  await row(page, 'a.txt').click();
  await page.click('zarn-files .zarn-fb__preview-actions button:has-text("Share")');
  const modal = page.locator('zarn-modal');
  await modal.locator('.zarn-share__summary').waitFor();
  assert.equal(await modal.locator('.zarn-share__summary').textContent(), 'Sharing: a.txt');
  const offered = await modal.locator('.zarn-share__people .zarn-share__list').first().locator('option').allTextContents();
  assert.ok(offered.includes('sharee') && !offered.includes('root'), offered.join(','));
  await modal.locator('.zarn-share__people .zarn-share__list').first().selectOption(ann.userId);
  await shot(page, 'share-dialog');
  await modal.locator('.zarn-share__share-btn').click();
  await page.locator('.toast-success .toast-message:has-text("Shared successfully")').waitFor();
  const shareBody = JSON.parse(page.requests.find((r) => r.method === 'POST' && r.url.endsWith('/files/share')).body);
  assert.deepEqual(shareBody, { paths: ['/shr/a.txt'], users: [ann.userId], groups: [], permissions: '.r..l...' });

  await page.click('zarn-files .zarn-fb__preview-actions button:has-text("Share")');
  await page.locator('zarn-modal .tab[data-tab="link"]').click();
  await page.locator('zarn-modal .zarn-share__expiry').selectOption({ label: '1 year' });
  await page.click('zarn-modal .zarn-share__create-link');
  await page.locator('zarn-modal .zarn-share__url').waitFor();
  const linkBody = JSON.parse(page.requests.find((r) => r.method === 'POST' && r.url.endsWith('/files/share-link')).body);
  assert.deepEqual([linkBody.permissions, linkBody.expires_in_days, linkBody.base_url], ['crudl...', 365, server.base]);
  assert.match(await page.locator('zarn-modal .zarn-share__url').inputValue(), /\/\?token=.+&path=%2Fshr%2Fa\.txt|\/\?token=.+&path=\/shr\/a\.txt/);
  await page.context().close();
});

test('another client\'s writes refresh the folder once; other folders cause none', async () => {
  await server.put('/live/seed.txt', token, 's', 'text/plain');
  await server.put('/elsewhere/seed.txt', token, 's', 'text/plain');
  const page = await filesPage('/live/');
  await page.waitForFunction(() => document.querySelector('zarn-files zarn-file-browser-portal')._events?.readyState === 1);
  const before = listings(page, '/files/live/').length;
  await server.put('/elsewhere/x.txt', token, 'x', 'text/plain');
  const started = Date.now();
  for (let i = 0; i < 10; i++) await server.put(`/live/n${i}.txt`, token, 'n', 'text/plain');
  await row(page, 'n9.txt').waitFor({ timeout: 5000 });
  assert.ok(Date.now() - started < 1500, `shown after ${Date.now() - started} ms`);
  await page.waitForTimeout(700);
  assert.equal(listings(page, '/files/live/').length - before, 1);
  assert.equal(listings(page, '/files/elsewhere/').length, 0);
  await page.context().close();
});

test('cut and paste moves; paste as links makes symbolic links', async () => {
  await server.put('/clip/src/one.txt', token, '1', 'text/plain');
  await server.put('/clip/src/two.txt', token, '2', 'text/plain');
  await server.call('POST', '/files/mkdir', token, { path: '/clip/dst' });
  const page = await filesPage('/clip/src/');
  await row(page, 'two.txt').click({ button: 'right' });
  const menu = page.locator('.zarn-fb__context-menu');
  await menu.waitFor();
  await shot(page, 'menu');
  assert.deepEqual(await menu.locator('.zarn-fb__menu-item > span:first-child').allTextContents(),
    ['Preview', 'Share', 'Cut', 'Copy', 'Delete']);
  await page.mouse.click(5, 5);
  assert.equal(await menu.count(), 0);
  await row(page, 'one.txt').click();
  await page.keyboard.press('Control+x');
  await page.locator('zarn-files .zarn-fb__row--cut[data-name="one.txt"]').waitFor();
  await browse(page, '/clip/dst/');
  await page.keyboard.press('Control+v');
  await page.locator('.toast-message:has-text("Files pasted!")').waitFor();
  await row(page, 'one.txt').waitFor();
  assert.equal((await server.call('GET', '/files/clip/src/one.txt', token)).status, 404);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('zarndb-clipboard')), null);

  await browse(page, '/clip/src/');
  await row(page, 'two.txt').click();
  await page.keyboard.press('Control+c');
  await browse(page, '/clip/dst/');
  await page.keyboard.press('Control+Shift+v');
  await page.locator('.toast-message:has-text("Symlinks created!")').waitFor();
  await page.locator('zarn-files .zarn-fb__row[data-name="two.txt"][data-type="8"]').waitFor();
  await page.context().close();
});

test('the Delete key removes every selected row without asking; the only tab stays open', async () => {
  for (const n of ['a', 'b', 'c', 'keep']) await server.put(`/keys/${n}.txt`, token, n, 'text/plain');
  const page = await filesPage('/keys/');
  await row(page, 'a.txt').click();
  await row(page, 'c.txt').click({ modifiers: ['Shift'] });
  assert.equal(await page.locator('zarn-files .zarn-fb__selection-count').textContent(), '3 selected');
  await page.keyboard.press('Delete');
  await page.waitForFunction(() => document.querySelectorAll('zarn-files .zarn-fb__row').length === 1);
  assert.equal(await page.locator('zarn-modal').count(), 0);
  assert.equal(await row(page, 'keep.txt').count(), 1);
  for (const n of ['a', 'b', 'c']) assert.equal((await server.call('GET', `/files/keys/${n}.txt`, token)).status, 404);

  assert.equal(await page.locator('zarn-files .tab-close').isVisible(), false);
  await page.evaluate(() => {
    const fb = document.querySelector('zarn-files zarn-file-browser-portal');
    fb._closeTab(fb._activeTabId);
  });
  assert.equal(await page.locator('zarn-files zarn-tab-view .tab').count(), 1);
  await page.context().close();
});

test('Add Index writes indexes.json in a configuration folder', async () => {
  await server.call('POST', '/files/mkdir', token, { path: '/proj/.zarndb-config' });
  const page = await filesPage('/proj/.zarndb-config/');
  await page.click('zarn-files .zarn-fb__actions button:has-text("Add Index")');
  await page.fill('zarn-modal [data-field="name"]', 'email');
  await page.selectOption('zarn-modal [data-field="type"]', 'trigram');
  await page.click('zarn-modal .zarn-fb__dialog-save');
  await page.locator('.toast-message:has-text(\'Index "email" added\')').waitFor();
  const doc = await (await server.call('GET', '/files/proj/.zarndb-config/indexes.json', token)).json();
  assert.deepEqual(doc, { indexes: [{ name: 'email', type: 'trigram' }] });
  await page.context().close();
});

test('the system-file warning follows the reserved folders', async () => {
  const page = await filesPage();
  const r = await page.evaluate(async () => {
    const { isSystemPath } = await import('/shared/components/zarn-file-browser-base.js');
    return ['/.zarndb-system/users/x', '/.zarndb-config/indexes.json', '/.zarndb-conflicts/a/.meta',
      '/team/.zarndb-config/cors.json', '/team/.zarndb-permissions', '/team/notes.txt', '/.zarndb-configs/x',
      '/team/zarndb-config/x'].map(isSystemPath);
  });
  assert.deepEqual(r, [true, true, true, true, true, false, false, false]);
  await page.context().close();
});

test('each kind of listing failure shows its own banner, never an empty folder', async () => {
  await server.call('POST', '/files/mkdir', token, { path: '/fail' });
  const page = await filesPage('/fail/');
  const cases = [
    [{ status: 500, body: '{"error":"boom"}' }, 'The server reported an internal error.', 'Error: Browse failed: 500'],
    [{ status: 503, body: 'busy' }, 'The server reported an internal error.', 'Error: Browse failed: 503'],
    [{ status: 200, body: '<html>proxy</html>' }, 'The server returned an unexpected response.', 'Error: Browse failed: the reply is not a listing'],
    [{ status: 200, body: '{"entries":[]}' }, 'The server returned an unexpected response.', 'Error: Browse failed: the reply is not a listing'],
    [{ status: 404, body: '{"error":"gone"}' }, 'Couldn\u2019t load this folder.', 'Error: Browse failed: 404'],
    [{ status: 403, body: '{"error":"no"}' }, 'Couldn\u2019t load this folder.', 'Error: Browse failed: 403'],
  ];
  for (const [reply, headline, detail] of cases) {
    await page.route('**/files/fail/?*', (route) => route.fulfill({ status: reply.status, contentType: 'application/json', body: reply.body }));
    await page.evaluate(() => document.querySelector('zarn-files zarn-file-browser-portal')._fetchListing());
    await settled(page);
    const box = page.locator('zarn-files .zarn-fb__error');
    assert.equal(await box.locator('.zarn-fb__error-headline').textContent(), headline, JSON.stringify(reply));
    assert.equal(await box.locator('.mono').textContent(), detail);
    assert.equal(await page.locator('zarn-files .empty-state').count(), 0);
    await page.unroute('**/files/fail/?*');
  }
  await page.context().close();
});

test('a stopped server shows as unreachable, not as an empty folder', async () => {
  const own = await new Server({ auth: 'self' }).start();
  const t = await own.token();
  await own.put('/a.txt', t, 'a', 'text/plain');
  const page = await openPage(browser);
  await signIn(page, own, t);
  await page.goto(own.url('/?page=files'));
  await page.locator('zarn-files .zarn-fb__row[data-name="a.txt"]').waitFor();
  await own.stop();
  await page.evaluate(() => document.querySelector('zarn-files zarn-file-browser-portal')._fetchListing());
  const box = page.locator('zarn-files .zarn-fb__error');
  await box.waitFor();
  assert.match(await box.textContent(), /^Cannot reach the server\.Check that the engine is running/);
  assert.equal(await page.locator('zarn-files .empty-state:has-text("This directory is empty.")').count(), 0);
  await page.context().close();
  await own.dispose();
});
