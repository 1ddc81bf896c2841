// The Users page: accounts with their status, create (with an optional
// personal workspace), edit and deactivate.

import { elements } from '/zarn/elements.js';
import '/zarn/components/zarn-confirm-button.js';
import { ZarnAdminPage, jsonRequest, replyText, toast } from '/shared/components/zarn-admin-page.js';

const { div, span, input, label } = elements;

function formatDay(value) {
  if (!value) return '\u2014';
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? '\u2014' : d.toLocaleDateString();
}

function field(id, text, attrs = {}) {
  let el = input.class('form-input').id(id).type(attrs.type ?? 'text');
  if (attrs.placeholder) el = el.placeholder(attrs.placeholder);
  if (attrs.required) el = el.required('');
  if (attrs.value !== undefined) el = el.value(attrs.value);
  return div.class('form-group')(label.class('form-label').for(id)(text), el());
}

async function failure(response, fallback) {
  try {
    const body = await response.clone().json();
    if (typeof body?.error === 'string' && body.error) return body.error;
  } catch {
    // not JSON
  }
  return replyText(response, fallback);
}

export class ZarnUsersPage extends ZarnAdminPage {
  get title() {
    return 'Users';
  }

  getItemId(item) {
    return item.user_id ?? item.id;
  }

  async fetchItems() {
    const r = await window.api('/system/users');
    if (!r.ok) throw new Error(`Failed to fetch users (${r.status})`);
    const body = await r.json();
    return Array.isArray(body?.items) ? body.items : [];
  }

  matchesSearch(user, q) {
    return String(user.username ?? '').toLowerCase().includes(q) || String(user.email ?? '').toLowerCase().includes(q);
  }

  renderCard(user) {
    const active = Boolean(user.is_active);
    return div.class('admin-card__body')(
      div.class('admin-card__title')(
        span.class('admin-card__name')(user.username ?? ''), ' ',
        span.class(active ? 'badge badge-active' : 'badge badge-inactive')(active ? 'Active' : 'Inactive'),
      ),
      div.class('admin-card__meta')(user.email ?? ''),
      div.class('admin-card__meta')(`Created ${formatDay(user.created_at)}`),
    ).build(document);
  }

  getActionButtons(selected) {
    const text = selected.length === 1 ? 'Deactivate' : `Deactivate ${selected.length}`;
    return elements['zarn-confirm-button'].class('confirm-button-danger admin-deactivate-btn').label(text)
      .confirmedText('Deactivated!').duration('1000').onConfirm(() => this._deactivate(this.selectedItems))()
      .build(document);
  }

  async _deactivate(users) {
    let done = 0;
    for (const user of users) {
      try {
        const r = await window.api(`/system/users/${this.getItemId(user)}`, { method: 'DELETE' });
        if (!r.ok) throw new Error(await replyText(r, `Deactivate failed (${r.status})`));
        done += 1;
      } catch (err) {
        toast(`Deactivate failed: ${err?.message ?? err}`, 'error');
      }
    }
    this.clearSelection();
    await this.loadItems();
    if (done === users.length) toast('User(s) deactivated', 'success');
    else toast(`Deactivated ${done} of ${users.length} users`, 'warning');
  }

  renderCreateForm() {
    const form = div.class('admin-form')(
      field('create-username', 'Username', { required: true }),
      field('create-email', 'Email', { type: 'email', required: true }),
      div.class('form-group')(
        label.class('form-check-label')(
          input.type('checkbox').id('create-workspace').checked(true)(), ' Grant a personal workspace'),
      ),
      div.class('form-group admin-workspace')(
        label.class('form-label').for('create-workspace-path')('Path (full access for this user)'),
        input.class('form-input').id('create-workspace-path').type('text').placeholder('/workspaces/<username>')(),
        div.class('form-hint')(
          'A new folder will be created at this path and shared with the user. Leave empty to use the default.'),
      ),
    ).build(document);
    const name = form.querySelector('#create-username');
    const path = form.querySelector('#create-workspace-path');
    const box = form.querySelector('#create-workspace');
    let suggestion = '';
    name.addEventListener('input', () => {
      if (path.value !== '' && path.value !== suggestion) return;
      const u = name.value.trim();
      suggestion = u ? `/workspaces/${u}` : '';
      path.value = suggestion;
    });
    box.addEventListener('change', () => {
      path.disabled = !box.checked;
      path.closest('.admin-workspace').style.opacity = box.checked ? '' : '0.4';
    });
    return form;
  }

  async submitCreate(modal) {
    const username = modal.querySelector('#create-username').value.trim();
    const email = modal.querySelector('#create-email').value.trim();
    if (!username || !email) throw new Error('Username and email are required');
    const r = await window.api('/system/users', jsonRequest('POST', { username, email }));
    if (!r.ok) throw new Error(await replyText(r, `Create failed (${r.status})`));
    const user = await r.json();
    if (modal.querySelector('#create-workspace').checked && user?.user_id) {
      const path = modal.querySelector('#create-workspace-path').value.trim() || `/workspaces/${username}`;
      try {
        const mkdirResp = await window.api('/files/mkdir', jsonRequest('POST', { path }));
        if (!mkdirResp.ok) throw new Error(await failure(mkdirResp, `mkdir failed (${mkdirResp.status})`));
        const shareResp = await window.api('/files/share',
          jsonRequest('POST', { paths: [path], users: [user.user_id], permissions: 'crudlify' }));
        if (!shareResp.ok) throw new Error(await failure(shareResp, `share failed (${shareResp.status})`));
      } catch (e) {
        toast(`User created but workspace setup failed: ${e.message}. Create the folder and share it manually.`,
          'warning');
      }
    }
    return user;
  }

  renderEditForm(items) {
    const user = items[0];
    return div.class('admin-form')(
      field('edit-username', 'Username', { required: true, value: user.username ?? '' }),
      field('edit-email', 'Email', { type: 'email', required: true, value: user.email ?? '' }),
      div.class('form-group')(
        label.class('toggle-wrap')(
          span.class('toggle')(input.type('checkbox').id('edit-active').checked(Boolean(user.is_active))(),
            span.class('toggle-track')()),
          span.class('toggle-label')('Active'),
        ),
      ),
    ).build(document);
  }

  async submitEdit(items, modal) {
    const username = modal.querySelector('#edit-username').value.trim();
    const email = modal.querySelector('#edit-email').value.trim();
    if (!username || !email) throw new Error('Username and email are required');
    const body = { username, email, is_active: modal.querySelector('#edit-active').checked };
    const r = await window.api(`/system/users/${this.getItemId(items[0])}`, jsonRequest('PATCH', body));
    if (!r.ok) throw new Error(await replyText(r, `Update failed (${r.status})`));
  }
}

if (!customElements.get('zarn-users')) customElements.define('zarn-users', ZarnUsersPage);
