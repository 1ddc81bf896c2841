// The settings page against a real server: SMTP settings with a test mail
// to a local SMTP server (python3-aiosmtpd), the kept password, the port
// check, the garbage collector's schedule and Run Now.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { Server, launchBrowser, openPage, signIn, shot } from './harness.mjs';

const SMTP_SCRIPT = new URL('../notify/smtp_server.py', import.meta.url).pathname;

let server;
let browser;
let rootToken;
let smtp;
let mailDir;

// The mail test server in plain mode with a password; its port from "PORT n".
async function startSmtp() {
  mailDir = mkdtempSync(join(tmpdir(), 'zarndb-portal-mail-'));
  const child = spawn('/usr/bin/python3', [SMTP_SCRIPT, 'none', mailDir, '--user', 'mailer', '--password', 'pa55-secret'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = line.match(/^PORT (\d+)$/);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`smtp_server.py exited (${code})`)));
  });
  return { child, port };
}

before(async () => {
  server = await new Server({ auth: 'self' }).start();
  browser = await launchBrowser();
  rootToken = await server.token();
  smtp = await startSmtp();
});
after(async () => {
  await browser?.close();
  await server?.dispose();
  smtp?.child.stdin.end();
  if (mailDir) rmSync(mailDir, { recursive: true, force: true });
});

async function settingsPage(token = rootToken) {
  const page = await openPage(browser);
  await signIn(page, server, token);
  await page.goto(server.url('/?page=settings'));
  return page;
}

async function json(method, path, body) {
  const r = await server.call(method, path, rootToken, body);
  assert.ok(r.ok, `${method} ${path}: ${r.status}`);
  return r.json();
}

test('SMTP: saved, saved again after a reload without the password, and a test mail that arrives', async () => {
  const page = await settingsPage();
  const el = page.locator('zarn-settings');
  await el.locator('#cfg-host').waitFor();
  await el.locator('#cfg-host').fill('127.0.0.1');
  await el.locator('#cfg-username').fill('mailer');
  await el.locator('#cfg-password').fill('pa55-secret');
  await el.locator('#cfg-smtp-from-address').fill('noreply@example.com');
  await el.locator('#cfg-tls-mode').selectOption('none');

  const puts = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT') puts.push(JSON.parse(r.postData()));
  });
  for (const port of ['', '0']) {
    await el.locator('#cfg-port').fill(port);
    await el.locator('.settings-save-btn').click();
    await el.locator('.settings-save-btn', { hasText: 'Error' }).waitFor();
    await el.locator('.settings-feedback .alert-error', { hasText: 'Port' }).waitFor();
  }
  assert.deepEqual(puts, [], 'an empty or zero port is not sent');

  await el.locator('#cfg-port').fill(String(smtp.port));
  await el.locator('.settings-save-btn').click();
  await el.locator('.settings-save-btn', { hasText: 'Saved!' }).waitFor();
  assert.deepEqual(puts.at(-1), { provider: 'smtp', host: '127.0.0.1', port: smtp.port, username: 'mailer',
    password: 'pa55-secret', from_address: 'noreply@example.com', from_name: '', tls: 'none' });
  await shot(page, 'settings-email-1280');
  await page.context().close();

  const again = await settingsPage();
  const form = again.locator('zarn-settings');
  await form.locator('#cfg-host').waitFor();
  assert.equal(await form.locator('#cfg-host').inputValue(), '127.0.0.1');
  assert.equal(await form.locator('#cfg-tls-mode').inputValue(), 'none');
  assert.equal(await form.locator('#cfg-password').inputValue(), '--------');
  await form.locator('.settings-save-btn').click();
  await form.locator('.settings-save-btn', { hasText: 'Saved!' }).waitFor();

  again.once('dialog', (d) => {
    assert.equal(d.message(), 'Enter recipient email address for test:');
    d.accept('bob@example.com');
  });
  await form.locator('.settings-test-btn').click();
  await form.locator('.settings-test-btn', { hasText: 'Sent!' }).waitFor();
  const files = readdirSync(mailDir).filter((f) => f.endsWith('.json'));
  assert.equal(files.length, 1);
  const mail = JSON.parse(readFileSync(join(mailDir, files[0]), 'utf8'));
  assert.match(mail.content, /Subject: ZarnDB Test Email/);
  assert.equal(mail.auth.login, 'mailer', 'the kept password signed in');

  let tests = 0;
  again.on('request', (r) => {
    if (r.url().endsWith('/system/email-test')) tests += 1;
  });
  again.once('dialog', (d) => d.dismiss());
  await form.locator('.settings-test-btn').click();
  // The prompt's answer is read in the click's task: a request would be out
  // before this round trip ends.
  await again.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.equal(tests, 0, 'a cancelled prompt sends nothing');
  assert.deepEqual(again.errors, []);
  await again.context().close();
});

test('OAuth settings open on their group and send the stored names, with the URLs of a custom provider', async () => {
  await json('PUT', '/system/email-config', { provider: 'oauth', oauth_provider: 'custom', client_id: 'cid',
    client_secret: 's3', refresh_token: 'r3', from_address: 'a@example.com', token_url: 'https://t.example.com/token',
    send_url: 'https://s.example.com/send' });
  const page = await settingsPage();
  const el = page.locator('zarn-settings');
  await el.locator('#cfg-client-id').waitFor();
  assert.equal(await el.locator('#cfg-provider').inputValue(), 'oauth');
  assert.equal(await el.locator('#cfg-host').isVisible(), false);
  assert.equal(await el.locator('#cfg-token-url').inputValue(), 'https://t.example.com/token');
  const put = page.waitForRequest((r) => r.method() === 'PUT');
  await el.locator('#cfg-client-id').fill('cid2');
  await el.locator('.settings-save-btn').click();
  assert.deepEqual(JSON.parse((await put).postData()), { provider: 'oauth', oauth_provider: 'custom',
    client_id: 'cid2', client_secret: '--------', refresh_token: '--------', from_address: 'a@example.com',
    from_name: 'ZarnDB', token_url: 'https://t.example.com/token', send_url: 'https://s.example.com/send' });
  await el.locator('.settings-save-btn', { hasText: 'Saved!' }).waitFor();
  await page.context().close();
});

test('garbage collector: a weekly schedule is stored, Run Now starts a gc task', async () => {
  const page = await settingsPage();
  const el = page.locator('zarn-settings');
  await el.locator('.tab', { hasText: 'Garbage Collector' }).click();
  await el.locator('#gc-enabled').waitFor();
  assert.equal(await el.locator('#gc-enabled').isChecked(), true, 'the stored default schedule is on');
  assert.equal(await el.locator('#gc-frequency').inputValue(), '0 3 * * *');
  await el.locator('#gc-frequency').selectOption('0 3 * * 0');
  await el.locator('#gc-save-button').click();
  await el.locator('#gc-save-button', { hasText: 'Saved!' }).waitFor();
  const gc = (await json('GET', '/system/cron')).items.filter((s) => s.task_type === 'gc');
  assert.deepEqual(gc.map((s) => [s.schedule, s.enabled]), [['0 3 * * 0', true]]);
  await shot(page, 'settings-gc-1280');

  const before = (await json('GET', '/system/tasks')).items.filter((t) => t.task_type === 'gc').length;
  await el.locator('#gc-run-now-button').click();
  await el.locator('#gc-run-now-button', { hasText: 'Started!' }).waitFor();
  const after = (await json('GET', '/system/tasks')).items.filter((t) => t.task_type === 'gc').length;
  assert.equal(after, before + 1);

  await json('PATCH', `/system/cron/${gc[0].id}`, { schedule: '*/30 * * * *' });
  await page.reload();
  await el.locator('.tab', { hasText: 'Garbage Collector' }).click();
  assert.equal(await el.locator('#gc-frequency').inputValue(), 'custom');
  assert.equal(await el.locator('#gc-cron-expr').inputValue(), '*/30 * * * *');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a user who is not root is sent from the settings page to the files', async () => {
  const user = await server.createUser(rootToken, 'plain');
  const page = await settingsPage(user.token);
  await page.locator('zarn-files:not([hidden])').waitFor();
  assert.equal(new URL(page.url()).searchParams.get('page'), 'files');
  assert.equal(await page.locator('zarn-settings:not([hidden])').count(), 0);
  await page.context().close();
});
