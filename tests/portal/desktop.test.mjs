// The desktop file browser element with its local service stood in for by
// request routing: relationship chooser, browsing, sync dots, retries.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, openPage } from './harness.mjs';

let server;
let browser;

before(async () => {
  server = await new Server({ auth: 'self' }).start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.dispose();
});

const RELATIONSHIPS = [
  { id: 'r1', name: 'Photos', remote_path: '/photos', local_path: '/home/u/Photos', direction: 'bidirectional', remote_connection_id: 'c1' },
  { id: 'r2', name: '', remote_path: '/team/docs', local_path: '/home/u/Docs', direction: 'pull_only', remote_connection_id: 'c2' },
];
const ITEMS = [
  ['a.jpg', 'synced'], ['b.txt', 'pending_push'], ['c.txt', 'pending_pull'], ['d.txt', 'error'], ['e.txt', 'not_synced'],
].map(([name, sync_status]) => ({ name, path: `/${name}`, entry_type: 2, size: 10, content_type: 'text/plain',
  created_at: 1, updated_at: 1, sync_status }));

test('chooser, browse request, sync dots and the open-folder split button', async () => {
  const page = await openPage(browser);
  const seen = [];
  let browseStatus = 200;
  await page.route('**/api/v1/**', (route) => {
    const url = new URL(route.request().url());
    seen.push(`${route.request().method()} ${url.pathname}${url.search}`);
    if (url.pathname === '/api/v1/sync') return route.fulfill({ json: RELATIONSHIPS });
    if (url.pathname === '/api/v1/events') return route.fulfill({ status: 204, body: '' });
    if (url.pathname === '/api/v1/preferences') return route.fulfill({ status: 404, body: '' });
    if (url.pathname === '/api/v1/browse/r1') {
      if (browseStatus !== 200) {
        return route.fulfill({ status: browseStatus, json: { error: 'remote down', category: 'upstream_unreachable' } });
      }
      return route.fulfill({ json: { items: ITEMS, total: ITEMS.length } });
    }
    return route.fulfill({ status: 404, json: { error: 'no' } });
  });
  await page.route('**/desktop', (route) => route.fulfill({ contentType: 'text/html', body:
    '<!DOCTYPE html><html><head><link rel="stylesheet" href="/shared/styles/tokens.css"><link rel="stylesheet" href="/shared/styles/components.css"></head>' +
    '<body><script type="module">import "/shared/components/zarn-file-browser.js";' +
    'document.body.append(document.createElement("zarn-file-browser"));</script></body></html>' }));
  await page.goto(server.url('/desktop'));
  const cards = page.locator('zarn-file-browser .zarn-fb__relationship');
  await cards.nth(1).waitFor();
  assert.deepEqual(await cards.locator('.card-heading').allTextContents(), ['Photos', 'docs \u2190 Docs']);
  assert.equal(await cards.nth(1).locator('.mono').textContent(), '/team/docs \u2190 /home/u/Docs');

  await cards.first().click();
  await page.locator('zarn-file-browser .zarn-fb__row').nth(4).waitFor();
  assert.ok(seen.includes('GET /api/v1/browse/r1?limit=100&offset=0'), seen.join('\n'));
  const dots = await page.locator('zarn-file-browser .zarn-fb__row .zarn-sync-dot').evaluateAll((els) =>
    els.map((e) => [e.className.replace('zarn-sync-dot ', ''), e.title]));
  assert.deepEqual(dots, [
    ['zarn-sync-dot--synced', 'Synced'], ['zarn-sync-dot--pending', 'Waiting to upload'],
    ['zarn-sync-dot--pending', 'Waiting to download'], ['zarn-sync-dot--error', 'Sync error'],
    ['zarn-sync-dot--not-synced', 'Not synced'],
  ]);
  assert.equal(await page.locator('zarn-file-browser .zarn-fb__crumb').first().textContent(), 'Photos');
  await page.locator('zarn-file-browser zarn-split-button .zarn-split-button-primary:has-text("Open Locally")').waitFor();

  // An unreachable remote shows its banner; a refresh after it comes back retries.
  browseStatus = 502;
  await page.evaluate(() => document.querySelector('zarn-file-browser')._fetchListing());
  await page.locator('zarn-file-browser .zarn-fb__error:has-text("Cannot reach the server.")').waitFor();
  assert.match(await page.locator('zarn-file-browser .zarn-fb__error').textContent(), /Error: remote down/);
  browseStatus = 200;
  await page.evaluate(() => document.querySelector('zarn-file-browser').refresh());
  await page.locator('zarn-file-browser .zarn-fb__row').first().waitFor();

  // "+" goes back to the chooser.
  await page.click('zarn-file-browser .tab-new');
  await cards.first().waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
