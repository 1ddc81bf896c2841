// The Groups page: default rights and membership query per group; the
// automatic "user:" groups shown under their user's name.

import { elements } from '/zarn/elements.js';
import '/zarn/components/zarn-confirm-button.js';
import '/shared/components/zarn-crudlify.js';
import { ZarnAdminPage, jsonRequest, replyText, toast } from '/shared/components/zarn-admin-page.js';

const { div, span, input, label, select, option } = elements;

const NONE = '--------';
const QUERY_FIELDS = ['tags', 'user_id', 'is_active', 'created_at', 'updated_at'];
const QUERY_OPERATORS = ['has', 'has_any', 'has_all', 'eq', 'neq', 'contains', 'starts_with', 'in', 'lt', 'gt'];

const flags = (value) => value || NONE;

function group(id, text, control) {
  return div.class('form-group')(label.class('form-label').for(id)(text), control);
}

function choice(id, values, current) {
  return select.class('form-input').id(id)(values.map((v) => option.value(v).selected(v === current)(v)));
}

export class ZarnGroupsPage extends ZarnAdminPage {
  constructor() {
    super();
    this._displayNames = new Map();
  }

  get title() {
    return 'Groups';
  }

  getItemId(item) {
    return item.name;
  }

  displayName(g) {
    return this._displayNames.get(g.name) ?? g.name;
  }

  async fetchItems() {
    const r = await window.api('/system/groups');
    if (!r.ok) throw new Error(`Failed to fetch groups (${r.status})`);
    const body = await r.json();
    return Array.isArray(body?.items) ? body.items : [];
  }

  async onItemsLoaded(items) {
    if (!items.some((g) => String(g.name).startsWith('user:'))) return;
    try {
      const r = await window.api('/auth/keys/users');
      if (!r.ok) return;
      const body = await r.json();
      const users = new Map((Array.isArray(body) ? body : body?.items ?? []).map((u) => [u.user_id, u.username]));
      for (const g of items) {
        const name = String(g.name);
        if (!name.startsWith('user:')) continue;
        const username = users.get(name.slice(5));
        if (username !== undefined) this._displayNames.set(name, `${username} (auto)`);
      }
    } catch {
      // names stay as stored
    }
  }

  matchesSearch(g, q) {
    return this.displayName(g).toLowerCase().includes(q) || String(g.query_value ?? '').toLowerCase().includes(q);
  }

  shouldShowEditButton(selected) {
    return selected.length >= 1;
  }

  renderCard(g) {
    return div.class('admin-card__body')(
      div.class('admin-card__title')(span.class('admin-card__name')(this.displayName(g))),
      div.class('admin-card__meta mono')(`Allow: ${flags(g.default_allow)} \u00b7 Deny: ${flags(g.default_deny)}`),
      div.class('admin-card__meta')(`Query: ${g.query_field ?? ''} ${g.query_operator ?? ''} ${g.query_value ?? ''}`),
    ).build(document);
  }

  getActionButtons(selected) {
    const text = selected.length === 1 ? 'Delete' : `Delete ${selected.length} Groups`;
    return elements['zarn-confirm-button'].class('confirm-button-danger admin-delete-btn').label(text)
      .confirmedText('Deleted!').duration('1000').onConfirm(() => this._delete(this.selectedItems))()
      .build(document);
  }

  async _delete(groups) {
    let done = 0;
    for (const g of groups) {
      try {
        const r = await window.api(`/system/groups/${encodeURIComponent(g.name)}`, { method: 'DELETE' });
        if (!r.ok) throw new Error(await replyText(r, `Delete failed (${r.status})`));
        done += 1;
      } catch (err) {
        toast(`Delete failed: ${err?.message ?? err}`, 'error');
      }
    }
    this.clearSelection();
    await this.loadItems();
    if (done === groups.length) toast('Group(s) deleted', 'success');
    else toast(`Deleted ${done} of ${groups.length} groups`, 'warning');
  }

  _form(prefix, g, several) {
    const crud = (id, value) => elements['zarn-crudlify'].id(id).value(value)();
    return div.class('admin-form')(
      group(`${prefix}-name`, 'Group Name', several
        ? input.class('form-input').id(`${prefix}-name`).type('text').value('(multiple)').disabled(true)()
        : input.class('form-input').id(`${prefix}-name`).type('text').required('').value(g?.name ?? '')()),
      group(`${prefix}-allow`, 'Default Allow', crud(`${prefix}-allow`, several ? NONE : (g?.default_allow ?? '-r------'))),
      group(`${prefix}-deny`, 'Default Deny', crud(`${prefix}-deny`, several ? NONE : (g?.default_deny ?? NONE))),
      several ? null : [
        group(`${prefix}-query-field`, 'Query Field', choice(`${prefix}-query-field`, QUERY_FIELDS, g?.query_field ?? 'tags')),
        group(`${prefix}-query-operator`, 'Query Operator',
          choice(`${prefix}-query-operator`, QUERY_OPERATORS, g?.query_operator ?? 'has')),
        group(`${prefix}-query-value`, 'Query Value', input.class('form-input').id(`${prefix}-query-value`).type('text')
          .placeholder('e.g. engineering').value(g?.query_value ?? '')()),
      ],
    ).build(document);
  }

  _values(modal, prefix) {
    const q = (s) => modal.querySelector(`#${prefix}-${s}`);
    return {
      name: q('name').value.trim(),
      default_allow: q('allow').value || NONE,
      default_deny: q('deny').value || NONE,
      query_field: q('query-field').value,
      query_operator: q('query-operator').value,
      query_value: q('query-value').value,
    };
  }

  renderCreateForm() {
    return this._form('create', null, false);
  }

  async submitCreate(modal) {
    const body = this._values(modal, 'create');
    if (!body.name) throw new Error('Group name is required');
    const r = await window.api('/system/groups', jsonRequest('POST', body));
    if (!r.ok) throw new Error(await replyText(r, `Create failed (${r.status})`));
    return r.json().catch(() => null);
  }

  renderEditForm(items) {
    const several = items.length > 1;
    const form = this._form('edit', items[0], several);
    // Several groups: only the editors the user touched are sent.
    this._touched = new Set();
    for (const id of ['edit-allow', 'edit-deny']) {
      form.querySelector(`#${id}`).addEventListener('change', () => this._touched.add(id));
    }
    return form;
  }

  async submitEdit(items, modal) {
    if (items.length === 1) {
      const g = items[0];
      const r = await window.api(`/system/groups/${encodeURIComponent(g.name)}`,
        jsonRequest('PATCH', this._values(modal, 'edit')));
      if (!r.ok) throw new Error(await replyText(r, `Update failed (${r.status})`));
      return;
    }
    const body = {};
    if (this._touched.has('edit-allow')) body.default_allow = modal.querySelector('#edit-allow').value || NONE;
    if (this._touched.has('edit-deny')) body.default_deny = modal.querySelector('#edit-deny').value || NONE;
    if (Object.keys(body).length === 0) return;
    for (const g of items) {
      const r = await window.api(`/system/groups/${encodeURIComponent(g.name)}`, jsonRequest('PATCH', body));
      if (!r.ok) throw new Error(await replyText(r, `Update failed for ${g.name} (${r.status})`));
    }
  }
}

if (!customElements.get('zarn-groups')) customElements.define('zarn-groups', ZarnGroupsPage);
