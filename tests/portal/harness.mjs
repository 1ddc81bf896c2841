// Test fixtures: a real zarndb server on 127.0.0.1 (its own temporary
// directory, port 0) and Debian's Chromium driven by playwright-core.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const EXE = process.env.ZARNDB_EXE;
if (!EXE) throw new Error('ZARNDB_EXE names the zarndb executable');

const KEY_LINE = '  ROOT API KEY (shown once, save it now!):';

export class Server {
  constructor({ auth = 'self', dir = null } = {}) {
    this.auth = auth;
    this.ownDir = dir === null;
    this.dir = dir ?? mkdtempSync(join(tmpdir(), 'zarndb-portal-'));
    this.child = null;
  }

  async start() {
    const out = join(this.dir, `out-${Date.now()}.txt`);
    const env = { ...process.env, HOME: this.dir, NO_COLOR: '1' };
    for (const k of ['ZARNDB_AUTH', 'ZARNDB_ALLOW_UNAUTHENTICATED_PUBLIC_BIND', 'ZARNDB_LOG']) delete env[k];
    const { openSync } = await import('node:fs');
    const fd = openSync(out, 'w');
    this.child = spawn(EXE, ['start', '--auth', this.auth, '--host', '127.0.0.1', '--port', '0', '--database', 'db.zarndb'],
      { cwd: this.dir, env, stdio: ['ignore', fd, fd] });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    const end = Date.now() + 60000;
    while (Date.now() < end) {
      const text = readFileSync(out, 'utf8');
      const m = text.match(/Listening on http:\/\/127\.0\.0\.1:(\d+)/);
      if (m) {
        this.port = Number(m[1]);
        this.base = `http://127.0.0.1:${this.port}`;
        const lines = text.split('\n');
        const i = lines.indexOf(KEY_LINE);
        if (i >= 0) this.rootKey = lines[i + 1].trim();
        try {
          const r = await fetch(`${this.base}/system/health`);
          if (r.ok) return this;
        } catch {
          // not yet accepting
        }
      }
      if (this.child.exitCode !== null) throw new Error(`zarndb exited: ${text}`);
      await delay(25);
    }
    throw new Error('zarndb did not start in time');
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
    await this.exited;
    clearTimeout(timer);
  }

  async dispose() {
    await this.stop();
    if (this.ownDir) rmSync(this.dir, { recursive: true, force: true });
  }

  url(path) {
    return this.base + path;
  }

  // A bearer token for an API key.
  async token(apiKey = this.rootKey) {
    const r = await fetch(this.url('/auth/token'), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ api_key: apiKey }),
    });
    if (!r.ok) throw new Error(`token: ${r.status} ${await r.text()}`);
    return (await r.json()).token;
  }

  async call(method, path, token, body, headers = {}) {
    const h = { ...headers };
    if (token) h.Authorization = `Bearer ${token}`;
    let payload = body;
    if (body !== undefined && typeof body !== 'string' && !(body instanceof Uint8Array)) {
      h['Content-Type'] = h['Content-Type'] ?? 'application/json';
      payload = JSON.stringify(body);
    }
    return fetch(this.url(path), { method, headers: h, body: payload });
  }

  async put(path, token, content, type = 'application/octet-stream') {
    const r = await this.call('PUT', `/files${path}`, token, content, { 'Content-Type': type });
    if (!r.ok) throw new Error(`PUT ${path}: ${r.status} ${await r.text()}`);
    return r;
  }

  // A user and an API key of theirs; returns { userId, key, token }.
  async createUser(rootToken, username) {
    let r = await this.call('POST', '/system/users', rootToken, { username, email: `${username}@example.com` });
    if (!r.ok) throw new Error(`create user: ${r.status} ${await r.text()}`);
    const user = await r.json();
    const userId = user.user_id ?? user.id;
    r = await this.call('POST', '/auth/keys/admin', rootToken, { user_id: userId, label: username });
    if (!r.ok) throw new Error(`create key: ${r.status} ${await r.text()}`);
    const key = await r.json();
    const apiKey = key.api_key ?? key.key;
    return { userId, key: apiKey, keyId: key.key_id, token: await this.token(apiKey) };
  }
}

export async function launchBrowser() {
  const args = ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required'];
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
}

// A page that records uncaught errors and console errors.
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

// Signs in through localStorage (as a reload after a login leaves it).
export async function signIn(page, server, token) {
  await page.goto(server.url('/'));
  await page.evaluate((t) => localStorage.setItem('zarndb_token', t), token);
}

export const SHOTS = process.env.ZARNDB_PORTAL_SHOTS ?? null;

export async function shot(page, name) {
  if (!SHOTS) return;
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}
