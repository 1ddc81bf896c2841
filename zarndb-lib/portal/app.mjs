// Portal shell: sign-in, the authorised fetch, page choice from the URL, the
// per-user event stream and the probe for a server without authentication.

import { escapeHtml } from '/shared/utils.js';
import { showToast } from '/zarn/components/zarn-toast.js';
import '/shared/components/zarn-crudlify.js';

const NIL_UUID = '00000000-0000-0000-0000-000000000000';
const ROOT_ONLY = new Set(['users', 'groups', 'settings', 'snapshots']);
const PAGES = {
  dashboard: 'zarn-dashboard',
  files: 'zarn-files',
  users: 'zarn-users',
  groups: 'zarn-groups',
  keys: 'zarn-keys',
  snapshots: 'zarn-snapshots',
  settings: 'zarn-settings',
};

// base64url (JWT) → text; padding restored, '-' and '_' mapped back.
function decodeBase64Url(part) {
  const b64 = part.replace(/-/g, '+').replace(/_/g, '/');
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

const AUTH = {
  token: localStorage.getItem('zarndb_token') ?? sessionStorage.getItem('zarndb_share_token'),
  _isShareSession: sessionStorage.getItem('zarndb_share_token') !== null,
  _sharePermissions: null,
  setToken(token) {
    this.token = token;
    if (this._isShareSession) sessionStorage.setItem('zarndb_share_token', token);
    else localStorage.setItem('zarndb_token', token);
  },
  clear() {
    this.token = null;
    localStorage.removeItem('zarndb_token');
    sessionStorage.removeItem('zarndb_share_token');
  },
  headers() {
    return this.token ? { Authorization: `Bearer ${this.token}` } : {};
  },
  currentUserId() {
    if (!this.token) return null;
    try {
      const payload = JSON.parse(decodeBase64Url(this.token.split('.')[1] ?? ''));
      return typeof payload?.sub === 'string' ? payload.sub : null;
    } catch {
      return null;
    }
  },
};
window.AUTH = AUTH;

// A share link: the token goes to this tab's session storage only, and
// leaves the address bar at once (no history entry, no referrer).
{
  const url = new URL(window.location.href);
  const shared = url.searchParams.get('token');
  if (shared) {
    AUTH._isShareSession = true;
    AUTH._sharePermissions = url.searchParams.get('perm');
    AUTH.setToken(shared);
    url.searchParams.delete('token');
    history.replaceState(history.state, '', url.pathname + url.search + url.hash);
  } else if (AUTH._isShareSession) {
    AUTH._sharePermissions = url.searchParams.get('perm');
  }
}

async function api(path, options = {}) {
  const headers = { ...AUTH.headers(), ...(options.headers ?? {}) };
  const response = await fetch(path, { ...options, headers });
  if (response.status === 401 && !AUTH._isShareSession) {
    AUTH.clear();
    localStorage.removeItem('zarndb-file-browser');
    window.location.replace('/');
    throw new Error('Unauthorized');
  }
  return response;
}
window.api = api;
window.zarnToast = showToast;

let authDisabled = false;
let eventSource = null;

class ZarnLogin extends HTMLElement {
  connectedCallback() {
    if (this.childElementCount > 0) return;
    this.innerHTML = `
      <div class="login-wrap"><div class="login-card">
        <h1 class="login-title">Sign in to ZarnDB</h1>
        <div class="login-error" role="alert"></div>
        <form class="login-form">
          <div class="form-group">
            <label class="form-label" for="api-key-input">API Key</label>
            <input class="form-input form-input-mono" id="api-key-input" type="password"
              placeholder="Enter your API key" autocomplete="off" required>
          </div>
          <button class="button button-primary" type="submit" style="width:100%">Login</button>
        </form>
      </div></div>`;
    this.querySelector('form').addEventListener('submit', (e) => this._submit(e));
  }

  async _submit(e) {
    e.preventDefault();
    const errorArea = this.querySelector('.login-error');
    const button = this.querySelector('button[type="submit"]');
    errorArea.replaceChildren();
    button.disabled = true;
    button.textContent = 'Signing in...';
    const fail = (message) => {
      const box = document.createElement('div');
      box.className = 'alert alert-error';
      box.textContent = message;
      errorArea.replaceChildren(box);
      button.disabled = false;
      button.textContent = 'Login';
    };
    try {
      const r = await fetch('/auth/token', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ api_key: this.querySelector('#api-key-input').value }),
      });
      if (!r.ok) {
        const text = await r.text();
        fail(text || `Authentication failed (${r.status})`);
        return;
      }
      const { token } = await r.json();
      localStorage.removeItem('zarndb-file-browser');
      sessionStorage.removeItem('zarndb_share_token');
      AUTH._isShareSession = false;
      AUTH._sharePermissions = null;
      AUTH.setToken(token);
      button.disabled = false;
      button.textContent = 'Login';
      navigate();
    } catch (err) {
      fail(err?.message ?? String(err));
    }
  }
}

function connectUserEventStream() {
  if (eventSource || !AUTH.token) return;
  eventSource = new EventSource(`/events/me?token=${encodeURIComponent(AUTH.token)}`);
  eventSource.addEventListener('files_shared', (e) => {
    try {
      const envelope = JSON.parse(e.data);
      const payload = envelope?.payload ?? {};
      const path = payload.path ?? 'a file';
      const from = payload.from ?? 'someone';
      showToast(`${from} shared ${path} with you`, 'info');
      const browser = document.querySelector('zarn-files zarn-file-browser-portal, zarn-files zarn-file-browser');
      if (browser) {
        browser._sharedPathData = null;
        browser._fetchListing?.();
      }
    } catch {
      // malformed event: ignored
    }
  });
  eventSource.onerror = () => {
    if (!AUTH.token) {
      eventSource?.close();
      eventSource = null;
    }
  };
}
window.connectUserEventStream = connectUserEventStream;

const $ = (id) => document.getElementById(id);
const main = () => $('main-content');
const pageElements = new Map();

function setFrame(frame) {
  $('sidebar').style.display = frame ? 'none' : '';
  main().style.marginLeft = frame ? '0' : '';
}

function navigate() {
  const params = new URLSearchParams(window.location.search);
  let page = params.get('page') ?? 'dashboard';
  const frame = params.get('frame') === 'true';
  setFrame(frame);
  const topBar = document.querySelector('.mobile-top-bar');

  if (!AUTH.token && !authDisabled) {
    for (const el of document.querySelectorAll('.modal-overlay, .zarn-modal__overlay, zarn-modal')) el.remove();
    for (const el of pageElements.values()) el.hidden = true;
    let login = main().querySelector('zarn-login');
    if (!login) {
      login = document.createElement('zarn-login');
      main().append(login);
    }
    login.hidden = false;
    for (const link of document.querySelectorAll('.nav-link')) link.classList.remove('active');
    $('sidebar').style.display = 'none';
    topBar.style.display = 'none';
    main().style.marginLeft = '0';
    return;
  }

  connectUserEventStream();
  topBar.style.display = '';
  $('sidebar').style.display = frame ? 'none' : 'flex';
  if (frame) main().style.marginLeft = '0';

  const isRoot = AUTH.currentUserId() === NIL_UUID || (authDisabled && !AUTH.token);
  for (const link of document.querySelectorAll('.nav-link')) {
    link.hidden = !isRoot && ROOT_ONLY.has(link.dataset.page);
  }
  if (!isRoot && ROOT_ONLY.has(page)) {
    setPageParam('files');
    return;
  }

  const login = main().querySelector('zarn-login');
  if (login) login.hidden = true;
  for (const link of document.querySelectorAll('.nav-link')) {
    link.classList.toggle('active', link.dataset.page === page);
  }
  if (AUTH._isShareSession && page === 'dashboard') page = 'files';
  const tag = PAGES[page] ?? PAGES.dashboard;

  for (const [name, t] of Object.entries(PAGES)) {
    if (!pageElements.has(name)) {
      const el = document.createElement(t);
      el.hidden = true;
      pageElements.set(name, el);
      main().append(el);
    }
  }
  for (const [name, el] of pageElements) {
    const active = PAGES[name] === tag;
    el.hidden = !active;
    if (active) el.onPageShow?.();
  }
  if (AUTH._isShareSession) {
    for (const link of document.querySelectorAll('.nav-link')) link.hidden = link.dataset.page !== 'files';
  }
}

function setPageParam(page) {
  const url = new URL(window.location.href);
  url.searchParams.set('page', page);
  history.pushState(null, '', url.pathname + url.search);
  navigate();
}

if (!customElements.get('zarn-login')) customElements.define('zarn-login', ZarnLogin);
for (const link of document.querySelectorAll('.nav-link')) {
  link.addEventListener('click', (e) => {
    e.preventDefault();
    setPageParam(link.dataset.page);
  });
}
$('logout-button').addEventListener('click', () => {
  AUTH.clear();
  localStorage.removeItem('zarndb-file-browser');
  window.location.replace('/');
});
window.addEventListener('popstate', () => navigate());

await import('/dashboard.mjs');
await import('/users.mjs');
await import('/groups.mjs');
await import('/files.mjs');
await import('/shared/components/zarn-keys-page.js');
await import('/snapshots.mjs');
await import('/settings.mjs');

async function init() {
  if (!AUTH.token) {
    try {
      const r = await fetch('/system/stats');
      authDisabled = r.ok;
      // Without authentication every caller acts as root.
      AUTH._authDisabled = authDisabled;
    } catch {
      authDisabled = false;
    }
  }
  navigate();
}

init();
