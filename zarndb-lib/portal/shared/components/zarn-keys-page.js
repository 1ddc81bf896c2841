// The API-key page: the caller's own keys, or every key once the search is
// used or the eye is on (root); create with the one-time key display,
// relabel (root) and revoke.

import { elements } from '../../zarn/elements.js';
import '../../zarn/components/zarn-info-box.js';
import { ZarnAdminPage, isRootUser, jsonRequest, replyText, toast } from './zarn-admin-page.js';
import { shortId } from './zarn-snapshot-card.js';

const { div, span, button, input, label, select, option, p } = elements;

const DASH = '\u2014';
const EYE_OFF = 'Show all keys';
const EYE_ON = "Hide other users' keys";

function formatDay(ms) {
  if (ms === null || ms === undefined || ms === '') return DASH;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? DASH : d.toLocaleDateString();
}

function listOf(body) {
  if (Array.isArray(body)) return body;
  return Array.isArray(body?.items) ? body.items : [];
}

function request(path, options) {
  return window.api(path, options);
}

export class ZarnKeysPage extends ZarnAdminPage {
  constructor() {
    super();
    this.currentKeyId = null;
    this._allKeys = null;
    this._showingAll = false;
    this._eyeOn = false;
    this._rawSearch = '';
  }

  get title() {
    return 'API Keys';
  }
  get searchPlaceholder() {
    return 'Showing your keys. Search (or click the eye) to show all keys\u2026';
  }

  getItemId(item) {
    return item.key_id;
  }

  async fetchItems() {
    if (this._showingAll && this._allKeys) return this._allKeys;
    this._showingAll = false;
    const r = await request('/auth/keys');
    if (!r.ok) throw new Error(`Failed to fetch keys (${r.status})`);
    return listOf(await r.json());
  }

  matchesSearch(item, q) {
    return [item.label, item.key_id, item.user_id].some((v) => String(v ?? '').toLowerCase().includes(q)) ||
      JSON.stringify(item.rules ?? null).toLowerCase().includes(q);
  }

  renderSearchExtras() {
    this._eye = button.type('button').class('admin-search__eye').title(EYE_OFF).ariaLabel(EYE_OFF)
      .ariaPressed('false').onClick(() => this._toggleEye())('\ud83d\udc41').build(document);
    return this._eye;
  }

  _toggleEye() {
    this._eyeOn = !this._eyeOn;
    const text = this._eyeOn ? EYE_ON : EYE_OFF;
    this._eye.classList.toggle('admin-search__eye--on', this._eyeOn);
    this._eye.setAttribute('aria-pressed', String(this._eyeOn));
    this._eye.setAttribute('aria-label', text);
    this._eye.title = text;
    this._scopeChanged();
  }

  onSearchInput(raw) {
    this._rawSearch = raw;
    this._scopeChanged();
  }

  // Any search text or the eye: every key (loaded once); neither: own keys.
  async _scopeChanged() {
    const wantAll = this._rawSearch !== '' || this._eyeOn;
    if (wantAll && !this._showingAll) {
      this._showingAll = true;
      if (!this._allKeys) {
        try {
          const r = await request('/auth/keys/admin');
          if (!r.ok) throw new Error(String(r.status));
          this._allKeys = listOf(await r.json());
        } catch {
          this._showingAll = false;
          return;
        }
      }
      if (this._showingAll) this.setItems(this._allKeys);
    } else if (!wantAll && this._showingAll) {
      this._showingAll = false;
      await this.loadItems();
    }
  }

  _forgetAllKeys() {
    this._allKeys = null;
  }

  async loadItems() {
    // After a create, edit or revoke the all-keys list is read again.
    if (this._showingAll && !this._allKeys) {
      try {
        const r = await request('/auth/keys/admin');
        if (r.ok) this._allKeys = listOf(await r.json());
        else this._showingAll = false;
      } catch {
        this._showingAll = false;
      }
    }
    return super.loadItems();
  }

  _status(key) {
    if (this.currentKeyId !== null && key.key_id === this.currentKeyId) return ['Current Session', 'badge-session'];
    if (key.is_revoked) return ['Revoked', 'badge-inactive'];
    if (key.expires_at !== null && key.expires_at !== undefined && key.expires_at < Date.now()) {
      return ['Expired', 'badge-expired'];
    }
    return ['Active', 'badge-active'];
  }

  renderCard(key) {
    const [text, cls] = this._status(key);
    return div.class('admin-card__body')(
      div.class('admin-card__title')(
        span.class('admin-card__name')(key.label || 'Unnamed Key'), ' ', span.class(`badge ${cls}`)(text)),
      div.class('admin-card__id mono').title(key.key_id ?? '')(shortId(key.key_id)),
      div.class('admin-card__meta')(
        `User: ${key.username || shortId(key.user_id)} \u00b7 Created ${formatDay(key.created_at)} \u00b7 ` +
        `Expires ${formatDay(key.expires_at)}`),
    ).build(document);
  }

  shouldShowEditButton(selected) {
    return selected.length === 1 && isRootUser();
  }

  getActionButtons(selected) {
    const revocable = selected.filter((k) => !k.is_revoked);
    if (revocable.length === 0) return null;
    const text = revocable.length === 1 ? 'Revoke' : `Revoke ${revocable.length} Keys`;
    return elements['zarn-confirm-button'].class('confirm-button-danger admin-revoke-btn').label(text)
      .confirmedText('Revoked!').duration('1000').onConfirm(() => this._revoke(revocable))().build(document);
  }

  // The root user revokes through the administrative route; everyone else
  // revokes their own keys through the self-service one.
  async _revoke(keys) {
    const root = isRootUser();
    let signOut = false;
    for (const key of keys) {
      const path = root ? `/auth/keys/admin/${key.key_id}` : `/auth/keys/${key.key_id}`;
      try {
        const r = await request(path, { method: 'DELETE' });
        if (!r.ok) throw new Error(await replyText(r, String(r.status)));
        if (this.currentKeyId !== null && key.key_id === this.currentKeyId) signOut = true;
      } catch (err) {
        toast(`Revoke failed for ${shortId(key.key_id)}: ${err?.message ?? err}`, 'error');
      }
    }
    if (signOut) {
      window.AUTH?.clear?.();
      window.location.href = '/';
      return;
    }
    this._forgetAllKeys();
    this.clearSelection();
    await this.loadItems();
  }

  renderCreateForm() {
    this._userGroup = div.class('form-group').hidden(true)(
      label.class('form-label').for('key-user')('User'),
      select.class('form-input').id('key-user')(),
    ).build(document);
    const fields = div.class('admin-form')(
      this._userGroup,
      div.class('form-group')(
        label.class('form-label').for('key-label')('Label (optional)'),
        input.class('form-input').id('key-label').type('text').placeholder('e.g. CI pipeline key')(),
      ),
      div.class('form-group')(
        label.class('form-label').for('key-expires')('Expires in (days)'),
        input.class('form-input').id('key-expires').type('number').min('1').max('3650').value('365')(),
      ),
    ).build(document);
    this._fillUsers(this._userGroup);
    return fields;
  }

  async _fillUsers(group) {
    try {
      const r = await request('/auth/keys/users');
      if (!r.ok) return;
      const users = listOf(await r.json());
      if (users.length <= 1) return;
      const sel = group.querySelector('select');
      sel.replaceChildren(...users.map((u) => option.value(u.user_id)(u.username ?? u.user_id).build(document)));
      group.hidden = false;
    } catch {
      // no selector: the key is the caller's own
    }
  }

  async submitCreate(modal) {
    const days = Number.parseInt(modal.querySelector('#key-expires').value, 10);
    const body = { expires_in_days: Number.isNaN(days) ? 365 : days };
    const labelText = modal.querySelector('#key-label').value.trim();
    if (labelText) body.label = labelText;
    const group = modal.querySelector('#key-user')?.closest('.form-group');
    if (group && !group.hidden) body.user_id = modal.querySelector('#key-user').value;
    const r = await request('/auth/keys', jsonRequest('POST', body));
    if (!r.ok) throw new Error(await replyText(r, `Create failed (${r.status})`));
    return r.json();
  }

  async onPostCreate(result) {
    this._postCreateHandled = true;
    const modal = this._activeModal;
    modal.setAttribute('disable-overlay-close', '');
    const secret = String(result?.key ?? result?.api_key ?? '');
    const field = input.class('form-input form-input-mono admin-key-secret').id('new-key-value').type('text')
      .readonly(true).value(secret)().build(document);
    const copy = button.type('button').class('secondary admin-key-copy').onClick(async () => {
      try {
        await navigator.clipboard.writeText(secret);
        copy.textContent = 'Copied!';
        setTimeout(() => {
          copy.textContent = 'Copy';
        }, 2000);
      } catch {
        field.select();
      }
    })('Copy').build(document);
    const body = div.class('admin-key-created')(
      elements['zarn-info-box'].warning(true)('This key will not be shown again. Copy it now and store it securely.'),
      div.class('form-group')(
        label.class('form-label').for('new-key-value')('API Key'),
        div.class('admin-key-row')(field, copy),
      ),
      result?.label ? p.class('admin-key-fact')(`Label: ${result.label}`) : null,
      p.class('admin-key-fact mono')(`Key ID: ${result?.key_id ?? DASH}`),
      p.class('admin-key-fact')(`Expires: ${formatDay(result?.expires_at)}`),
    ).build(document);
    modal.body.replaceChildren(body);
    const done = button.type('button').class('primary admin-done-btn')('Done').build(document);
    modal.footer.replaceChildren(div.class('form-actions')(done).build(document));
    const finish = () => {
      this._forgetAllKeys();
      this.loadItems().catch(() => {});
    };
    done.addEventListener('click', () => modal.close());
    modal.addEventListener('close', finish, { once: true });
  }

  renderEditForm(items) {
    return div.class('form-group')(
      label.class('form-label').for('edit-key-label')('Label'),
      input.class('form-input').id('edit-key-label').type('text').placeholder('e.g. CI pipeline key')
        .value(items[0].label ?? '')(),
    ).build(document);
  }

  async submitEdit(items, modal) {
    const r = await request(`/auth/keys/admin/${items[0].key_id}`,
      jsonRequest('PATCH', { label: modal.querySelector('#edit-key-label').value.trim() }));
    if (!r.ok) throw new Error(await replyText(r, `Update failed (${r.status})`));
    this._forgetAllKeys();
  }
}

if (!customElements.get('zarn-keys')) customElements.define('zarn-keys', ZarnKeysPage);
