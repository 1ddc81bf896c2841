// The administration list pages against a real server: users with their
// workspace, groups, API keys and snapshots, and stored names that carry
// markup.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, openPage, signIn, shot } from './harness.mjs';

const HOSTILE = '<img src=x onerror=window.__x=1>"';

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

async function open(page, name, token = rootToken) {
  await signIn(page, server, token);
  await page.goto(server.url(`/?page=${name}`));
  const el = page.locator(`zarn-${name}:not([hidden])`);
  await el.waitFor();
  return el;
}

const card = (el, text) => el.locator('.admin-card', { hasText: text });
const toastText = (page, text) => page.locator('.toast-message', { hasText: text });

// Holds a hold-to-confirm button until `until` (a locator) is in the state.
async function hold(page, button, until, state = 'visible') {
  const box = await button.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await until.waitFor({ state });
  await page.mouse.up();
}

async function json(method, path, token = rootToken, body) {
  const r = await server.call(method, path, token, body);
  assert.ok(r.ok, `${method} ${path}: ${r.status} ${await r.clone().text()}`);
  return r.json();
}

test('users: create with a workspace, deactivate, and a bulk deactivation with one failure', async () => {
  const page = await openPage(browser);
  const el = await open(page, 'users');
  await el.locator('.admin-create-btn').click();
  const modal = page.locator('zarn-modal');
  assert.equal(await modal.locator('.zarn-modal__title').textContent(), 'Create User');
  const path = modal.locator('#create-workspace-path');
  await modal.locator('#create-username').pressSequentially('ann');
  assert.equal(await path.inputValue(), '/workspaces/ann');
  await path.fill('/mine');
  await modal.locator('#create-username').pressSequentially('x');
  assert.equal(await path.inputValue(), '/mine', 'a path typed by hand is kept');
  await path.fill('');
  await modal.locator('#create-username').fill('ann');
  assert.equal(await path.inputValue(), '/workspaces/ann', 'an emptied field follows the name again');
  await modal.locator('.admin-submit-btn').click();
  await toastText(page, 'Create failed: Username and email are required').waitFor();
  assert.equal(await modal.locator('.admin-submit-btn').textContent(), 'Create', 'the dialog stays, its button back');
  await modal.locator('#create-email').fill('ann@example.com');
  await shot(page, 'users-create-1280');
  await modal.locator('.admin-submit-btn').click();
  await toastText(page, 'Created successfully').waitFor();
  await card(el, 'ann').waitFor();
  assert.equal(await page.locator('zarn-modal').count(), 0);

  const listing = await json('GET', '/files/workspaces/ann');
  assert.equal(listing.items.some((i) => i.name === 'note.txt'), false);
  const ann = (await json('GET', '/system/users')).items.find((u) => u.username === 'ann');
  const key = await json('POST', '/auth/keys/admin', rootToken, { user_id: ann.user_id, label: 'ann-key' });
  const annToken = await server.token(key.api_key ?? key.key);
  await server.put('/workspaces/ann/note.txt', annToken, 'hello');
  assert.ok((await json('GET', '/files/workspaces/ann')).items.some((i) => i.name === 'note.txt'));

  await card(el, 'ann').click();
  await el.locator('.admin-action-bar', { hasText: '1 selected' }).waitFor();
  await hold(page, el.locator('.admin-deactivate-btn'), toastText(page, 'User(s) deactivated'));
  await card(el, 'ann').locator('.badge-inactive', { hasText: 'Inactive' }).waitFor();

  const b1 = await server.createUser(rootToken, 'bulk1');
  const b2 = await server.createUser(rootToken, 'bulk2');
  await page.route(`**/system/users/${b1.userId}`, (route) =>
    route.request().method() === 'DELETE' ? route.fulfill({ status: 500, body: 'store broke' }) : route.continue());
  await page.reload();
  await card(el, 'bulk2').waitFor();
  await card(el, 'bulk1').click();
  await card(el, 'bulk2').click({ modifiers: ['Control'] });
  const button = el.locator('.admin-deactivate-btn');
  assert.equal(await button.textContent(), 'Deactivate 2');
  await hold(page, button, toastText(page, 'Deactivated 1 of 2 users'));
  assert.equal(await toastText(page, 'Deactivate failed: store broke').count(), 1);
  assert.equal(await toastText(page, 'User(s) deactivated').count(), 0, 'no success toast after a failure');
  const users = (await json('GET', '/system/users')).items;
  assert.equal(users.find((u) => u.username === 'bulk1').is_active, true);
  assert.equal(users.find((u) => u.username === 'bulk2').is_active, false);
  await card(el, 'bulk2').locator('.badge-inactive').waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
  void b2;
});

test('users: selection by click, Ctrl+A, Escape, and plain clicks on a narrow window', async () => {
  for (const name of ['sel-a', 'sel-b', 'sel-c']) await server.createUser(rootToken, name);
  const page = await openPage(browser);
  const el = await open(page, 'users');
  await el.locator('.admin-search__input').fill('sel-');
  await card(el, 'sel-c').waitFor();
  assert.equal(await el.locator('.admin-card:not([hidden])').count(), 3);
  await card(el, 'sel-a').click();
  await card(el, 'sel-c').click({ modifiers: ['Shift'] });
  assert.equal(await el.locator('.admin-card.selected').count(), 3, 'shift-click selects the range');
  await page.keyboard.press('Escape');
  assert.equal(await el.locator('.admin-card.selected').count(), 0);
  await el.locator('.page-title').click();
  await page.keyboard.press('Control+a');
  assert.equal(await el.locator('.admin-action-bar__count').textContent(), '3 selected');
  await el.locator('.admin-clear-btn').click();
  await el.locator('.admin-search__input').fill('nobody-like-this');
  assert.equal(await el.locator('.admin-empty').textContent(), 'No matches found.');
  await page.setViewportSize({ width: 700, height: 800 });
  await el.locator('.admin-search__input').fill('sel-');
  await card(el, 'sel-a').click();
  await card(el, 'sel-b').click();
  assert.equal(await el.locator('.admin-card.selected').count(), 2, 'a narrow window toggles on plain clicks');
  await page.context().close();
});

test('groups: rights on cards, "user:" groups by name, and a three-group edit that sends only Allow', async () => {
  const page = await openPage(browser);
  const el = await open(page, 'groups');
  await el.locator('.admin-create-btn').click();
  const modal = page.locator('zarn-modal');
  await modal.locator('#create-name').fill('eng');
  await modal.locator('#create-allow [data-flag="l"]').click();
  await modal.locator('#create-query-value').fill('engineering');
  await modal.locator('.admin-submit-btn').click();
  await card(el, 'eng').waitFor();
  assert.equal(await card(el, 'eng').locator('.admin-card__meta').first().textContent(),
    'Allow: -r--l--- \u00b7 Deny: --------');
  assert.match(await card(el, 'eng').textContent(), /Query: tags has engineering/);

  // The server's list leaves personal groups out; they are added here as a
  // list that holds them would show them.
  const gina = await server.createUser(rootToken, 'gina');
  const stranger = '11111111-2222-3333-4444-555555555555';
  for (const name of ['multi-1', 'multi-2', 'multi-3']) {
    await json('POST', '/system/groups', rootToken, { name, default_allow: '-r------', default_deny: '---d----',
      query_field: 'tags', query_operator: 'has', query_value: 'x' });
  }
  await page.route('**/system/groups', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const r = await route.fetch();
    const body = await r.json();
    for (const id of [gina.userId, stranger]) {
      body.items.push({ name: `user:${id}`, default_allow: 'crudlify', default_deny: '--------', query_field: 'user_id',
        query_operator: 'eq', query_value: id });
    }
    return route.fulfill({ response: r, json: body });
  });
  await page.reload();
  await card(el, 'gina (auto)').waitFor();
  assert.equal(await card(el, `user:${stranger}`).count(), 1, 'an unknown user id keeps the stored name');

  const patches = [];
  page.on('request', (r) => {
    if (r.method() === 'PATCH') patches.push({ url: r.url(), body: JSON.parse(r.postData()) });
  });
  await el.locator('.admin-search__input').fill('multi');
  await el.locator('.page-title').click();
  await page.keyboard.press('Control+a');
  await el.locator('.admin-edit-btn').click();
  const edit = page.locator('zarn-modal');
  assert.equal(await edit.locator('.zarn-modal__title').textContent(), 'Edit 3 Groups');
  assert.equal(await edit.locator('#edit-name').inputValue(), '(multiple)');
  assert.equal(await edit.locator('#edit-query-field').count(), 0);
  await edit.locator('#edit-allow [data-flag="c"]').click();
  await shot(page, 'groups-edit-1280');
  await edit.locator('.admin-submit-btn').click();
  await toastText(page, 'Updated successfully').waitFor();
  assert.equal(patches.length, 3);
  for (const p of patches) assert.deepEqual(p.body, { default_allow: 'c-------' });
  for (const g of (await json('GET', '/system/groups')).items.filter((x) => x.name.startsWith('multi-'))) {
    assert.equal(g.default_allow, 'c-------');
    assert.equal(g.default_deny, '---d----', `${g.name} keeps its deny rights`);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('keys: the new key shown once, revocation by a non-root user, badges, and all keys on a space', async () => {
  const page = await openPage(browser);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
  const el = await open(page, 'keys');
  await el.locator('.admin-create-btn').click();
  const modal = page.locator('zarn-modal');
  assert.equal(await modal.locator('.zarn-modal__title').textContent(), 'Create API Key');
  await modal.locator('#key-user').waitFor();
  await modal.locator('#key-label').fill('ci');
  await modal.locator('#key-expires').fill('');
  const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/auth/keys'));
  await modal.locator('.admin-submit-btn').click();
  assert.equal(JSON.parse((await posted).postData()).expires_in_days, 365, 'a cleared field sends 365');
  const secret = modal.locator('#new-key-value');
  await secret.waitFor();
  const plain = await secret.inputValue();
  assert.match(plain, /\S{16,}/);
  assert.match(await modal.textContent(), /This key will not be shown again/);
  await shot(page, 'keys-dialog-1280');
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  assert.equal(await modal.locator('.zarn-modal__dialog').isVisible(), true,
    'Escape and the backdrop leave the key on screen');
  await modal.locator('.admin-key-copy').click();
  await modal.getByText('Copied!').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), plain);
  await modal.locator('.admin-done-btn').click();
  await card(el, 'ci').waitFor();
  assert.equal(await page.locator('zarn-modal').count(), 0);
  assert.ok((await server.token(plain)).length > 0, 'the shown key signs in');

  // A space lists every key; the routed own list adds an expired one.
  const user = await server.createUser(rootToken, 'keyuser');
  await el.locator('.admin-search__input').fill(' ');
  await card(el, 'keyuser').waitFor();
  await el.locator('.admin-search__input').fill('');
  await card(el, 'keyuser').waitFor({ state: 'detached' });
  await page.route('**/auth/keys', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const r = await route.fetch();
    const rows = await r.json();
    rows.push({ key_id: '99999999-0000-0000-0000-000000000000', label: 'old', user_id: rows[0].user_id,
      username: 'root', created_at: 1, expires_at: 1000, is_revoked: false, rules: [] });
    return route.fulfill({ response: r, json: rows });
  });
  await page.reload();
  await card(el, 'old').locator('.badge-expired', { hasText: 'Expired' }).waitFor();
  await card(el, 'ci').locator('.badge-active', { hasText: 'Active' }).waitFor();
  await page.context().close();

  const second = await json('POST', '/auth/keys', user.token, { label: 'spare' });
  const spareToken = await server.token(second.key);
  const own = await openPage(browser);
  const mine = await open(own, 'keys', user.token);
  await card(mine, 'spare').click();
  assert.equal(await mine.locator('.admin-edit-btn').count(), 0, 'only root relabels');
  const deletes = [];
  own.on('request', (r) => {
    if (r.method() === 'DELETE') deletes.push(new URL(r.url()).pathname);
  });
  await hold(own, mine.locator('.admin-revoke-btn'), card(mine, 'spare').locator('.badge-inactive', { hasText: 'Revoked' }));
  assert.deepEqual(deletes, [`/auth/keys/${second.key_id}`]);
  assert.equal((await server.call('GET', '/system/stats', spareToken)).status, 401);
  await own.route('**/auth/keys/*', (route) => route.request().method() === 'DELETE'
    ? route.fulfill({ status: 403, body: 'not yours' }) : route.continue());
  const session = mine.locator(`.admin-card[data-id="${user.keyId}"]`);
  await session.click();
  await hold(own, mine.locator('.admin-revoke-btn'), toastText(own, /^Revoke failed for [0-9a-f]{8}\u2026[0-9a-f]{8}: not yours$/));
  await session.locator('.badge-active').waitFor();
  await own.unroute('**/auth/keys/*');

  // The session's own key, when the host page names it: shown as such, and
  // revoking it signs out.
  await own.evaluate((id) => {
    document.querySelector('zarn-keys').currentKeyId = id;
  }, user.keyId);
  await own.evaluate(() => document.querySelector('zarn-keys').loadItems());
  await session.locator('.badge-session', { hasText: 'Current Session' }).waitFor();
  await session.click();
  await hold(own, mine.locator('.admin-revoke-btn'), own.locator('zarn-login:not([hidden]) #api-key-input'));
  assert.equal(await own.evaluate(() => localStorage.getItem('zarndb_token')), null);
  assert.equal((await server.call('GET', '/system/stats', user.token)).status, 401);
  assert.deepEqual(own.errors, []);
  await own.context().close();
});

test('snapshots: one card per root, live updates, rename and delete URL-encoded, restore', async () => {
  const page = await openPage(browser);
  const id = 'ab'.repeat(32);
  await page.route('**/versions/snapshots', (route) => route.fulfill({ json: { items: [
    { name: 'older', id, root_hash: id, created_at: Date.now() - 3 * 3600 * 1000 },
    { name: 'newer', id, root_hash: id, created_at: Date.now() - 60 * 1000 },
    { name: 'first', id: 'cd'.repeat(32), root_hash: 'cd'.repeat(32), created_at: Date.now() - 2 * 86400 * 1000 },
  ] } }));
  const routed = await open(page, 'snapshots');
  await routed.locator('zarn-snapshot-card[name="first"]').waitFor();
  assert.equal(await routed.locator('zarn-snapshot-card').count(), 2);
  assert.equal(await routed.locator('zarn-snapshot-card[name="newer"][current]').count(), 1);
  assert.equal(await routed.locator('zarn-snapshot-card[name="first"] .badge').textContent(), '2d ago');
  assert.match(await routed.locator('zarn-snapshot-card[name="first"] .snapshot-card__id span').first().textContent(),
    /^cdcdcdcd\u2026cdcdcdcd$/);
  await page.context().close();

  const live = await openPage(browser);
  const el = await open(live, 'snapshots');
  await el.locator('.admin-empty').waitFor();
  const made = Date.now();
  await json('POST', '/versions/snapshots', rootToken, { name: 'nightly' });
  await el.locator('zarn-snapshot-card[name="nightly"]').waitFor({ timeout: 1000 });
  assert.ok(Date.now() - made < 1000);

  const requests = [];
  live.on('request', (r) => {
    if (['PATCH', 'DELETE'].includes(r.method())) requests.push(`${r.method()} ${new URL(r.url()).pathname}`);
  });
  await el.locator('zarn-snapshot-card[name="nightly"]').click();
  await el.locator('.admin-edit-btn').click();
  await live.locator('zarn-modal #name').fill('a/b c');
  await live.locator('zarn-modal .admin-submit-btn').click();
  await el.locator('zarn-snapshot-card[name="a/b c"]').waitFor();
  await el.locator('zarn-snapshot-card[name="a/b c"]').click();
  await el.locator('.admin-restore-btn').click();
  await toastText(live, 'HEAD restored to snapshot').waitFor();
  await el.locator('zarn-snapshot-card[name="a/b c"]').click();
  assert.equal(await el.locator('zarn-snapshot-card[selected]').count(), 1);
  await hold(live, el.locator('.admin-delete-btn'), el.locator('zarn-snapshot-card[name="a/b c"]'), 'detached');
  assert.deepEqual(requests, ['PATCH /versions/snapshots/nightly', 'DELETE /versions/snapshots/a%2Fb%20c']);
  assert.equal((await json('GET', '/versions/snapshots')).items.some((s) => s.name === 'a/b c'), false);
  assert.deepEqual(live.errors, []);
  await live.context().close();
});

test('stored names with markup reach the pages as text', async () => {
  const made = await json('POST', '/system/users', rootToken, { username: HOSTILE, email: 'h@example.com' });
  const hostile = { userId: made.user_id };
  await json('POST', '/system/groups', rootToken, { name: HOSTILE, default_allow: '-r------',
    default_deny: '--------', query_field: 'tags', query_operator: 'has', query_value: HOSTILE });
  await json('POST', '/system/groups', rootToken, { name: `user:${hostile.userId}`, default_allow: '-r------',
    default_deny: '--------', query_field: 'tags', query_operator: 'has', query_value: '' });
  await json('POST', '/auth/keys/admin', rootToken, { user_id: hostile.userId, label: HOSTILE });
  await json('PUT', '/system/email-config', rootToken, { provider: 'smtp', host: 'mail.example.com', port: 25,
    username: HOSTILE, password: '', from_address: 'a@example.com', from_name: HOSTILE, tls: 'none' });
  const page = await openPage(browser);
  for (const name of ['users', 'groups', 'keys', 'settings']) {
    const el = await open(page, name);
    if (name === 'keys') await el.locator('.admin-search__input').fill(' ');
    if (name === 'settings') {
      await el.locator('#cfg-smtp-from-name').waitFor();
      assert.equal(await el.locator('#cfg-smtp-from-name').inputValue(), HOSTILE);
    } else {
      await card(el, '<img src=x').first().waitFor();
    }
    assert.equal(await page.evaluate(() => window.__x), undefined, name);
    assert.equal(await page.locator('img[src="x"]').count(), 0, name);
  }
  await json('DELETE', `/system/users/${hostile.userId}`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
