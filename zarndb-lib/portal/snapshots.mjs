// The Snapshots page: one card per root hash (the newest name), restore,
// rename and delete for the root user, and live updates from the server's
// version events.

import { elements } from '/zarn/elements.js';
import '/zarn/components/zarn-confirm-button.js';
import '/shared/components/zarn-snapshot-card.js';
import { ZarnAdminPage, isRootUser, jsonRequest, replyError, toast } from '/shared/components/zarn-admin-page.js';

const { div, button, input, label } = elements;

const VERSION_EVENTS = ['versions_created', 'versions_deleted', 'versions_restored'];

function age(createdAt, now) {
  const seconds = Math.floor((now - new Date(createdAt).getTime()) / 1000);
  if (!(seconds >= 60)) return 'just now';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days}d ago`;
  return `${Math.floor(days / 30)}mo ago`;
}

function when(createdAt) {
  if (!createdAt) return '';
  const d = new Date(createdAt);
  return Number.isNaN(d.getTime()) ? '' : `Created ${d.toLocaleString()}`;
}

const path = (name) => `/versions/snapshots/${encodeURIComponent(name)}`;

export class ZarnSnapshotsPage extends ZarnAdminPage {
  constructor() {
    super();
    this._currentName = null;
    this._events = null;
  }

  get title() {
    return 'Snapshots';
  }
  get showCreateButton() {
    return false;
  }

  getItemId(item) {
    return item.name;
  }

  connectedCallback() {
    super.connectedCallback();
    this._openEvents();
  }

  disconnectedCallback() {
    this._events?.close();
    this._events = null;
  }

  _openEvents() {
    const token = window.AUTH?.token;
    if (this._events || !token || this._streamFailed || typeof EventSource === 'undefined') return;
    const url = `/system/events?events=${VERSION_EVENTS.join(',')}&token=${encodeURIComponent(token)}`;
    const source = new EventSource(url);
    for (const type of VERSION_EVENTS) source.addEventListener(type, () => this.loadItems().catch(() => {}));
    source.onerror = () => {
      source.close();
      this._events = null;
      this._streamFailed = true;
    };
    this._events = source;
  }

  async fetchItems() {
    const r = await window.api('/versions/snapshots');
    if (!r.ok) throw new Error(`Failed to fetch snapshots (${r.status})`);
    const body = await r.json();
    const items = (Array.isArray(body?.items) ? body.items : []).slice();
    const time = (s) => new Date(s.created_at ?? 0).getTime() || 0;
    items.sort((a, b) => time(b) - time(a));
    const seen = new Set();
    const kept = [];
    for (const s of items) {
      if (seen.has(s.id)) continue;
      seen.add(s.id);
      kept.push(s);
    }
    this._currentName = kept[0]?.name ?? null;
    return kept;
  }

  matchesSearch(s, q) {
    return String(s.name ?? '').toLowerCase().includes(q) || String(s.id ?? '').toLowerCase().includes(q);
  }

  shouldShowEditButton(selected) {
    return isRootUser() && selected.length === 1;
  }

  renderCard(s) {
    const card = document.createElement('zarn-snapshot-card');
    card.setAttribute('name', s.name ?? '');
    card.setAttribute('snapshot-id', s.id ?? '');
    card.setAttribute('date', when(s.created_at));
    card.setAttribute('truncate-id', '');
    if (s.name === this._currentName) card.setAttribute('current', '');
    else card.setAttribute('badge', age(s.created_at, Date.now()));
    return card;
  }

  updateCardSelection(card, selected) {
    super.updateCardSelection(card, selected);
    card.querySelector('zarn-snapshot-card')?.toggleAttribute('selected', selected);
  }

  getActionButtons(selected) {
    if (!isRootUser()) return null;
    const confirm = (text) => elements['zarn-confirm-button'].class('admin-delete-btn confirm-button-danger')
      .label(text).confirmedText('Deleted!').duration('1000').onConfirm(() => this._delete(this.selectedItems))();
    if (selected.length === 1) {
      return div.class('admin-action-bar__group')(
        button.type('button').class('secondary small admin-restore-btn').onClick(() => this._restore(this.selectedItems[0]))('Restore'),
        confirm('Delete'),
      ).build(document);
    }
    return confirm(`Delete ${selected.length} Snapshots`).build(document);
  }

  async _restore(s) {
    try {
      const r = await window.api('/versions/restore', jsonRequest('POST', { name: s.name }));
      if (!r.ok) throw new Error(await replyError(r, 'Restore failed'));
    } catch (err) {
      toast(`Restore failed: ${err?.message ?? err}`, 'error');
      return;
    }
    toast('HEAD restored to snapshot', 'success');
    this.clearSelection();
    await this.loadItems();
  }

  async _delete(snapshots) {
    let done = 0;
    for (const s of snapshots) {
      try {
        const r = await window.api(path(s.name), { method: 'DELETE' });
        if (!r.ok) throw new Error(await replyError(r, 'Delete failed'));
        done += 1;
      } catch (err) {
        toast(`Delete failed: ${err?.message ?? err}`, 'error');
      }
    }
    this.clearSelection();
    await this.loadItems();
    if (done < snapshots.length) toast(`Deleted ${done} of ${snapshots.length} snapshots`, 'warning');
  }

  renderEditForm(items) {
    return div.class('form-group')(
      label.class('form-label').for('name')('Name'),
      input.class('form-input').id('name').type('text').value(items[0].name ?? '')(),
    ).build(document);
  }

  async submitEdit(items, modal) {
    const name = modal.querySelector('#name').value.trim();
    if (!name) throw new Error('Name is required');
    const r = await window.api(path(items[0].name), jsonRequest('PATCH', { name }));
    if (!r.ok) throw new Error(await replyError(r, 'Rename failed'));
  }
}

if (!customElements.get('zarn-snapshots')) customElements.define('zarn-snapshots', ZarnSnapshotsPage);
