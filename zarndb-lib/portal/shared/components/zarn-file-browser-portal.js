// The portal's file browser over this server's HTTP API (through window.api).

import { ZarnFileBrowserBase } from './zarn-file-browser-base.js';
import { elements } from '../../zarn/elements.js';
import { ENTRY_TYPE_DIR } from './zarn-file-view-shared.js';

const E = elements;
const api = (path, options) => window.api(path, options);
const json = (body) => ({ headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
const encodePath = (path) => String(path).split('/').map(encodeURIComponent).join('/');
const filesUrl = (path) => `/files${encodePath(path)}`;

// A listing failure names where it failed, so it never reads as an empty folder.
function listingError(message, status, category) {
  const e = new Error(message);
  e.status = status;
  e.category = category;
  return e;
}

function categoryOf(status) {
  if (status >= 500) return 'upstream_server';
  if (status === 401 || status === 403) return 'upstream_rejected';
  return 'upstream_client';
}

async function errorText(r, fallback) {
  const text = await r.text().catch(() => '');
  try {
    const doc = JSON.parse(text);
    if (doc && typeof doc.error === 'string') return doc.error;
  } catch {
    if (fallback === null) return text.slice(0, 200) || `HTTP ${r.status}`;
  }
  return fallback ?? `HTTP ${r.status}`;
}

// The common failure of the version, restore and copy routes.
async function checked(r, notJson = 'Unknown error') {
  if (r.ok) return r.status === 204 ? {} : r.json().catch(() => ({}));
  const text = await r.text().catch(() => '');
  let message = notJson;
  try {
    const doc = JSON.parse(text);
    message = typeof doc?.error === 'string' ? doc.error : `HTTP ${r.status}`;
  } catch {
    message = notJson;
  }
  throw new Error(message);
}

export class ZarnFileBrowserPortal extends ZarnFileBrowserBase {
  rootLabel() {
    return 'Database';
  }

  async browse(path, limit, offset, sort, order) {
    const dir = path === '/' || path === '' ? '%2F' : encodePath(path.replace(/^\/+/, ''));
    const q = new URLSearchParams({ limit: String(limit), offset: String(offset) });
    if (sort) q.set('sort', sort);
    if (order) q.set('order', order);
    let r;
    try {
      r = await api(`/files/${dir}?${q}`);
    } catch (e) {
      if (e?.message === 'Unauthorized') throw listingError('Unauthorized', 401, 'upstream_rejected');
      throw listingError(e?.message ?? 'Network error', 0, 'upstream_unreachable');
    }
    if (!r.ok) throw listingError(`Browse failed: ${r.status}`, r.status, categoryOf(r.status));
    let doc;
    try {
      doc = await r.json();
    } catch {
      doc = null;
    }
    if (!doc || !Array.isArray(doc.items)) {
      throw listingError('Browse failed: the reply is not a listing', r.status, 'upstream_protocol');
    }
    const entries = doc.items.map((i) => ({
      ...i, size: i.size ?? 0, content_type: i.content_type ?? 'application/octet-stream',
      effective_permissions: i.effective_permissions ?? null,
    }));
    return { entries, total: doc.total ?? entries.length };
  }

  fileUrl(path) {
    return filesUrl(path);
  }

  async upload(path, body, contentType) {
    const r = await api(filesUrl(path), { method: 'PUT', headers: { 'Content-Type': contentType }, body });
    if (!r.ok) throw new Error(`Upload failed: ${r.status}`);
  }

  uploadWithProgress(path, file, onProgress) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('PUT', filesUrl(path));
      const token = window.AUTH?.token;
      if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
      xhr.setRequestHeader('Content-Type', file.type || 'application/octet-stream');
      xhr.upload.onprogress = (e) => onProgress?.(e.loaded);
      xhr.onload = () => {
        if (xhr.status >= 200 && xhr.status < 300) {
          onProgress?.(file.size);
          resolve();
          return;
        }
        let message = '';
        try {
          message = JSON.parse(xhr.responseText)?.error ?? '';
        } catch {
          message = '';
        }
        reject(new Error(message || xhr.responseText.slice(0, 200) || String(xhr.status)));
      };
      xhr.onerror = () => reject(new Error('Network error'));
      xhr.onabort = () => reject(new Error('Upload aborted'));
      xhr.send(file);
    });
  }

  async deletePath(path) {
    const r = await api(filesUrl(path), { method: 'DELETE' });
    if (!r.ok) throw new Error(`Delete failed: ${r.status}`);
  }

  async renamePath(from, to) {
    const r = await api(filesUrl(from), { method: 'PATCH', ...json({ to }) });
    if (!r.ok) throw new Error(`Rename failed: ${r.status}`);
  }

  async readFile(path) {
    const r = await api(filesUrl(path));
    return r.ok ? r.text() : null;
  }

  async createDirectory(path) {
    const r = await api('/files/mkdir', { method: 'POST', ...json({ path }) });
    if (!r.ok) throw new Error(`Create folder failed: ${r.status}`);
  }

  async getSharedWithMe() {
    const r = await api('/files/shared-with-me');
    return r.ok ? r.json() : { paths: [] };
  }

  async getShares(path) {
    const r = await api(`/files/shares?path=${encodeURIComponent(path)}`);
    if (!r.ok) throw new Error(String(r.status));
    return r.json();
  }

  async share(paths, users, groups, permissions) {
    const r = await api('/files/share', { method: 'POST', ...json({ paths, users, groups, permissions }) });
    if (!r.ok) throw new Error(await errorText(r, String(r.status)));
  }

  async unshare(path, group, pathPattern) {
    const r = await api('/files/shares', { method: 'DELETE', ...json({ path, group, path_pattern: pathPattern }) });
    if (!r.ok) throw new Error(String(r.status));
  }

  async getShareableUsers() {
    const r = await api('/auth/keys/users');
    return r.ok ? (await r.json()).items ?? [] : [];
  }

  async getShareableGroups() {
    const r = await api('/system/groups');
    return r.ok ? (await r.json()).items ?? [] : [];
  }

  async createShareLink(paths, permissions, days) {
    const r = await api('/files/share-link', { method: 'POST',
      ...json({ paths, permissions, expires_in_days: days, base_url: window.location.origin }) });
    if (!r.ok) throw new Error(await errorText(r, String(r.status)));
    return r.json();
  }

  async getShareLinks(path) {
    const r = await api(`/files/share-links?path=${encodeURIComponent(path)}`);
    return r.ok ? r.json() : { links: [] };
  }

  async revokeShareLink(keyId) {
    const r = await api(`/files/share-links/${encodeURIComponent(keyId)}`, { method: 'DELETE' });
    if (!r.ok) throw new Error(String(r.status));
  }

  async _createSnapshot(name) {
    const doc = await checked(await api('/versions/snapshots', { method: 'POST', ...json({ name }) }));
    if (doc?.duplicate === true) throw new Error('No changes');
    return doc;
  }

  async _restoreFromSnapshot(path, id) {
    return checked(await api(`/versions/restore/${encodePath(path.replace(/^\/+/, ''))}`, { method: 'POST', ...json({ id }) }));
  }

  async _restoreFile(path) {
    return checked(await api('/files/restore', { method: 'POST', ...json({ path }) }));
  }

  async _pasteAsCopy(paths, destination) {
    return checked(await api('/files/copy', { method: 'POST', ...json({ paths, destination }) }), 'Copy failed');
  }

  async _pasteAsMove(paths, destination) {
    const dir = destination.replace(/\/+$/, '');
    for (const p of paths) {
      const name = p.replace(/\/+$/, '').split('/').pop();
      await this.renamePath(p, `${dir}/${name}`);
    }
  }

  async _createSymlink(linkPath, target) {
    const r = await api(`/links${encodePath(linkPath)}`, { method: 'PUT', ...json({ target }) });
    if (!r.ok) throw new Error(`Symlink failed: ${r.status}`);
  }

  async _fetchDeleted(path) {
    const r = await api(`/files/deleted?path=${encodeURIComponent(path)}`);
    return r.ok ? (await r.json()).items ?? [] : [];
  }

  async _fetchVersionHistory(path) {
    const r = await api(`/versions/history/${encodePath(path.replace(/^\/+/, ''))}`);
    return r.ok ? (await r.json()).history ?? [] : [];
  }

  async _fetchSnapshotList() {
    const r = await api('/versions/snapshots');
    if (!r.ok) return [];
    const items = [...((await r.json()).items ?? [])].sort((a, b) => (b.created_at ?? 0) - (a.created_at ?? 0));
    return items.map((s, i) => ({ snapshot: s.name, id: s.id, timestamp: s.created_at,
      change_type: i === 0 ? 'added' : 'modified', content_hash: s.root_hash }));
  }

  openNewTab() {
    this._openTab('Database', '/');
  }

  _canCloseTab() {
    return this._tabs.length > 1;
  }

  async getPreviewSrc(path, contentType, keepPrevious) {
    if (/^(video|audio)\//.test(contentType ?? '')) {
      const sep = path.includes('?') ? '&' : '?';
      return `${this.fileUrl(path)}${sep}token=${encodeURIComponent(window.AUTH?.token ?? '')}`;
    }
    try {
      const r = await api(this.fileUrl(path));
      if (!r.ok) return this.fileUrl(path);
      const url = URL.createObjectURL(await r.blob());
      if (!keepPrevious) {
        if (this._previewBlob) URL.revokeObjectURL(this._previewBlob);
        this._previewBlob = url;
      }
      return url;
    } catch {
      return this.fileUrl(path);
    }
  }

  _button(label, fn, extra = {}) {
    const b = E.button.type('button').class('secondary small').onClick(fn)(label).build(document);
    if (extra.action) b.dataset.action = extra.action;
    return b;
  }

  previewActions(entry) {
    return [this._button('Download', () => this._download(entry)),
      this._hasPermission('y', entry) ? this._button('Share', () => this._showShareModal([entry.path])) : null];
  }

  directoryPreviewActions(entry) {
    return [this._button('Download ZIP', () => this._downloadZip([entry.path])),
      this._hasPermission('y', entry) ? this._button('Share', () => this._showShareModal([`${entry.path.replace(/\/+$/, '')}/`])) : null];
  }

  selectionActions(tab) {
    return [
      this._button('Cut', () => this._setClipboard('cut', [...tab.selectedEntries]), { action: 'cut' }),
      this._button('Copy', () => this._setClipboard('copy', [...tab.selectedEntries])),
      this._button('Download ZIP', () => this._downloadZip([...tab.selectedEntries])),
    ];
  }

  selectionActionsRight(tab) {
    if (!this._hasPermission('y')) return null;
    return this._button('Share', () => {
      const byPath = new Map(tab.entries.map((e) => [e.path, e]));
      this._showShareModal([...tab.selectedEntries].map((p) => (byPath.get(p)?.entry_type === ENTRY_TYPE_DIR ? `${p.replace(/\/+$/, '')}/` : p)));
    });
  }

  _save(blob, name) {
    const url = URL.createObjectURL(blob);
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  async _download(entry) {
    try {
      const r = await api(this.fileUrl(entry.path));
      if (!r.ok) throw new Error(String(r.status));
      this._save(await r.blob(), entry.name);
    } catch (e) {
      window.zarnToast?.(`Download failed: ${e.message}`, 'error');
    }
  }

  async _downloadZip(paths) {
    if (paths.length === 0) return;
    try {
      const r = await api('/files/download', { method: 'POST', ...json({ paths }) });
      if (!r.ok) throw new Error(String(r.status));
      this._save(await r.blob(), 'zarndb-download.zip');
    } catch (e) {
      window.zarnToast?.(`Download failed: ${e.message}`, 'error');
    }
  }

  navigateTo(path) {
    const dir = path.endsWith('/') ? path : path.slice(0, path.lastIndexOf('/') + 1) || '/';
    if (!this._activeTab()) this._openTab('Database', dir);
    else this._navigate(dir);
  }

  async _afterRestore() {
    if (this._tabs.length > 0) return;
    let path = '/';
    const extra = {};
    if (window.AUTH?._isShareSession) {
      const shared = new URLSearchParams(window.location.search).get('path');
      if (shared) {
        if (shared.endsWith('/')) path = shared;
        else {
          const i = shared.lastIndexOf('/');
          path = i <= 0 ? '/' : shared.slice(0, i + 1);
          this._pendingPreviewName = shared.slice(i + 1);
          extra.forcePatternShares = true;
        }
      }
    }
    this._tabCounter += 1;
    const tab = this._newTab({ id: `tab-${this._tabCounter}`, name: 'Database', path });
    if (extra.forcePatternShares) {
      tab.forcePatternShares = true;
      tab.onlyPatternShares = true;
    }
    this._tabs.push(tab);
    this._activeTabId = tab.id;
    this._saveState();
  }

  _afterListing(tab) {
    if (!this._pendingPreviewName) return;
    const entry = tab.entries.find((e) => e.name === this._pendingPreviewName);
    this._pendingPreviewName = null;
    if (!entry) return;
    tab.selectedEntries = new Set([entry.path]);
    tab.lastSelectedAnchor = entry.path;
    tab.preview_entry = entry;
    this._markSelection(tab);
    this._loadPreview();
  }

  // ----- live refresh
  async connectedCallback() {
    await super.connectedCallback();
    this._openEvents();
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    this._events?.close();
    this._events = null;
  }

  _openEvents() {
    const token = window.AUTH?.token;
    if (this._events || !token) return;
    this._events = new EventSource(`/system/events?token=${encodeURIComponent(token)}`);
    const onEvent = (e) => {
      const tab = this._activeTab();
      if (!tab) return;
      let matters = true;
      try {
        const doc = JSON.parse(e.data);
        const entries = doc?.payload?.entries ?? doc?.entries ?? [];
        matters = entries.some((x) => {
          const p = String(x.path ?? '');
          const i = p.lastIndexOf('/');
          const parent = i < 0 ? '/' : p.slice(0, i + 1) || '/';
          return parent === tab.path && x.entry_type !== 'directory';
        });
      } catch {
        matters = true;
      }
      if (!matters) return;
      clearTimeout(this._refreshTimer);
      this._refreshTimer = setTimeout(() => this._fetchListing(), 500);
    };
    this._events.addEventListener('entries_created', onEvent);
    this._events.addEventListener('entries_deleted', onEvent);
  }
}

if (!customElements.get('zarn-file-browser-portal')) customElements.define('zarn-file-browser-portal', ZarnFileBrowserPortal);
