// Sign-in element for front-ends that load the shared modules without the
// portal shell: trades an API key for a token through api.js's store.

import { AUTH, getBaseUrl } from '../api.js';

export class ZarnLogin extends HTMLElement {
  connectedCallback() {
    if (this._form) return;
    const wrap = document.createElement('div');
    wrap.className = 'login-wrap';
    wrap.innerHTML = `
      <div class="login-card">
        <h1 class="login-title">Sign in to ZarnDB</h1>
        <div class="login-error" role="alert"></div>
        <form class="login-form">
          <div class="form-group">
            <label class="form-label" for="zarn-login-api-key">API Key</label>
            <input class="form-input" id="zarn-login-api-key" type="password" placeholder="Enter your API key"
              autocomplete="off" required>
          </div>
          <button class="primary" type="submit" style="width:100%">Login</button>
        </form>
      </div>`;
    this.replaceChildren(wrap);
    this._form = wrap.querySelector('form');
    this._form.addEventListener('submit', (e) => this._submit(e));
  }

  disconnectedCallback() {
    this._form = null;
  }

  async _submit(e) {
    e.preventDefault();
    const errorArea = this.querySelector('.login-error');
    const button = this.querySelector('button[type="submit"]');
    errorArea.replaceChildren();
    button.disabled = true;
    button.textContent = 'Signing in...';
    try {
      const r = await fetch(`${getBaseUrl()}/auth/token`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ api_key: this.querySelector('#zarn-login-api-key').value }),
      });
      if (!r.ok) {
        const text = await r.text();
        let message = text;
        try {
          const doc = JSON.parse(text);
          if (typeof doc?.error === 'string') message = doc.error;
          else if (typeof doc?.message === 'string') message = doc.message;
        } catch {
          message = text;
        }
        throw new Error(text === '' ? `Authentication failed (${r.status})` : message);
      }
      const { token } = await r.json();
      AUTH.setToken(token);
      window.dispatchEvent(new CustomEvent('zarndb:authenticated'));
    } catch (err) {
      const box = document.createElement('div');
      box.className = 'alert alert-error';
      box.textContent = err?.message ?? String(err);
      errorArea.replaceChildren(box);
    } finally {
      button.disabled = false;
      button.textContent = 'Login';
    }
  }
}

if (!customElements.get('zarn-login')) customElements.define('zarn-login', ZarnLogin);
