// The Settings page (root): the e-mail settings with a test mail, and the
// garbage collector's schedule with a button that starts a collection.

import { elements } from '/zarn/elements.js';
import { flashButton } from '/shared/utils.js';
import '/zarn/components/zarn-tab-view.js';
import '/zarn/components/zarn-info-box.js';

const { div, h1, h3, form, label, input, select, option, button, p, strong, span } = elements;

const FORBIDDEN = "You don't have permission to manage settings.";
const GC_PRESETS = [
  ['0 3 * * *', 'Every Day (3:00 AM)'],
  ['0 3 * * 0', 'Every Week (Sunday 3:00 AM)'],
  ['0 3 1 * *', 'Every Month (1st, 3:00 AM)'],
  ['custom', 'Custom cron expression'],
];

const SMTP_FIELDS = [
  ['cfg-host', 'Host', 'text', 'smtp.example.com', 'host'],
  ['cfg-port', 'Port', 'number', '587', 'port'],
  ['cfg-username', 'Username', 'text', 'user@example.com', 'username'],
  ['cfg-password', 'Password', 'password', 'Enter password', 'password'],
  ['cfg-smtp-from-address', 'From Address', 'email', 'noreply@example.com', 'from_address'],
  ['cfg-smtp-from-name', 'From Name', 'text', 'ZarnDB', 'from_name'],
];
const OAUTH_FIELDS = [
  ['cfg-client-id', 'Client ID', 'text', 'OAuth Client ID', 'client_id'],
  ['cfg-client-secret', 'Client Secret', 'password', 'OAuth Client Secret', 'client_secret'],
  ['cfg-refresh-token', 'Refresh Token', 'password', 'OAuth Refresh Token', 'refresh_token'],
  ['cfg-oauth-from-address', 'From Address', 'email', 'noreply@example.com', 'from_address'],
  ['cfg-oauth-from-name', 'From Name', 'text', 'ZarnDB', 'from_name'],
];
const CUSTOM_FIELDS = [
  ['cfg-token-url', 'Token URL', 'url', 'https://auth.example.com/token', 'token_url'],
  ['cfg-send-url', 'Send URL', 'url', 'https://mail.example.com/send', 'send_url'],
];

function json(method, body) {
  return { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

async function replyText(r, fallback) {
  const text = await r.text().catch(() => '');
  return text || fallback;
}

function textField([id, text, type, placeholder, key], config) {
  const value = config?.[key];
  return div.class('form-group')(
    label.class('form-label').for(id)(text),
    input.class('form-input').id(id).type(type).placeholder(placeholder)
      .value(value === null || value === undefined ? '' : String(value))(),
  );
}

function choice(id, text, options, current) {
  const chosen = options.some(([v]) => v === current) ? current : options[0][0];
  return div.class('form-group')(
    label.class('form-label').for(id)(text),
    select.class('form-input').id(id)(options.map(([v, t]) => option.value(v).selected(v === chosen)(t))),
  );
}

export class ZarnSettings extends HTMLElement {
  constructor() {
    super();
    this._config = null;
    this._error = null;
    this._forbidden = false;
    this._provider = 'smtp';
    this._gcSchedule = null;
    this._gcLoaded = false;
  }

  connectedCallback() {
    if (!this._rendered) {
      this._rendered = true;
      this._renderLayout();
    }
    this._loadAll();
  }

  onPageShow() {
    if (this._rendered) this._loadAll();
  }

  _renderLayout() {
    this._errorArea = div.class('settings-error')().build(document);
    this._feedback = div.class('settings-feedback')().build(document);
    this._emailTab = elements['zarn-tab'].name('email').label('Email')().build(document);
    this._gcTab = elements['zarn-tab'].name('gc').label('Garbage Collector')().build(document);
    const tabs = elements['zarn-tab-view'].active('email')(this._emailTab, this._gcTab).build(document);
    this.replaceChildren(
      div.class('page-header')(h1.class('page-title')('Settings')).build(document),
      this._errorArea, this._feedback, tabs,
    );
  }

  _loadAll() {
    if (this._loading) return this._loading;
    this._loading = Promise.all([this._loadEmail(), this._loadGc()]).finally(() => {
      this._loading = null;
    });
    return this._loading;
  }

  _showError(text) {
    this._error = text;
    this._errorArea.replaceChildren(text ? div.class('alert alert-error')(text).build(document) : '');
  }

  _showFeedback(text) {
    const box = div.class('alert alert-error')(text).build(document);
    this._feedback.replaceChildren(box);
    setTimeout(() => box.remove(), 5000);
  }

  // --- e-mail ---------------------------------------------------------------
  async _loadEmail() {
    try {
      const r = await window.api('/system/email-config');
      if (r.status === 403) {
        this._forbidden = true;
        this._emailTab.replaceChildren(div.class('card')(FORBIDDEN).build(document));
        if (this._gcLoaded) this._renderGc();
        return;
      }
      if (!r.ok) {
        this._showError(`Failed to fetch email config (${r.status})`);
      } else {
        this._config = await r.json();
        this._showError(null);
        this._provider = this._config?.oauth_provider || this._config?.client_id ? 'oauth' : 'smtp';
      }
    } catch (err) {
      this._showError(err?.message ?? String(err));
    }
    this._renderEmail();
  }

  _renderEmail() {
    const c = this._config ?? {};
    const smtp = this._provider === 'smtp';
    const oauthService = c.oauth_provider ?? '';
    const el = form.class('settings-email card')(
      choice('cfg-provider', 'Provider', [['smtp', 'SMTP'], ['oauth', 'OAuth']], this._provider),
      div.class('settings-group settings-group--smtp').hidden(!smtp)(
        SMTP_FIELDS.map((f) => textField(f, c)),
        choice('cfg-tls-mode', 'TLS Mode', [['starttls', 'STARTTLS'], ['tls', 'TLS'], ['none', 'None']], c.tls),
      ),
      div.class('settings-group settings-group--oauth').hidden(smtp)(
        choice('cfg-oauth-service', 'OAuth Service', [['gmail', 'Gmail'], ['outlook', 'Outlook'], ['custom', 'Custom']],
          oauthService),
        div.class('settings-group settings-group--custom').hidden(oauthService !== 'custom')(
          CUSTOM_FIELDS.map((f) => textField(f, c))),
        OAUTH_FIELDS.map((f) => textField(f, c)),
      ),
      div.class('form-actions')(
        button.type('button').class('secondary settings-test-btn')('Send Test'),
        button.type('submit').class('primary settings-save-btn')('Save'),
      ),
    ).build(document);
    const q = (id) => el.querySelector(`#${id}`);
    q('cfg-provider').addEventListener('change', (e) => {
      this._provider = e.target.value;
      el.querySelector('.settings-group--smtp').hidden = this._provider !== 'smtp';
      el.querySelector('.settings-group--oauth').hidden = this._provider !== 'oauth';
    });
    q('cfg-oauth-service').addEventListener('change', (e) => {
      el.querySelector('.settings-group--custom').hidden = e.target.value !== 'custom';
    });
    el.addEventListener('submit', (e) => {
      e.preventDefault();
      this._saveEmail(el, el.querySelector('.settings-save-btn'));
    });
    el.querySelector('.settings-test-btn').addEventListener('click', (e) => this._sendTest(e.currentTarget));
    this._emailTab.replaceChildren(el);
  }

  // The payload of the chosen provider, under the stored settings' names. A
  // secret left as the route showed it ("--------") is kept by the route.
  _payload(el) {
    const v = (id) => el.querySelector(`#${id}`).value;
    if (this._provider === 'smtp') {
      const port = Number.parseInt(v('cfg-port'), 10);
      if (!(port >= 1 && port <= 65535)) throw new Error('Port must be a number from 1 to 65535');
      return {
        provider: 'smtp', host: v('cfg-host'), port, username: v('cfg-username'), password: v('cfg-password'),
        from_address: v('cfg-smtp-from-address'), from_name: v('cfg-smtp-from-name'), tls: v('cfg-tls-mode'),
      };
    }
    const body = {
      provider: 'oauth', oauth_provider: v('cfg-oauth-service'), client_id: v('cfg-client-id'),
      client_secret: v('cfg-client-secret'), refresh_token: v('cfg-refresh-token'),
      from_address: v('cfg-oauth-from-address'), from_name: v('cfg-oauth-from-name'),
    };
    if (body.oauth_provider === 'custom') {
      body.token_url = v('cfg-token-url') || null;
      body.send_url = v('cfg-send-url') || null;
    }
    return body;
  }

  async _saveEmail(el, btn) {
    try {
      const payload = this._payload(el);
      const r = await window.api('/system/email-config', json('PUT', payload));
      if (!r.ok) throw new Error(await replyText(r, `Save failed (${r.status})`));
      flashButton(btn, true, 'Saved!');
      setTimeout(() => this._loadEmail(), 5500);
    } catch (err) {
      flashButton(btn, false, 'Error');
      this._showFeedback(err?.message ?? String(err));
    }
  }

  async _sendTest(btn) {
    const to = window.prompt('Enter recipient email address for test:');
    if (!to) return;
    try {
      const r = await window.api('/system/email-test', json('POST', { to }));
      if (!r.ok) throw new Error(await replyText(r, `Test email failed (${r.status})`));
      flashButton(btn, true, 'Sent!');
    } catch (err) {
      flashButton(btn, false, 'Error');
      this._showFeedback(err?.message ?? String(err));
    }
  }

  // --- garbage collector -------------------------------------------------------
  async _loadGc() {
    let schedule = null;
    try {
      const r = await window.api('/system/cron');
      if (!r.ok) return;
      const body = await r.json();
      const list = Array.isArray(body) ? body : (body?.items ?? []);
      schedule = list.find((s) => s?.task_type === 'gc') ?? null;
    } catch {
      schedule = null;
    }
    this._gcSchedule = schedule;
    this._gcLoaded = true;
    this._renderGc();
  }

  _renderGc() {
    if (this._forbidden) {
      this._gcTab.replaceChildren(div.class('card')(FORBIDDEN).build(document));
      return;
    }
    const s = this._gcSchedule;
    const expr = s?.schedule ?? '0 3 * * *';
    const preset = GC_PRESETS.some(([v]) => v === expr && v !== 'custom') ? expr : 'custom';
    const enabled = Boolean(s && s.enabled);
    const info = elements['zarn-info-box'](
      p(strong('Garbage Collector'), ' reclaims disk space by removing unreachable data \u2014 orphaned file chunks ' +
        'from interrupted uploads, deleted files, and old versions that are no longer referenced. It runs safely in ' +
        'the background without affecting reads or writes. A snapshot is automatically created before each run as ' +
        'a safety net.'),
      p('Garbage collection can be resource-intensive on large databases. A weekly or monthly schedule is ' +
        'sufficient for most workflows. Consider running more frequently if your environment regularly experiences ' +
        'interrupted uploads, frequent file deletions, or heavy version churn.'),
    );
    const card = div.class('card settings-gc')(
      h3.class('card-heading')('Schedule'),
      div.class('form-group')(label.class('form-check-label')(
        input.type('checkbox').id('gc-enabled').checked(enabled)(), ' Run garbage collection on a schedule')),
      div.class('settings-gc__when').hidden(!enabled)(
        choice('gc-frequency', 'Run every', GC_PRESETS, preset),
        div.class('form-group settings-gc__custom').hidden(preset !== 'custom')(
          label.class('form-label').for('gc-cron-expr')('Cron Expression'),
          input.class('form-input form-input-mono').id('gc-cron-expr').type('text').placeholder('0 3 * * *')
            .value(preset === 'custom' ? expr : '')(),
          span.class('form-hint')('Format: minute hour day-of-month month day-of-week'),
        ),
      ),
      div.class('form-actions')(
        button.type('button').class('secondary').id('gc-run-now-button')('Run Now'),
        button.type('button').class('primary').id('gc-save-button')('Save'),
      ),
    ).build(document);
    const q = (id) => card.querySelector(`#${id}`);
    q('gc-enabled').addEventListener('change', (e) => {
      card.querySelector('.settings-gc__when').hidden = !e.target.checked;
    });
    q('gc-frequency').addEventListener('change', (e) => {
      card.querySelector('.settings-gc__custom').hidden = e.target.value !== 'custom';
    });
    q('gc-save-button').addEventListener('click', (e) => this._saveGc(card, e.currentTarget));
    q('gc-run-now-button').addEventListener('click', (e) => this._runGc(e.currentTarget));
    this._gcTab.replaceChildren(info.build(document), card);
  }

  async _saveGc(card, btn) {
    const enabled = card.querySelector('#gc-enabled').checked;
    const preset = card.querySelector('#gc-frequency').value;
    const schedule = preset === 'custom' ? card.querySelector('#gc-cron-expr').value : preset;
    try {
      const s = this._gcSchedule;
      if (s) {
        const r = await window.api(`/system/cron/${encodeURIComponent(s.id)}`, json('PATCH', { enabled, schedule }));
        if (!r.ok) throw new Error(await replyText(r, `Update failed (${r.status})`));
      } else if (enabled) {
        const r = await window.api('/system/cron', json('POST',
          { id: 'gc-scheduled', task_type: 'gc', schedule, args: {}, enabled: true }));
        if (!r.ok) throw new Error(await replyText(r, `Create failed (${r.status})`));
      }
      flashButton(btn, true, 'Saved!');
      setTimeout(() => this._loadGc(), 5500);
    } catch (err) {
      flashButton(btn, false, 'Error');
      this._showFeedback(err?.message ?? String(err));
    }
  }

  async _runGc(btn) {
    try {
      const r = await window.api('/system/tasks/gc', json('POST', {}));
      if (!r.ok) throw new Error(await replyText(r, `GC failed (${r.status})`));
      flashButton(btn, true, 'Started!');
    } catch (err) {
      flashButton(btn, false, 'Error');
      this._showFeedback(err?.message ?? String(err));
    }
  }
}

if (!customElements.get('zarn-settings')) customElements.define('zarn-settings', ZarnSettings);
