// The desktop front-end's file browser: each tab shows one sync relationship
// of the local synchronisation service under /api/v1/ (no token).

import { ZarnFileBrowserBase } from './zarn-file-browser-base.js';
import { elements } from '../../zarn/elements.js';
import '../../zarn/components/zarn-split-button.js';
import { getPref, setPref } from '../preferences.js';
import { directionArrow, openFolder } from './zarn-file-view-shared.js';

const E = elements;
const enc = (path) => String(path ?? '').replace(/^\/+/, '').split('/').map(encodeURIComponent).join('/');
const jsonBody = (body) => ({ headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
const last = (p) => String(p ?? '').replace(/\/+$/, '').split('/').pop() ?? '';

const DOTS = {
  synced: ['--synced', 'Synced'],
  pending_push: ['--pending', 'Waiting to upload'],
  pending_pull: ['--pending', 'Waiting to download'],
  error: ['--error', 'Sync error'],
};

export class ZarnFileBrowser extends ZarnFileBrowserBase {
  constructor() {
    super();
    this._relationships = [];
  }

  _keptFields(t) {
    return { relationship_id: t.relationship_id ?? null, relationship_name: t.relationship_name ?? null };
  }

  _rel(tab = this._activeTab()) {
    return this._relationships.find((r) => r.id === tab?.relationship_id) ?? null;
  }

  _relName(r) {
    return r.name || `${last(r.remote_path)} ${directionArrow(r.direction)} ${last(r.local_path)}`;
  }

  async connectedCallback() {
    await this._loadRelationships();
    await super.connectedCallback();
    this._openServiceEvents();
    this._retryUnreachable();
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    this._events?.close();
    this._events = null;
  }

  async refresh() {
    await this._loadRelationships();
    this._retryUnreachable();
  }

  async _loadRelationships() {
    try {
      const r = await fetch('/api/v1/sync');
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      const list = await r.json();
      this._relationships = Array.isArray(list) ? list : [];
    } catch (e) {
      console.error('Failed to fetch relationships:', e);
    }
  }

  _retryUnreachable(filter = () => true) {
    for (const t of this._tabs) {
      if (t.error?.category !== 'upstream_unreachable' || !filter(t)) continue;
      if (t.id === this._activeTabId) this._fetchListing();
      else t.pendingRefresh = true;
    }
  }

  _openServiceEvents() {
    if (this._events) return;
    this._events = new EventSource('/api/v1/events');
    const parse = (e) => {
      try {
        return JSON.parse(e.data);
      } catch {
        return null;
      }
    };
    this._events.addEventListener('connection_health', (e) => {
      const d = parse(e);
      if (!d || d.status !== 'up') return;
      this._retryUnreachable((t) => this._rel(t)?.remote_connection_id === d.connection_id);
    });
    this._events.addEventListener('sync_activity', (e) => {
      const d = parse(e);
      if (!d || !d.files_affected) return;
      for (const t of this._tabs) {
        if (t.relationship_id !== d.relationship_id) continue;
        if (t.id === this._activeTabId) this._fetchListing();
        else t.pendingRefresh = true;
      }
    });
  }

  renderNoTabContent() {
    if (this._relationships.length === 0) {
      return E.div.class('empty-state')('No sync relationships configured. Set up a sync first.').build(document);
    }
    return E.div.class('zarn-fb__chooser')(this._relationships.map((r) =>
      E.div.class('card zarn-fb__relationship').dataId(String(r.id)).onClick(() => this._openRelationship(r))(
        E.div.class('card-heading')(this._relName(r)),
        E.div.class('text-muted mono')(`${r.remote_path} ${directionArrow(r.direction)} ${r.local_path}`),
      ))).build(document);
  }

  _openRelationship(r) {
    this._openTab(this._relName(r), '/', { relationship_id: r.id, relationship_name: this._relName(r) });
  }

  openNewTab() {
    this._activeTabId = null;
    this._render();
  }

  rootLabel(tab) {
    return tab?.relationship_name ?? this._rel(tab)?.name ?? 'Database';
  }

  _base(kind, tab = this._activeTab()) {
    if (!tab?.relationship_id) throw new Error('no active tab');
    return `/api/v1/${kind}/${encodeURIComponent(tab.relationship_id)}`;
  }

  async browse(path, limit, offset) {
    const tab = this._activeTab();
    const rest = enc(path);
    const q = new URLSearchParams({ limit: String(limit), offset: String(offset) });
    let r;
    try {
      r = await fetch(`${this._base('browse', tab)}${rest ? `/${rest}` : ''}?${q}`);
    } catch (e) {
      const err = new Error(e?.message ?? 'Network error');
      err.category = 'upstream_unreachable';
      err.status = 0;
      throw err;
    }
    const doc = await r.json().catch(() => null);
    if (!r.ok) {
      const err = new Error(doc?.error ?? `Request failed: ${r.status}`);
      err.status = r.status;
      err.category = doc?.category ?? null;
      throw err;
    }
    const entries = (doc?.items ?? doc?.entries ?? []).map((i) => ({ ...i, size: i.size ?? 0,
      effective_permissions: i.effective_permissions ?? null }));
    return { entries, total: doc?.total ?? entries.length };
  }

  fileUrl(path) {
    const tab = this._activeTab();
    if (!tab?.relationship_id) return '#';
    const rest = enc(path);
    return `/api/v1/files/${encodeURIComponent(tab.relationship_id)}${rest ? `/${rest}` : ''}`;
  }

  async _call(url, options = {}, readOnly = false) {
    try {
      const r = await fetch(url, options);
      const text = await r.text();
      let doc = {};
      try {
        doc = text ? JSON.parse(text) : {};
      } catch {
        doc = {};
      }
      if (!r.ok) throw new Error(doc?.error ?? `HTTP ${r.status}`);
      return doc;
    } catch (e) {
      if (readOnly) return {};
      throw e;
    }
  }

  async upload(path, body, contentType) {
    await this._call(this.fileUrl(path), { method: 'PUT', headers: { 'Content-Type': contentType }, body });
  }
  async deletePath(path) {
    await this._call(this.fileUrl(path), { method: 'DELETE' });
  }
  async readFile(path) {
    const r = await fetch(this.fileUrl(path)).catch(() => null);
    return r?.ok ? r.text() : null;
  }
  async renamePath(from, to) {
    await this._call(`${this._base('files')}/rename`, { method: 'POST', ...jsonBody({ from, to }) });
  }
  async createDirectory(path) {
    await this._call(`${this._base('files')}/mkdir`, { method: 'POST', ...jsonBody({ path }) });
  }
  async getShares(path) {
    return this._call(`${this._base('shares')}?path=${encodeURIComponent(path)}`, {}, true);
  }
  async share(paths, users, groups, permissions) {
    await this._call(this._base('shares'), { method: 'POST', ...jsonBody({ paths, users, groups, permissions }) });
  }
  async unshare(path, group, pathPattern) {
    await this._call(this._base('shares'), { method: 'DELETE', ...jsonBody({ path, group, path_pattern: pathPattern }) });
  }
  async getShareableUsers() {
    return (await this._call(`${this._base('shares')}/users`, {}, true)).items ?? [];
  }
  async getShareableGroups() {
    return (await this._call(`${this._base('shares')}/groups`, {}, true)).items ?? [];
  }
  async createShareLink(paths, permissions, days) {
    return this._call(`${this._base('shares')}/link`, { method: 'POST', ...jsonBody({ paths, permissions, expires_in_days: days }) });
  }
  async getShareLinks(path) {
    return this._call(`${this._base('shares')}/links?path=${encodeURIComponent(path)}`, {}, true);
  }
  async revokeShareLink(keyId) {
    await this._call(`${this._base('shares')}/links/${encodeURIComponent(keyId)}`, { method: 'DELETE' });
  }
  async _fetchDeleted(path) {
    return (await this._call(`${this._base('browse')}/deleted?path=${encodeURIComponent(path)}`, {}, true)).items ?? [];
  }
  async _restoreFile(path) {
    return this._call(`${this._base('files')}/restore`, { method: 'POST', ...jsonBody({ path }) });
  }
  async _fetchVersionHistory(path) {
    return (await this._call(`${this._base('versions')}/history/${enc(path)}`, {}, true)).history ?? [];
  }
  async _fetchSnapshotList() {
    const items = [...((await this._call(this._base('snapshots'), {}, true)).items ?? [])]
      .sort((a, b) => (b.created_at ?? 0) - (a.created_at ?? 0));
    return items.map((s, i) => ({ snapshot: s.name, id: s.id, timestamp: s.created_at,
      change_type: i === 0 ? 'added' : 'modified', content_hash: s.root_hash }));
  }
  async _createSnapshot(name) {
    return this._call(this._base('snapshots'), { method: 'POST', ...jsonBody({ name }) });
  }
  async _restoreFromSnapshot(path, id) {
    return this._call(`${this._base('snapshots')}/${encodeURIComponent(id)}/restore`, { method: 'POST', ...jsonBody({ path }) });
  }
  async _pasteAsCopy(paths, destination) {
    return this._call(`${this._base('files')}/copy`, { method: 'POST', ...jsonBody({ paths, destination }) });
  }
  async _pasteAsMove(paths, destination) {
    const dir = destination.replace(/\/+$/, '');
    for (const p of paths) await this.renamePath(p, `${dir}/${last(p)}`);
  }
  async _createSymlink(path, target) {
    return this._call(`${this._base('files')}/symlink`, { method: 'POST', ...jsonBody({ path, target }) });
  }

  syncStatusIndicator(entry) {
    const [modifier, title] = DOTS[entry.sync_status] ?? ['--not-synced', 'Not synced'];
    return E.span.class(`zarn-sync-dot zarn-sync-dot${modifier}`).title(title)().build(document);
  }

  previewActions(entry) {
    const b = (label, fn) => E.button.type('button').class('secondary small').onClick(fn)(label).build(document);
    return [
      this._hasPermission('y', entry) ? b('Share', () => this._showShareModal([entry.path])) : null,
      b('Open Locally', () => this._call(`${this._base('files')}/open`, { method: 'POST', ...jsonBody({ path: entry.path.replace(/^\/+/, '') }) }).catch(() => {})),
      b('Download', async () => {
        const r = await fetch(this.fileUrl(entry.path)).catch(() => null);
        if (!r?.ok) {
          window.zarnToast?.(`Download failed: ${r?.status ?? 'network error'}`, 'error');
          return;
        }
        const a = document.createElement('a');
        a.href = URL.createObjectURL(await r.blob());
        a.download = entry.name;
        a.click();
      }),
    ];
  }

  selectionActions(tab) {
    if (!this._hasPermission('y')) return null;
    return E.button.type('button').class('secondary small').onClick(() => this._showShareModal([...tab.selectedEntries]))('Share').build(document);
  }

  directoryActions(tab) {
    const rel = this._rel(tab);
    if (!rel) return null;
    const split = document.createElement('zarn-split-button');
    split.title = 'Open the current folder (Locally or Remotely)';
    split.setAttribute('label', 'Open Locally');
    const mode = getPref('file_browser.open_default', 'local') === 'remote' ? 'remote' : 'local';
    queueMicrotask(() => split.setItems([
      { id: 'local', label: 'Open Locally', type: 'radio', checked: mode === 'local' },
      { id: 'remote', label: 'Open Remotely', type: 'radio', checked: mode === 'remote' },
    ]));
    split.addEventListener('item-change', (e) => setPref('file_browser.open_default', e.detail.id).catch(() => {}));
    split.addEventListener('primary-click', (e) => this._openFolder(tab, rel, e.detail.id));
    return split;
  }

  async _openFolder(tab, rel, how) {
    const sub = tab.path.replace(/\/+$/, '');
    if (how !== 'remote') {
      openFolder(`${rel.local_path.replace(/\/+$/, '')}${sub}`);
      return;
    }
    try {
      const remote = `${rel.remote_path.replace(/\/+$/, '')}${sub}/`;
      const r = await fetch(`/api/v1/connections/${encodeURIComponent(rel.remote_connection_id)}/portal-url?path=${encodeURIComponent(remote)}`);
      if (!r.ok) {
        console.error('portal-url request failed:', r.status);
        return;
      }
      const { url } = await r.json();
      if (!url) {
        console.error('portal-url response missing url field');
        return;
      }
      const shell = window.zarnDesktop?.invoke;
      if (shell) await shell('open_external_url', { url }).catch((e) => console.error('open_external_url failed:', e));
      else window.open(url, '_blank', 'noopener,noreferrer');
    } catch (e) {
      console.error('Failed to open remotely:', e);
    }
  }

  _listRow(tab, entry, cut) {
    const row = super._listRow(tab, entry, cut);
    this._dragOut(row, entry);
    return row;
  }

  _gridCard(tab, entry, cut) {
    const card = super._gridCard(tab, entry, cut);
    this._dragOut(card, entry);
    return card;
  }

  _dragOut(node, entry) {
    if (entry.entry_type === 3) return;
    node.draggable = true;
    node.addEventListener('dragstart', (e) => {
      const url = window.location.origin + this.fileUrl(entry.path);
      e.dataTransfer.setData('DownloadURL', `${entry.content_type || 'application/octet-stream'}:${entry.name}:${url}`);
      e.dataTransfer.setData('text/uri-list', url);
      e.dataTransfer.effectAllowed = 'copy';
      this.dispatchEvent(new CustomEvent('file-drag-start', { bubbles: true,
        detail: { entry, path: entry.path, url, isDirectory: false } }));
    });
  }
}

if (!customElements.get('zarn-file-browser')) customElements.define('zarn-file-browser', ZarnFileBrowser);
