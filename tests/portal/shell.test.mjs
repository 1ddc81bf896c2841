// The portal shell against a real server: sign-in, page choice, frame and
// share-link modes, notifications, and a server without authentication.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, openPage, signIn, shot } from './harness.mjs';

const HOSTILE = '<img src=x onerror=window.__x=1>';

let server;
let browser;
let rootToken;
let user;

before(async () => {
  server = await new Server({ auth: 'self' }).start();
  browser = await launchBrowser();
  rootToken = await server.token();
  user = await server.createUser(rootToken, 'ann');
  await server.put('/team/report.md', rootToken, '# Report\n\nquarterly', 'text/markdown');
  await server.put('/team/other.txt', rootToken, 'other', 'text/plain');
});
after(async () => {
  await browser?.close();
  await server?.dispose();
});

const navVisible = (page) => page.evaluate(() =>
  [...document.querySelectorAll('.nav-link')].filter((a) => !a.hidden).map((a) => a.dataset.page));

test('a refused key shows the server text; a good key signs in and survives a reload', async () => {
  const page = await openPage(browser);
  await page.goto(server.url('/'));
  await page.locator('#api-key-input').waitFor();
  await shot(page, 'login');
  await page.fill('#api-key-input', 'zarn_wrong');
  await page.click('zarn-login button[type=submit]');
  const alert = page.locator('.login-error .alert-error');
  await alert.waitFor();
  const refusal = await (await fetch(server.url('/auth/token'), { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ api_key: 'zarn_wrong' }) })).text();
  assert.equal(await alert.textContent(), refusal);
  assert.equal(await page.locator('zarn-login button[type=submit]').textContent(), 'Login');

  await page.fill('#api-key-input', server.rootKey);
  await page.click('zarn-login button[type=submit]');
  await page.locator('zarn-dashboard:not([hidden])').waitFor();
  assert.equal(await page.isVisible('#sidebar'), true);
  assert.deepEqual(await navVisible(page), ['dashboard', 'files', 'users', 'groups', 'keys', 'snapshots', 'settings']);
  await page.reload();
  await page.locator('zarn-dashboard:not([hidden])').waitFor();
  assert.equal(await page.locator('zarn-login:not([hidden])').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a non-root user sees no root pages and is moved from users to files', async () => {
  const page = await openPage(browser);
  await signIn(page, server, user.token);
  await page.goto(server.url('/?page=users'));
  await page.locator('zarn-files:not([hidden])').waitFor();
  assert.equal(new URL(page.url()).searchParams.get('page'), 'files');
  assert.deepEqual(await navVisible(page), ['dashboard', 'files', 'keys']);
  await page.goBack();
  assert.equal(new URL(page.url()).searchParams.get('page'), 'users');
  await page.context().close();
});

test('a token the server refuses signs out to the login form', async () => {
  const other = await server.createUser(rootToken, 'bob');
  const page = await openPage(browser);
  await signIn(page, server, other.token);
  await page.goto(server.url('/?page=files'));
  await page.locator('zarn-files:not([hidden])').waitFor();
  const r = await server.call('DELETE', `/auth/keys/admin/${other.keyId}`, rootToken);
  assert.ok(r.ok, `revoke: ${r.status}`);
  assert.equal((await server.call('GET', '/files/%2F', other.token)).status, 401);
  await page.reload();
  await page.locator('zarn-login:not([hidden]) #api-key-input').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('zarndb_token')), null);
  await page.context().close();
});

test('frame mode hides the sidebar; a narrow window gets the menu button', async () => {
  const page = await openPage(browser);
  await signIn(page, server, rootToken);
  await page.goto(server.url('/?page=files&frame=true'));
  await page.locator('zarn-files:not([hidden])').waitFor();
  assert.equal(await page.isVisible('#sidebar'), false);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('main-content')).marginLeft), '0px');

  await page.setViewportSize({ width: 700, height: 800 });
  await page.goto(server.url('/?page=files'));
  await page.locator('zarn-files:not([hidden]) .zarn-fb__row').first().waitFor();
  await shot(page, 'narrow-700');
  assert.equal(await page.isVisible('#mobile-menu-toggle'), true);
  const sidebarBox = () => page.locator('#sidebar').boundingBox();
  assert.ok((await sidebarBox()).x < 0, 'the sidebar is off-screen');
  await page.click('#mobile-menu-toggle');
  await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().x >= 0);
  await shot(page, 'narrow-700-menu');
  await page.click('.nav-link[data-page="files"]');
  assert.equal(await page.evaluate(() => document.getElementById('sidebar').classList.contains('open')), false);
  await page.context().close();
});

test('a share link opens only Files, leaves the address bar and previews the file', async () => {
  const r = await server.call('POST', '/files/share-link', rootToken,
    { paths: ['/team/report.md'], permissions: '-r--l---', base_url: server.base });
  assert.equal(r.status, 201);
  const { url, token } = await r.json();
  const page = await openPage(browser);
  await page.goto(server.url('/'));
  await page.evaluate(() => localStorage.setItem('zarndb-preferences-fallback', '{"keep":1}'));
  await page.goto(url);
  await page.locator('zarn-files:not([hidden]) .zarn-fb__preview:not([hidden]) .preview-markdown h1').waitFor();
  const state = await page.evaluate(() => ({
    url: window.location.href, share: sessionStorage.getItem('zarndb_share_token'),
    local: localStorage.getItem('zarndb_token'), prefs: localStorage.getItem('zarndb-preferences-fallback'),
    title: document.querySelector('.zarn-fb__preview-title').value,
    buttons: [...document.querySelectorAll('zarn-files .zarn-fb__actions button')].map((b) => b.textContent),
  }));
  assert.equal(new URL(state.url).searchParams.has('token'), false);
  assert.equal(new URL(state.url).searchParams.get('path'), '/team/report.md');
  assert.equal(state.share, token);
  assert.equal(state.local, null);
  assert.equal(state.prefs, '{"keep":1}');
  assert.equal(state.title, 'report.md');
  for (const b of ['New Folder', 'Upload', 'Snapshot']) assert.ok(!state.buttons.includes(b), b);
  assert.deepEqual(await navVisible(page), ['files']);
  await page.context().close();
});

test('a share with the user shows a toast and lists the share at once', async () => {
  const page = await openPage(browser);
  await signIn(page, server, user.token);
  await page.goto(server.url('/?page=files'));
  await page.locator('zarn-files:not([hidden]) .zarn-fb__listing').waitFor();
  await page.waitForFunction(() => !document.querySelector('zarn-files .zarn-fb__listing.loading'));
  const r = await server.call('POST', '/files/share', rootToken, { paths: ['/team'], users: [user.userId], permissions: 'crudlify' });
  assert.ok(r.ok, `share: ${r.status} ${await r.text()}`);
  const toast = page.locator('.toast-info .toast-message');
  await toast.waitFor();
  assert.match(await toast.textContent(), / shared \/team\/? with you$/);
  await page.locator('zarn-files .zarn-fb__row[data-name="team"]').waitFor();
  await page.context().close();
});

test('outside text never becomes markup', async () => {
  await server.createUser(rootToken, HOSTILE);
  await server.put(`/x/${encodeURIComponent(HOSTILE)}`, rootToken, 'x', 'text/plain');
  const link = await server.call('POST', '/files/share-link', rootToken,
    { paths: [`/x/${HOSTILE}`], permissions: '-r--l---', base_url: server.base });
  assert.equal(link.status, 201);
  const page = await openPage(browser);
  await signIn(page, server, rootToken);
  await page.goto(server.url('/?page=files'));
  await page.locator('zarn-files .zarn-fb__row[data-name="x"]').dblclick();
  const row = page.locator('zarn-files .zarn-fb__row').first();
  await row.waitFor();
  assert.equal(await row.getAttribute('data-name'), HOSTILE);
  await row.click();
  await page.locator('zarn-files .zarn-fb__preview:not([hidden])').waitFor();
  await page.click('zarn-files .zarn-fb__preview-actions button:has-text("Share")');
  await page.locator('zarn-modal .zarn-share__summary').waitFor();
  const offered = await page.locator('zarn-modal .zarn-share__list option').allTextContents();
  assert.ok(offered.includes(HOSTILE), offered.join(','));
  await page.locator('zarn-modal zarn-tab-view .tab[data-tab="link"]').click();
  const labels = await page.locator('zarn-modal .zarn-share__links').textContent();
  assert.ok(labels.includes(HOSTILE), labels);
  assert.equal(await page.evaluate(() => window.__x), undefined);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  await page.context().close();
});

test('the signed-in user id is read from a base64url payload', async () => {
  const page = await openPage(browser);
  await page.goto(server.url('/'));
  const r = await page.evaluate(() => {
    const utf8 = (text) => String.fromCharCode(...new TextEncoder().encode(text));
    const url = (obj) => btoa(utf8(JSON.stringify(obj))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
    const root = '00000000-0000-0000-0000-000000000000';
    // Payloads whose standard Base64 would hold '+' or '/'.
    const cases = [{ sub: root, n: '>>>' }, { sub: root, n: '???' }, { sub: 'u\u00e9', n: '~~~' }].map((p) => {
      const t = `h.${url(p)}.s`;
      window.AUTH.token = t;
      return [/[-_]/.test(t), window.AUTH.currentUserId()];
    });
    window.AUTH.token = 'h.%%%.s';
    cases.push([false, window.AUTH.currentUserId()]);
    window.AUTH.token = null;
    return cases;
  });
  assert.deepEqual(r, [[true, '00000000-0000-0000-0000-000000000000'], [true, '00000000-0000-0000-0000-000000000000'],
    [true, 'u\u00e9'], [false, null]]);
  await page.context().close();
});

test('a server without authentication opens signed in', async () => {
  const open = await new Server({ auth: 'disabled' }).start();
  try {
    const page = await openPage(browser);
    await page.goto(open.url('/'));
    await page.locator('zarn-dashboard:not([hidden])').waitFor();
    assert.equal(await page.locator('zarn-login:not([hidden])').count(), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('zarndb_token')), null);
    assert.deepEqual(await navVisible(page), ['dashboard', 'files', 'users', 'groups', 'keys', 'snapshots', 'settings']);
    // The file browser acts as root too: it offers the root's actions.
    await page.click('.nav-link[data-page="files"]');
    await page.locator('zarn-files .zarn-fb__actions button:has-text("Upload")').waitFor();
    assert.equal(await page.locator('zarn-files .zarn-fb__snapshot-btn').count(), 1);
    await page.context().close();
  } finally {
    await open.dispose();
  }
});
