// File browser base: tabs of directory listings (list or grid), selection,
// previews with version history, deleted files, sharing, the clipboard,
// uploads and dialogs. Every data access is an operation of a subclass.

import { elements } from '../../zarn/elements.js';
import { showConfirm } from '../../zarn/confirm.js';
import '../../zarn/components/zarn-modal.js';
import '../../zarn/components/zarn-confirm-button.js';
import '../../zarn/components/zarn-info-box.js';
import '../../zarn/components/zarn-tab-view.js';
import './zarn-snapshot-card.js';
import './zarn-crudlify.js';
import { loadPrefs, getPref, mergePrefs, setPref } from '../preferences.js';
import {
  ENTRY_TYPE_DIR, ENTRY_TYPE_FILE, ENTRY_TYPE_SYMLINK, fileIcon, formatDate, formatSize, flashButton,
  isAudioFile, isImageFile, isVideoFile, fileExtension, bindResizeHandle,
} from './zarn-file-view-shared.js';

const E = elements;
const NIL_UUID = '00000000-0000-0000-0000-000000000000';
const FLAG_INDEX = { c: 0, r: 1, u: 2, d: 3, l: 4, i: 5, f: 6, y: 7 };
const CLIPBOARD_KEY = 'zarndb-clipboard';
const DOT = ' \u00b7 ';

// ---------------------------------------------------------------- previews

const OVERRIDES = {
  'application/json': 'zarn-preview-text', 'application/xml': 'zarn-preview-text',
  'application/yaml': 'zarn-preview-text', 'application/javascript': 'zarn-preview-text',
  'application/typescript': 'zarn-preview-text', 'application/x-sh': 'zarn-preview-text',
  'application/sql': 'zarn-preview-text', 'application/toml': 'zarn-preview-text',
  'application/pdf': 'zarn-preview-pdf',
};
const GENERIC = new Set(['', 'application/octet-stream', 'binary/octet-stream', 'application/x-binary']);
const BY_EXTENSION = {
  mp4: 'video/mp4', m4v: 'video/mp4', webm: 'video/webm', ogv: 'video/ogg', ogg: 'video/ogg',
  mov: 'video/quicktime', avi: 'video/x-msvideo', mkv: 'video/x-matroska', mp3: 'audio/mpeg', wav: 'audio/wav',
  flac: 'audio/flac', aac: 'audio/aac', m4a: 'audio/mp4', png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg',
  gif: 'image/gif', webp: 'image/webp', svg: 'image/svg+xml', bmp: 'image/bmp', ico: 'image/x-icon',
  pdf: 'application/pdf', md: 'text/markdown', markdown: 'text/markdown', txt: 'text/plain',
  json: 'application/json', csv: 'text/csv', html: 'text/html', htm: 'text/html', css: 'text/css',
  js: 'application/javascript', mjs: 'application/javascript',
};

export function resolvePreviewContentType(name, contentType) {
  const given = contentType ?? '';
  const base = given.split(';')[0].trim().toLowerCase();
  if (!GENERIC.has(base)) return given;
  return BY_EXTENSION[fileExtension(name)] ?? (given || 'application/octet-stream');
}

async function tryElement(tag) {
  await import(`./previews/${tag}.js`);
  return customElements.get(tag) ? tag : null;
}

export async function loadPreviewComponent(contentType) {
  if (!contentType) {
    await tryElement('zarn-preview-default').catch(() => {});
    return 'zarn-preview-default';
  }
  const override = OVERRIDES[contentType];
  if (override) {
    try {
      if (await tryElement(override)) return override;
    } catch {
      // falls through to the type's own element
    }
  }
  const [group, subtype = ''] = contentType.split('/');
  const candidates = [`zarn-preview-${group}-${subtype.replace(/[^a-z0-9]/g, '-')}`, `zarn-preview-${group}`];
  for (const tag of candidates) {
    try {
      if (await tryElement(tag)) return tag;
    } catch (e) {
      console.warn(`Preview component load failed for ${tag}:`, e);
    }
  }
  try {
    await tryElement('zarn-preview-default');
  } catch (e) {
    console.warn('Default preview component load failed:', e);
  }
  return 'zarn-preview-default';
}

// ---------------------------------------------------------------- helpers

const toast = (message, kind) => window.zarnToast?.(message, kind);
const truncate = (text, max) => (text.length <= max ? text : `${text.slice(0, max - 1)}\u2026`);
const lastSegment = (path) => String(path).replace(/\/+$/, '').split('/').pop() ?? '';
const parentDir = (path) => {
  const i = String(path).lastIndexOf('/');
  return i <= 0 ? '/' : path.slice(0, i + 1);
};
const joinPath = (dir, name) => `${dir.endsWith('/') ? dir : `${dir}/`}${name}`.replace(/\/{2,}/g, '/');

// System files carry a warning: anything below the reserved top-level
// folders, inside a configuration folder, and permission files.
export function isSystemPath(path) {
  const p = String(path ?? '');
  if (/^\/\.zarndb-(system|config|conflicts)\//.test(p)) return true;
  if (/(^|\/)\.zarndb-config\//.test(p)) return true;
  return lastSegment(p) === '.zarndb-permissions';
}

function readClipboard() {
  try {
    const data = JSON.parse(sessionStorage.getItem(CLIPBOARD_KEY) ?? 'null');
    if (data && Array.isArray(data.paths) && (data.mode === 'cut' || data.mode === 'copy')) return data;
  } catch {
    // unreadable: empty
  }
  return { mode: null, paths: [] };
}

function appendHook(parent, value) {
  if (value === null || value === undefined || value === false) return;
  if (Array.isArray(value)) {
    for (const v of value) appendHook(parent, v);
  } else if (typeof value === 'string') {
    const t = document.createElement('template');
    t.innerHTML = value;
    parent.append(t.content);
  } else if (value && typeof value.nodeType === 'number') parent.append(value);
}

const GLYPHS = [
  [isVideoFile, '\u25b6', '#8b5cf6'],
  [isAudioFile, '\u266b', '#06b6d4'],
  [(n) => fileExtension(n) === 'pdf', 'PDF', '#ef4444'],
  [(n) => ['zip', 'tar', 'gz', 'bz2', '7z', 'rar', 'xz', 'zst'].includes(fileExtension(n)), '\u{1F5DC}', '#d29922'],
  [(n) => ['js', 'ts', 'py', 'rs', 'go', 'java', 'c', 'cpp', 'h', 'rb', 'php', 'sh', 'css', 'html', 'xml', 'json',
    'yaml', 'yml', 'toml', 'md', 'sql'].includes(fileExtension(n)), '</>', '#3fb950'],
  [(n) => ['txt', 'log', 'csv', 'tsv', 'ini', 'cfg', 'conf'].includes(fileExtension(n)), '\u2261', '#8b949e'],
];

function typeGlyph(entry) {
  if (entry.entry_type === ENTRY_TYPE_DIR) return E.span.class('zarn-fb__glyph')('\u{1F4C1}');
  if (entry.entry_type !== ENTRY_TYPE_SYMLINK) {
    for (const [test, text, color] of GLYPHS) {
      if (test(entry.name)) return E.span.class('zarn-fb__glyph').style(`color:${color}`)(text);
    }
  }
  return E.span.class('zarn-fb__glyph').style('color:#8b949e')('\u{1F4C4}');
}

// ---------------------------------------------------------------- element

export class ZarnFileBrowserBase extends HTMLElement {
  constructor() {
    super();
    this._tabs = [];
    this._activeTabId = null;
    this._tabCounter = 0;
    this._showHidden = false;
    this._sortField = 'name';
    this._sortOrder = 'asc';
    this._sorting = false;
    this._sharedPathData = null;
    this._suppressRefreshUntil = 0;
    this._onKey = (e) => this._handleKey(e);
    this._onDocClick = (e) => {
      if (this._menu && !this._menu.contains(e.target)) this._closeMenu();
    };
    this._onUnload = () => {
      this._sharedPathData = null;
    };
  }

  // ----- operations of subclasses
  _missing(name) {
    throw new Error(`${name} must be implemented by a subclass`);
  }
  async browse() { this._missing('browse'); }
  fileUrl() { this._missing('fileUrl'); }
  async upload() { this._missing('upload'); }
  async deletePath() { this._missing('deletePath'); }
  async renamePath() { this._missing('renamePath'); }
  openNewTab() { this._missing('openNewTab'); }
  async createDirectory() { this._missing('createDirectory'); }
  async readFile() { this._missing('readFile'); }
  async getShares() { this._missing('getShares'); }
  async share() { this._missing('share'); }
  async unshare() { this._missing('unshare'); }
  async getShareableUsers() { return []; }
  async getShareableGroups() { return []; }
  async createShareLink() { this._missing('createShareLink'); }
  async getShareLinks() { return { links: [] }; }
  async revokeShareLink() { this._missing('revokeShareLink'); }
  async _pasteAsCopy() { this._missing('_pasteAsCopy'); }
  async _pasteAsMove() { this._missing('_pasteAsMove'); }
  async _createSymlink() { this._missing('_createSymlink'); }
  async _fetchDeleted() { return []; }
  async _restoreFile() { this._missing('_restoreFile'); }
  async _restoreFromSnapshot() { this._missing('_restoreFromSnapshot'); }
  async _createSnapshot() { this._missing('_createSnapshot'); }
  async _fetchVersionHistory() { this._missing('_fetchVersionHistory'); }
  async _fetchSnapshotList() { this._missing('_fetchSnapshotList'); }

  // ----- hooks
  renderNoTabContent() {
    if (!this._isRoot()) return this._noAccessCard();
    return E.div.class('empty-state')('No tabs open. Click "+" to open one.').build(document);
  }
  rootLabel() { return 'Root'; }
  async getPreviewSrc(path) { return this.fileUrl(path); }
  previewActions() { return null; }
  directoryPreviewActions() { return null; }
  directoryActions() { return null; }
  syncStatusIndicator() { return null; }
  selectionActions() { return null; }
  selectionActionsRight() { return null; }
  _bindSelectionBarExtra() {}
  async uploadWithProgress(path, file, onProgress) {
    const body = await file.arrayBuffer();
    await this.upload(path, body, file.type || 'application/octet-stream');
    onProgress?.(file.size);
  }

  // ----- identity and permissions
  _userId() {
    return window.AUTH?.currentUserId?.() ?? (window.AUTH?._authDisabled ? NIL_UUID : null);
  }
  _isRoot() {
    return this._userId() === NIL_UUID;
  }
  _dirPattern(tab = this._activeTab()) {
    if (!tab) return null;
    if (tab.onlyPatternShares) return '--------';
    const entry = (tab.entries ?? []).find((e) => e.effective_permissions && !e._from_share_pattern);
    if (entry) return entry.effective_permissions;
    if (window.AUTH?._isShareSession) return window.AUTH._sharePermissions ?? null;
    return null;
  }
  _hasPermission(flag, entry) {
    const pattern = entry?.effective_permissions ?? this._dirPattern();
    if (!pattern) return this._isRoot();
    const i = FLAG_INDEX[flag];
    return pattern[i] === flag;
  }

  // ----- lifecycle
  async connectedCallback() {
    if (this._started) {
      document.addEventListener('keydown', this._onKey);
      return;
    }
    this._started = true;
    this.tabIndex = 0;
    document.addEventListener('keydown', this._onKey);
    document.addEventListener('click', this._onDocClick);
    window.addEventListener('beforeunload', this._onUnload);
    this.addEventListener('contextmenu', (e) => this._emptyContextMenu(e));
    await loadPrefs();
    this._showHidden = getPref('file_browser.show_hidden', false) === true;
    const saved = getPref('file_browser.tabs', []);
    this._activeTabId = getPref('file_browser.active_tab_id', null);
    this._tabCounter = getPref('file_browser.tab_counter', 0);
    this._tabs = (Array.isArray(saved) ? saved : []).map((t) => this._newTab(t));
    if (!this._tabs.some((t) => t.id === this._activeTabId)) this._activeTabId = this._tabs[0]?.id ?? null;
    await this._afterRestore?.();
    this._render();
    if (this._activeTab()) this._fetchListing();
  }

  disconnectedCallback() {
    document.removeEventListener('keydown', this._onKey);
    document.removeEventListener('click', this._onDocClick);
    window.removeEventListener('beforeunload', this._onUnload);
    this._started = false;
  }

  _newTab(t) {
    return {
      id: t.id, name: t.name || this.rootLabel(t), path: t.path ?? '/', view_mode: t.view_mode ?? 'list',
      page_size: t.page_size ?? 100, preview_height: t.preview_height ?? null,
      ...this._keptFields?.(t),
      entries: [], total: null, loading: false, loading_more: false, preview_entry: null, preview_component: null,
      selectedEntries: new Set(), lastSelectedAnchor: null, deleted: [], error: null, sharedChecked: false,
      onlyPatternShares: false, requestId: 0, pendingRefresh: false, blobUrls: [],
    };
  }

  _activeTab() {
    return this._tabs.find((t) => t.id === this._activeTabId) ?? null;
  }

  _saveState() {
    const tabs = this._tabs.map((t) => ({ id: t.id, name: t.name, path: t.path, view_mode: t.view_mode,
      page_size: t.page_size, preview_height: t.preview_height, ...this._keptFields?.(t) }));
    mergePrefs({ file_browser: { tabs, active_tab_id: this._activeTabId, tab_counter: this._tabCounter } })
      .catch(() => {});
  }

  _tabLabel(tab) {
    return truncate(`${tab.name || tab.id} ${tab.path}`, 30);
  }

  // ----- tabs
  _openTab(name, path = '/', extra = {}) {
    this._tabCounter += 1;
    const tab = this._newTab({ id: `tab-${this._tabCounter}`, name: name || `tab-${this._tabCounter}`, path,
      ...extra });
    this._tabs.push(tab);
    this._activeTabId = tab.id;
    this._saveState();
    this._render();
    this._fetchListing();
    return tab;
  }

  _switchTab(id) {
    if (id === this._activeTabId) return;
    this._activeTabId = id;
    for (const t of this._tabs) {
      const c = this.querySelector(`#tab-content-${CSS.escape(t.id)}`);
      if (c) c.hidden = t.id !== id;
    }
    const view = this.querySelector('#file-tab-view');
    if (view && view.activeTab !== id) view.switchTo(id);
    this._saveState();
    const tab = this._activeTab();
    if (tab && (tab.pendingRefresh || (tab.entries.length === 0 && !tab.loading))) {
      tab.pendingRefresh = false;
      this._fetchListing();
    } else if (tab) {
      this._hydratePreview();
      this._attachScroll(tab);
    }
  }

  _closeTab(id) {
    if (!this._canCloseTab(id)) return;
    this._tabs = this._tabs.filter((t) => t.id !== id);
    if (this._activeTabId === id) this._activeTabId = this._tabs.at(-1)?.id ?? null;
    this._saveState();
    this._render();
    if (this._activeTab() && this._activeTab().entries.length === 0) this._fetchListing();
  }

  _canCloseTab() {
    return true;
  }

  _navigate(path) {
    const tab = this._activeTab();
    if (!tab) return;
    for (const url of tab.blobUrls) URL.revokeObjectURL(url);
    tab.blobUrls = [];
    tab.path = path;
    tab.entries = [];
    tab.total = null;
    tab.error = null;
    tab.onlyPatternShares = false;
    tab.preview_entry = null;
    tab.selectedEntries.clear();
    tab.lastSelectedAnchor = null;
    this._saveState();
    const view = this.querySelector('#file-tab-view');
    view?.updateLabel(tab.id, this._tabLabel(tab));
    this._fetchListing();
  }

  // ----- rendering
  _render() {
    this.replaceChildren();
    const header = E.div.class('page-header')(E.h1.class('page-title')('Files')).build(document);
    this.append(header);
    if (this._tabs.length > 0) {
      const view = document.createElement('zarn-tab-view');
      view.id = 'file-tab-view';
      view.setAttribute('closable', '');
      view.setAttribute('new-tab', '');
      if (this._tabs.length === 1 && !this._canCloseTab(this._tabs[0].id)) view.classList.add('zarn-fb__single-tab');
      this.append(view);
      for (const t of this._tabs) view.addTab(t.id, this._tabLabel(t));
      if (this._activeTabId) view.switchTo(this._activeTabId);
      view.addEventListener('tab-change', (e) => this._switchTab(e.detail.tab));
      view.addEventListener('tab-close', (e) => this._closeTab(e.detail.tab));
      view.addEventListener('tab-new', () => this.openNewTab());
    }
    if (!this._activeTab()) {
      appendHook(this, this.renderNoTabContent());
      return;
    }
    for (const t of this._tabs) this._renderTabContainer(t);
  }

  _tabBlock(tab) {
    const view = this.querySelector('#file-tab-view');
    return view?.querySelector(`:scope > .tab-view-content[data-tab="${CSS.escape(tab.id)}"]`) ?? null;
  }

  _renderTabContainer(tab) {
    const block = this._tabBlock(tab);
    if (!block) return;
    const container = E.div.id(`tab-content-${tab.id}`).class('zarn-fb__tab')().build(document);
    container.hidden = tab.id !== this._activeTabId;
    tab._noAccess = this._noAccess(tab);
    if (tab._noAccess) {
      container.append(this._listing(tab));
    } else {
      container.append(
        E.div.class('zarn-fb__dir')(
          E.div.class('zarn-fb__header')().build(document),
          this._toolbar(tab),
          this._listing(tab),
        ).build(document),
        this._previewPanel(tab),
      );
      this._fillHeader(tab, container.querySelector('.zarn-fb__header'));
    }
    block.replaceChildren(container);
    this._bindDrop(tab, container);
  }

  _container(tab) {
    return this.querySelector(`#tab-content-${CSS.escape(tab.id)}`);
  }

  // Only the header and the listing are rebuilt after a data change, so the
  // toolbar and the scroll position stay.
  _updateTab(tab, keepScroll = true) {
    const container = this._container(tab);
    if (!container || tab._noAccess !== this._noAccess(tab)) {
      this._renderTabContainer(tab);
      if (tab.id === this._activeTabId) this._attachScroll(tab);
      return;
    }
    const header = container.querySelector('.zarn-fb__header');
    if (header) this._fillHeader(tab, header);
    const old = container.querySelector('.zarn-fb__listing');
    const scroll = old?.scrollTop ?? 0;
    const fresh = this._listing(tab);
    old?.replaceWith(fresh);
    fresh.scrollTop = keepScroll ? scroll : 0;
    this._updateSelectionBar(tab);
    if (tab.id === this._activeTabId) {
      this._attachScroll(tab);
      this._fillThumbnails(tab);
    }
  }

  _fillHeader(tab, header) {
    const crumbs = [E.span.class('zarn-fb__crumb').onClick(() => this._navigate('/'))(this.rootLabel(tab))];
    let acc = '/';
    for (const seg of tab.path.split('/').filter(Boolean)) {
      acc += `${seg}/`;
      const target = acc;
      crumbs.push(E.span.class('zarn-fb__crumb-sep')('/'), E.span.class('zarn-fb__crumb').onClick(() => this._navigate(target))(seg));
    }
    const actions = E.div.class('zarn-fb__actions')().build(document);
    const btn = (label, fn, cls = 'secondary small') => E.button.type('button').class(cls).onClick(fn)(label).build(document);
    if (tab.path.includes('/.zarndb-config')) {
      actions.append(btn('Add Index', () => this._showAddIndex(tab)), btn('Add Parser', () => this._showAddParser(tab)),
        btn('CORS Config', () => this._showCors(tab)));
    }
    if (readClipboard().paths.length > 0) actions.append(btn('Paste', () => this._paste()));
    appendHook(actions, this.directoryActions(tab));
    if (this._isRoot() && !tab.onlyPatternShares) {
      const snap = btn('Snapshot', (e) => this._takeSnapshot(e.currentTarget));
      snap.classList.add('zarn-fb__snapshot-btn');
      actions.append(snap);
    }
    if (this._hasPermission('c') && !tab.onlyPatternShares) {
      const input = E.input.type('file').multiple(true).hidden(true).class('zarn-fb__file-input')().build(document);
      input.addEventListener('change', async () => {
        const files = [...input.files].map((f) => ({ file: f, rel: f.name }));
        input.value = '';
        await this._uploadFiles(tab, files, false);
      });
      actions.append(btn('New Folder', () => this._showNewFolder(tab)), btn('Upload', () => input.click(), 'primary small'), input);
    }
    header.replaceChildren(E.div.class('zarn-fb__breadcrumbs')(crumbs).build(document), actions);
  }

  _toolbar(tab) {
    const bar = E.div.class('zarn-fb__selection-bar')().build(document);
    bar.hidden = true;
    const eye = E.button.type('button').class(this._showHidden ? 'primary small zarn-fb__eye' : 'secondary small zarn-fb__eye')
      .title(this._showHidden ? 'Hide hidden and deleted files' : 'Show hidden and deleted files')
      .onClick(() => this._toggleHidden())('\u{1F441}');
    const viewBtn = (mode, glyph, title) => E.button.type('button')
      .class(tab.view_mode === mode ? 'primary small' : 'secondary small').title(title)
      .onClick(() => this._setViewMode(tab, mode))(glyph);
    const toolbar = E.div.class('zarn-fb__toolbar')(
      bar,
      E.div.class('zarn-fb__toolbar-right')(eye, viewBtn('list', '\u2630', 'List view'), viewBtn('grid', '\u25a6', 'Grid view')),
    ).build(document);
    return toolbar;
  }

  _setViewMode(tab, mode) {
    tab.view_mode = mode;
    this._saveState();
    this._renderTabContainer(tab);
    this._attachScroll(tab);
    this._fillThumbnails(tab);
  }

  async _toggleHidden() {
    this._showHidden = !this._showHidden;
    setPref('file_browser.show_hidden', this._showHidden).catch(() => {});
    const tab = this._activeTab();
    if (!tab) return;
    if (this._showHidden) await this._fetchDeletedEntries(tab);
    else tab.deleted = [];
    this._renderTabContainer(tab);
    this._attachScroll(tab);
  }

  _visible(tab) {
    const live = tab.entries.filter((e) => this._showHidden || !e.name.startsWith('.'));
    const rows = [...live, ...(this._showHidden ? tab.deleted : [])];
    return [...rows.filter((e) => e.entry_type === ENTRY_TYPE_DIR), ...rows.filter((e) => e.entry_type !== ENTRY_TYPE_DIR)];
  }

  _noAccess(tab) {
    if (this._isRoot() || !this._userId() || tab.loading) return false;
    if (tab.entries.length > 0 || this._visible(tab).length > 0) return false;
    if (tab.error?.category === 'upstream_rejected') return true;
    return !tab.error?.category && tab.sharedChecked;
  }

  _noAccessCard() {
    const id = this._userId();
    const field = E.input.class('form-input mono').readonly(true).value(id ?? '(unknown \u2014 refresh the page)')().build(document);
    const copy = E.button.type('button').class('secondary small').onClick(async (e) => {
      const b = e.currentTarget;
      try {
        await navigator.clipboard.writeText(field.value);
        b.textContent = 'Copied!';
        setTimeout(() => { b.textContent = 'Copy'; }, 2000);
      } catch {
        field.select();
      }
    })('Copy').build(document);
    return E.div.class('card zarn-fb__no-access')(
      E.h2("You don't have access to anything yet."),
      E.p.class('text-muted')('An admin needs to grant you access to a folder. Once they do, it will show up here. Share your user ID with the admin so they know which account to grant.'),
      E.div.class('form-label')('Your user ID:'),
      E.div.class('zarn-fb__id-row')(field, copy),
    ).build(document);
  }

  _errorBox(error) {
    const texts = {
      upstream_unreachable: ['Cannot reach the server.', 'Check that the engine is running and your network connection is up.'],
      upstream_server: ['The server reported an internal error.', 'Try again, or contact your admin.'],
      upstream_protocol: ['The server returned an unexpected response.', 'The client may be out of date.'],
    };
    const [headline, detail] = texts[error.category] ?? ['Couldn\u2019t load this folder.',
      'The client received an error. Try again, or check the activity feed and dev-tools for details.'];
    return E['zarn-info-box'].warning(true).class('zarn-fb__error')(
      E.div.class('zarn-fb__error-headline')(E.strong(headline)),
      E.div(detail),
      E.div.class('mono')(`Error: ${error.message ?? ''}`),
    ).build(document);
  }

  _listing(tab) {
    const listing = E.div.class('zarn-fb__listing')().build(document);
    const clip = readClipboard();
    const cut = clip.mode === 'cut' ? new Set(clip.paths.map(lastSegment)) : new Set();
    // A refusal reads as the no-access card where that applies; any other
    // failure, and a refusal of someone who has access, is shown as one.
    if (tab.error?.category && !(tab.error.category === 'upstream_rejected' && this._noAccess(tab))) {
      listing.append(this._errorBox(tab.error));
      return listing;
    }
    if (tab.loading && tab.entries.length === 0) {
      listing.append(E.div.class('empty-state zarn-fb__placeholder')().build(document));
      return listing;
    }
    if (tab.entries.length === 0 && this._visible(tab).length === 0) {
      listing.append(this._noAccess(tab) ? this._noAccessCard()
        : E.div.class('empty-state')('This directory is empty.').build(document));
      return listing;
    }
    const visible = this._visible(tab);
    if (visible.length === 0) {
      listing.append(E.div.class('empty-state')(`All ${tab.entries.length} items are hidden. Click the eye icon to show them.`).build(document));
      return listing;
    }
    listing.classList.toggle('loading', tab.loading);
    if (tab.view_mode === 'grid') {
      listing.append(E.div.class('zarn-fb__grid')(visible.map((e) => this._gridCard(tab, e, cut))).build(document));
    } else {
      const arrow = (field) => (this._sortField === field ? (this._sortOrder === 'asc' ? ' \u25b2' : ' \u25bc') : '');
      const th = (label, field) => E.th.class('zarn-fb__sort').dataSort(field).onClick(() => this._sortBy(field))(label + arrow(field));
      listing.append(E.table.class('zarn-fb__table')(
        E.thead(E.tr(th('Name', 'name'), th('Size', 'size'), th('Created', 'created_at'), th('Modified', 'updated_at'))),
        E.tbody(visible.map((e) => this._listRow(tab, e, cut))),
      ).build(document));
    }
    listing.append(E.div.class('zarn-fb__count')(this._countText(tab)).build(document));
    return listing;
  }

  _countText(tab) {
    const visible = this._visible(tab).length;
    const hidden = tab.entries.length - tab.entries.filter((e) => this._showHidden || !e.name.startsWith('.')).length;
    let text = tab.total !== null ? `Showing ${visible} of ${tab.total}` : `${visible} items`;
    if (hidden > 0) text += ` (${hidden} hidden)`;
    if (tab.loading_more) text += ' Loading more...';
    return text;
  }

  _rowClasses(tab, entry, cut, base) {
    const c = [base];
    if (entry._deleted) c.push(`${base}--deleted`);
    if (cut.has(entry.name)) c.push(`${base}--cut`);
    if (tab.selectedEntries.has(entry.path)) c.push('selected');
    return c.join(' ');
  }

  _listRow(tab, entry, cut) {
    const row = E.tr.class(this._rowClasses(tab, entry, cut, 'zarn-fb__row')).dataName(entry.name)
      .dataType(String(entry.entry_type)).dataPath(entry.path)().build(document);
    const nameCell = E.td.class('zarn-fb__name')().build(document);
    appendHook(nameCell, this.syncStatusIndicator(entry));
    nameCell.append(E.span.class('zarn-fb__icon')(fileIcon(entry.entry_type)).build(document), ' ',
      E.span.class('zarn-fb__label')(entry.name).build(document));
    row.append(nameCell,
      E.td.class('zarn-fb__size')(entry.entry_type === ENTRY_TYPE_DIR ? '\u2014' : formatSize(entry.size)).build(document),
      E.td(formatDate(entry.created_at)).build(document),
      entry._deleted
        ? E.td.class('zarn-fb__deleted-at')(`Deleted ${formatDate(entry._deleted_at)}`).build(document)
        : E.td(formatDate(entry.updated_at)).build(document));
    this._bindRow(tab, entry, row);
    return row;
  }

  _gridCard(tab, entry, cut) {
    const thumb = E.div.class('zarn-fb__thumb')().build(document);
    if (!entry._deleted && (isImageFile(entry.name) || isVideoFile(entry.name)) && entry.entry_type !== ENTRY_TYPE_DIR) {
      thumb.dataset.thumb = isImageFile(entry.name) ? 'image' : 'video';
      thumb.append('\u23f3');
    } else thumb.append(typeGlyph(entry).build(document));
    const card = E.div.class(this._rowClasses(tab, entry, cut, 'zarn-fb__card')).dataName(entry.name)
      .dataType(String(entry.entry_type)).dataPath(entry.path)().build(document);
    appendHook(card, this.syncStatusIndicator(entry));
    card.append(thumb,
      E.div.class('zarn-fb__card-name').title(entry.name)(truncate(entry.name, 20)).build(document),
      E.div.class('zarn-fb__card-meta')(entry._deleted ? 'Deleted' : entry.entry_type === ENTRY_TYPE_DIR ? 'Folder' : formatSize(entry.size)).build(document));
    this._bindRow(tab, entry, card);
    return card;
  }

  _bindRow(tab, entry, row) {
    row.addEventListener('click', (e) => this._rowClick(tab, entry, e));
    row.addEventListener('dblclick', () => {
      if (entry.entry_type === ENTRY_TYPE_DIR && !entry._deleted) this._navigate(joinPath(tab.path, `${entry.name}/`));
    });
    row.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      e.stopPropagation();
      this._rowContextMenu(tab, entry, e);
    });
  }

  async _fillThumbnails(tab) {
    if (tab.view_mode !== 'grid' || tab.id !== this._activeTabId) return;
    const container = this._container(tab);
    for (const box of container?.querySelectorAll('.zarn-fb__thumb[data-thumb]') ?? []) {
      if (box.querySelector('canvas')) continue;
      const card = box.closest('.zarn-fb__card');
      const path = card.dataset.path;
      try {
        if (box.dataset.thumb === 'image') {
          const url = await this.getPreviewSrc(path, 'image/*', true);
          if (url.startsWith('blob:')) tab.blobUrls.push(url);
          const blob = await (await fetch(url)).blob();
          const bitmap = await createImageBitmap(blob);
          box.replaceChildren(this._thumbCanvas(box, bitmap));
          bitmap.close();
        } else {
          await this._videoThumb(box, path);
        }
      } catch {
        if (box.dataset.thumb === 'video') box.replaceChildren(typeGlyph({ name: path, entry_type: ENTRY_TYPE_FILE }).build(document));
      }
    }
  }

  _thumbCanvas(box, source) {
    const w = box.clientWidth || 140;
    const h = box.clientHeight || 100;
    const ratio = window.devicePixelRatio || 1;
    const canvas = document.createElement('canvas');
    canvas.width = w * ratio;
    canvas.height = h * ratio;
    canvas.style.width = `${w}px`;
    canvas.style.height = `${h}px`;
    const sw = source.width || source.videoWidth;
    const sh = source.height || source.videoHeight;
    const scale = Math.min(canvas.width / sw, canvas.height / sh);
    const dw = sw * scale;
    const dh = sh * scale;
    canvas.getContext('2d').drawImage(source, (canvas.width - dw) / 2, (canvas.height - dh) / 2, dw, dh);
    return canvas;
  }

  async _videoThumb(box, path) {
    const token = window.AUTH?.token ?? '';
    const video = document.createElement('video');
    video.muted = true;
    video.preload = 'metadata';
    const within = (event, ms) => new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('timeout')), ms);
      video.addEventListener(event, () => { clearTimeout(t); resolve(); }, { once: true });
      video.addEventListener('error', () => { clearTimeout(t); reject(new Error('error')); }, { once: true });
    });
    video.src = `${this.fileUrl(path)}?token=${encodeURIComponent(token)}`;
    try {
      await within('loadedmetadata', 10000);
      const d = video.duration;
      video.currentTime = d < 2 ? 0 : d < 10 ? 1 : Math.min(d * 0.15, 90);
      await within('seeked', 10000);
      const canvas = this._thumbCanvas(box, video);
      box.replaceChildren(canvas, E.span.class('zarn-fb__play')('\u25b6').build(document));
    } finally {
      video.removeAttribute('src');
      video.load();
    }
  }

  // ----- listing
  async _fetchListing() {
    if (Date.now() < this._suppressRefreshUntil) return;
    const tab = this._activeTab();
    if (!tab) return;
    const id = ++tab.requestId;
    const path = tab.path;
    tab.loading = true;
    tab.sharedChecked = false;
    const listing = this._container(tab)?.querySelector('.zarn-fb__listing');
    if (listing) listing.classList.add('loading');
    else this._renderTabContainer(tab);
    try {
      const result = await this.browse(path, tab.page_size || 100, 0, this._sortField, this._sortOrder);
      if (tab.path !== path || tab.requestId !== id) return;
      tab.entries = result.entries ?? [];
      tab.total = result.total ?? tab.entries.length;
      tab.error = null;
      tab.onlyPatternShares = tab.forcePatternShares ?? false;
    } catch (e) {
      if (tab.path !== path || tab.requestId !== id) return;
      console.error('Failed to fetch listing:', e);
      tab.entries = [];
      tab.total = null;
      tab.error = { category: e?.category ?? null, status: e?.status ?? null, message: e?.message ?? String(e) };
    }
    await this._applySharedPermissions(tab);
    if (this._showHidden) await this._fetchDeletedEntries(tab);
    else tab.deleted = [];
    if (tab.entries.length === 0 && typeof this.getSharedWithMe === 'function' && !tab.error) {
      await this._searchSharedPaths(tab);
    }
    if (tab.path !== path || tab.requestId !== id) return;
    tab.loading = false;
    this._updateTab(tab);
    this._afterListing?.(tab);
  }

  _attachScroll(tab) {
    const listing = this._container(tab)?.querySelector('.zarn-fb__listing');
    if (!listing || listing._watched) return;
    listing._watched = true;
    listing.addEventListener('scroll', () => {
      if (listing.scrollTop + listing.clientHeight < listing.scrollHeight - 200) return;
      if (tab.total === null || tab.entries.length >= tab.total || tab.loading_more || tab.loading) return;
      this._fetchNextPage(tab);
    }, { passive: true });
  }

  async _fetchNextPage(tab) {
    const id = tab.requestId;
    const path = tab.path;
    tab.loading_more = true;
    this._refreshCount(tab);
    try {
      const result = await this.browse(path, tab.page_size || 100, tab.entries.length, this._sortField, this._sortOrder);
      if (tab.path !== path || tab.requestId !== id) return;
      const fresh = result.entries ?? [];
      tab.entries.push(...fresh);
      tab.total = result.total ?? tab.total;
      tab.loading_more = false;
      this._appendRows(tab, fresh);
    } catch (e) {
      console.error('Failed to fetch next page:', e);
    } finally {
      tab.loading_more = false;
      this._refreshCount(tab);
    }
  }

  // A further page adds rows; the rows already shown stay as they are.
  _appendRows(tab, fresh) {
    const listing = this._container(tab)?.querySelector('.zarn-fb__listing');
    const host = listing?.querySelector('.zarn-fb__table tbody, .zarn-fb__grid');
    if (!host) {
      this._updateTab(tab);
      return;
    }
    const clip = readClipboard();
    const cut = clip.mode === 'cut' ? new Set(clip.paths.map(lastSegment)) : new Set();
    const shown = fresh.filter((e) => this._showHidden || !e.name.startsWith('.'));
    const make = (e) => (tab.view_mode === 'grid' ? this._gridCard(tab, e, cut) : this._listRow(tab, e, cut));
    const firstNonDir = [...host.children].find((r) => r.dataset.type !== String(ENTRY_TYPE_DIR) || r.classList.contains('zarn-fb__row--deleted'));
    const dirs = document.createDocumentFragment();
    const rest = document.createDocumentFragment();
    for (const e of shown) (e.entry_type === ENTRY_TYPE_DIR ? dirs : rest).append(make(e));
    host.insertBefore(dirs, firstNonDir ?? null);
    const firstDeleted = host.querySelector('.zarn-fb__row--deleted, .zarn-fb__card--deleted');
    host.insertBefore(rest, firstDeleted);
    this._fillThumbnails(tab);
  }

  _refreshCount(tab) {
    const count = this._container(tab)?.querySelector('.zarn-fb__count');
    if (count) count.textContent = this._countText(tab);
  }

  async _sortBy(field) {
    if (this._sorting) return;
    const tab = this._activeTab();
    if (!tab) return;
    this._sorting = true;
    const prev = [this._sortField, this._sortOrder];
    if (this._sortField === field) this._sortOrder = this._sortOrder === 'asc' ? 'desc' : 'asc';
    else {
      this._sortField = field;
      this._sortOrder = 'asc';
    }
    try {
      const result = await this.browse(tab.path, tab.page_size || 100, 0, this._sortField, this._sortOrder);
      tab.entries = result.entries ?? [];
      tab.total = result.total ?? tab.entries.length;
      tab.requestId += 1;
      this._updateTab(tab, false);
    } catch (e) {
      [this._sortField, this._sortOrder] = prev;
      console.error('Failed to fetch sorted listing:', e);
    } finally {
      this._sorting = false;
    }
  }

  async _loadSharedPaths() {
    if (this._sharedPathData) return this._sharedPathData;
    const reply = await this.getSharedWithMe();
    this._sharedPathData = (reply?.paths ?? []).map((p) => {
      const path = typeof p === 'string' ? p : p.path;
      return {
        path: path.endsWith('/') ? path : `${path}/`, path_pattern: p.path_pattern ?? null,
        permissions: p.permissions ?? '-r--l---', size: p.size, created_at: p.created_at, updated_at: p.updated_at,
        content_type: p.content_type,
      };
    });
    return this._sharedPathData;
  }

  async _applySharedPermissions(tab) {
    if (typeof this.getSharedWithMe !== 'function' || tab.entries.every((e) => e.effective_permissions)) return;
    if (this._isRoot()) return;
    let shares;
    try {
      shares = await this._loadSharedPaths();
    } catch {
      return;
    }
    const dir = tab.path;
    for (const e of tab.entries) {
      if (e.effective_permissions) continue;
      const own = e.entry_type === ENTRY_TYPE_DIR ? `${e.path.replace(/\/+$/, '')}/` : e.path;
      const s = shares.find((x) => dir.startsWith(x.path) || own.startsWith(x.path) || x.path === own);
      if (s) e.effective_permissions = s.permissions;
    }
  }

  async _searchSharedPaths(tab) {
    let shares;
    try {
      shares = await this._loadSharedPaths();
    } catch {
      return;
    }
    const dirs = new Map();
    const files = new Map();
    for (const s of shares) {
      if (!s.path.startsWith(tab.path)) continue;
      const rest = s.path.slice(tab.path.length);
      if (!rest && s.path_pattern) {
        if (!files.has(s.path_pattern)) {
          files.set(s.path_pattern, { name: s.path_pattern, path: joinPath(tab.path, s.path_pattern),
            entry_type: ENTRY_TYPE_FILE, size: s.size ?? 0, content_type: s.content_type ?? 'application/octet-stream',
            created_at: s.created_at, updated_at: s.updated_at, effective_permissions: s.permissions,
            _from_share_pattern: true });
        }
      } else if (rest) {
        const seg = rest.split('/')[0];
        if (!dirs.has(seg)) {
          dirs.set(seg, { name: seg, path: joinPath(tab.path, seg), entry_type: ENTRY_TYPE_DIR, size: 0,
            effective_permissions: '-r--l---' });
        }
      }
    }
    const d = [...dirs.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    const f = [...files.values()].sort((a, b) => a.name.localeCompare(b.name));
    tab.entries = [...d, ...f];
    if (tab.entries.length > 0) tab.total = tab.entries.length;
    tab.onlyPatternShares = f.length > 0 && d.length === 0;
    tab.sharedChecked = true;
  }

  // ----- selection
  _rowClick(tab, entry, e) {
    if (e.target.closest('button, zarn-confirm-button, input, a')) return;
    const visible = this._visible(tab);
    if (e.shiftKey) {
      const anchorIndex = Math.max(0, visible.findIndex((v) => v.path === tab.lastSelectedAnchor));
      const index = visible.findIndex((v) => v.path === entry.path);
      const [a, b] = anchorIndex <= index ? [anchorIndex, index] : [index, anchorIndex];
      for (const v of visible.slice(a, b + 1)) tab.selectedEntries.add(v.path);
    } else if (e.ctrlKey || e.metaKey) {
      if (tab.selectedEntries.has(entry.path)) tab.selectedEntries.delete(entry.path);
      else tab.selectedEntries.add(entry.path);
      tab.lastSelectedAnchor = entry.path;
    } else {
      tab.selectedEntries = new Set([entry.path]);
      tab.lastSelectedAnchor = entry.path;
      tab.preview_entry = entry;
      if (entry.entry_type === ENTRY_TYPE_DIR) this._showDirectoryPreview(tab);
      else this._loadPreview();
    }
    this._markSelection(tab);
  }

  _markSelection(tab) {
    const container = this._container(tab);
    for (const row of container?.querySelectorAll('.zarn-fb__row, .zarn-fb__card') ?? []) {
      row.classList.toggle('selected', tab.selectedEntries.has(row.dataset.path));
    }
    this._updateSelectionBar(tab);
  }

  _selectedRows(tab) {
    const byName = new Map(this._visible(tab).map((e) => [e.name, e]));
    return [...tab.selectedEntries].map((p) => byName.get(lastSegment(p))).filter(Boolean);
  }

  _updateSelectionBar(tab) {
    const bar = this._container(tab)?.querySelector('.zarn-fb__selection-bar');
    if (!bar) return;
    const count = tab.selectedEntries.size;
    bar.hidden = count === 0;
    bar.replaceChildren();
    if (count === 0) return;
    const rows = this._selectedRows(tab);
    const all = (flag) => rows.length > 0 && rows.every((r) => this._hasPermission(flag, r));
    bar.append(E.span.class('zarn-fb__selection-count')(`${count} selected`).build(document));
    if (!rows.every((r) => r._deleted) && all('d')) {
      const del = E['zarn-confirm-button'].class('confirm-button-danger').label('Delete Selected')
        .confirmedText('Deleted!').duration('1000').onConfirm(() => this._deleteSelected())().build(document);
      bar.append(del);
    }
    if (rows.some((r) => r._deleted) && all('u')) {
      bar.append(E.button.type('button').class('secondary small').onClick(() => this._restoreSelected())('Undelete Selected').build(document));
    }
    appendHook(bar, this.selectionActions(tab));
    const cutBtn = bar.querySelector('[data-action="cut"]');
    if (cutBtn) cutBtn.hidden = !(all('u') && all('d'));
    bar.append(E.button.type('button').class('secondary small').onClick(() => this._clearSelection(tab))('Clear Selection').build(document));
    appendHook(bar, this.selectionActionsRight(tab));
    this._bindSelectionBarExtra(bar, tab);
  }

  _clearSelection(tab) {
    tab.selectedEntries.clear();
    tab.lastSelectedAnchor = null;
    this._closePreview(tab);
    this._markSelection(tab);
  }

  // ----- keyboard and context menus
  _handleKey(e) {
    const tab = this._activeTab();
    if (!tab || !this.isConnected || this.closest('[hidden]')) return;
    if (e.target.closest?.('input, textarea, select, [contenteditable="true"], zarn-modal')) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (mod && key === 'a') {
      e.preventDefault();
      tab.selectedEntries = new Set(tab.entries.map((x) => x.path));
      tab.lastSelectedAnchor = tab.entries.at(-1)?.path ?? null;
      this._markSelection(tab);
    } else if (e.key === 'Escape') {
      this._clearSelection(tab);
    } else if (mod && key === 'x' && tab.selectedEntries.size > 0) {
      this._setClipboard('cut', [...tab.selectedEntries]);
    } else if (mod && key === 'c' && !e.shiftKey && tab.selectedEntries.size > 0) {
      this._setClipboard('copy', [...tab.selectedEntries]);
    } else if (mod && key === 'v') {
      e.preventDefault();
      if (e.shiftKey) this._pasteAsLinks();
      else this._paste();
    } else if (e.key === 'Delete' && tab.selectedEntries.size > 0) {
      this._deleteSelected();
    }
  }

  _closeMenu() {
    this._menu?.remove();
    this._menu = null;
  }

  _openMenu(e, items) {
    this._closeMenu();
    const modKey = navigator.platform.includes('Mac') ? 'Cmd' : 'Ctrl';
    const menu = E.div.class('zarn-fb__context-menu').role('menu')(items.map((item) => (item === '-'
      ? E.div.class('zarn-fb__menu-sep')()
      : E.div.class('zarn-fb__menu-item').role('menuitem').onClick(() => {
        this._closeMenu();
        item.run();
      })(E.span(item.label), item.hint ? E.span.class('zarn-fb__menu-hint')(item.hint.replace('Mod', modKey)) : null)))).build(document);
    document.body.append(menu);
    const r = menu.getBoundingClientRect();
    let x = e.clientX;
    let y = e.clientY;
    if (x + r.width > window.innerWidth) x -= r.width;
    if (y + r.height > window.innerHeight) y -= r.height;
    Object.assign(menu.style, { left: `${Math.max(0, x)}px`, top: `${Math.max(0, y)}px` });
    this._menu = menu;
  }

  _rowContextMenu(tab, entry, e) {
    const targets = () => (tab.selectedEntries.size > 0 ? [...tab.selectedEntries] : [entry.path]);
    const items = [{ label: 'Preview', run: () => this._rowClick(tab, entry, { target: document.body }) }];
    if (this._hasPermission('y')) {
      items.push({ label: 'Share', run: () => this._showShareModal([entry.entry_type === ENTRY_TYPE_DIR ? `${entry.path.replace(/\/+$/, '')}/` : entry.path]) });
    }
    if (this._hasPermission('u')) items.push({ label: 'Cut', hint: 'Mod+X', run: () => this._setClipboard('cut', targets()) });
    items.push({ label: 'Copy', hint: 'Mod+C', run: () => this._setClipboard('copy', targets()) });
    if (readClipboard().paths.length > 0) items.push({ label: 'Paste', hint: 'Mod+V', run: () => this._paste() });
    if (this._hasPermission('d')) {
      items.push('-', { label: 'Delete', hint: 'Del', run: async () => {
        try {
          await this.deletePath(entry.path);
          this._fetchListing();
        } catch (err) {
          toast(`Delete failed: ${err.message}`, 'error');
        }
      } });
    }
    this._openMenu(e, items);
  }

  _emptyContextMenu(e) {
    if (e.target.closest('.zarn-fb__row, .zarn-fb__card, input, textarea, select, .zarn-fb__preview button')) return;
    if (!e.target.closest('.zarn-fb__tab')) return;
    if (readClipboard().paths.length === 0) return;
    e.preventDefault();
    this._openMenu(e, [{ label: 'Paste', hint: 'Mod+V', run: () => this._paste() }]);
  }

  // ----- clipboard
  _setClipboard(mode, paths) {
    try {
      sessionStorage.setItem(CLIPBOARD_KEY, JSON.stringify({ mode, paths }));
    } catch {
      // storage unavailable
    }
    const tab = this._activeTab();
    if (tab) this._updateTab(tab);
    toast(mode === 'cut' ? 'Files cut!' : 'Files copied!', 'success');
  }

  async _paste() {
    const tab = this._activeTab();
    const clip = readClipboard();
    if (!tab || clip.paths.length === 0) return;
    try {
      if (clip.mode === 'copy') await this._pasteAsCopy(clip.paths, tab.path);
      else await this._pasteAsMove(clip.paths, tab.path);
      sessionStorage.removeItem(CLIPBOARD_KEY);
      await this._fetchListing();
      toast('Files pasted!', 'success');
    } catch (e) {
      toast(`Paste failed: ${e.message}`, 'error');
    }
  }

  async _pasteAsLinks() {
    const tab = this._activeTab();
    const clip = readClipboard();
    if (!tab || clip.paths.length === 0) return;
    let failed = 0;
    for (const p of clip.paths) {
      try {
        await this._createSymlink(joinPath(tab.path, lastSegment(p)), p);
      } catch {
        failed += 1;
      }
    }
    sessionStorage.removeItem(CLIPBOARD_KEY);
    await this._fetchListing();
    if (failed > 0) toast(`${failed} symlink(s) failed`, 'error');
    else toast('Symlinks created!', 'success');
  }

  // ----- deleting and restoring
  async _deleteSelected() {
    const tab = this._activeTab();
    if (!tab) return;
    for (const p of [...tab.selectedEntries]) {
      try {
        await this.deletePath(p);
      } catch (e) {
        toast(`Delete failed for ${lastSegment(p)}: ${e.message}`, 'error');
      }
    }
    tab.selectedEntries.clear();
    this._closePreview(tab);
    await this._fetchListing();
  }

  async _fetchDeletedEntries(tab) {
    let items = [];
    try {
      items = (await this._fetchDeleted(tab.path)) ?? [];
    } catch {
      items = [];
    }
    const live = new Set(tab.entries.map((e) => e.name));
    tab.deleted = items.filter((i) => !live.has(i.name)).map((i) => ({
      name: i.name, path: i.path, entry_type: ENTRY_TYPE_FILE, size: 0, content_type: null, created_at: null,
      updated_at: i.deleted_at, _deleted_at: i.deleted_at, _deleted: true,
    }));
  }

  async _restoreSelected() {
    const tab = this._activeTab();
    if (!tab) return;
    const deleted = new Map(tab.deleted.map((d) => [d.name, d]));
    let ok = 0;
    let failed = 0;
    for (const p of tab.selectedEntries) {
      const row = deleted.get(lastSegment(p));
      if (!row) continue;
      try {
        await this._restoreFile(row.path);
        ok += 1;
      } catch {
        failed += 1;
      }
    }
    if (failed > 0) toast(`Restored ${ok} files, ${failed} failed`, 'warning');
    else toast(`Restored ${ok} file${ok === 1 ? '' : 's'}`, 'success');
    tab.selectedEntries.clear();
    this._closePreview(tab);
    await this._fetchListing();
  }

  async _restoreDeletedFile(tab, entry) {
    try {
      await this._restoreFile(entry.path);
      toast(`Restored: ${entry.name}`, 'success');
      await this._fetchListing();
      const live = tab.entries.find((e) => e.name === entry.name);
      if (live) {
        tab.selectedEntries = new Set([live.path]);
        tab.preview_entry = live;
        await this._loadPreview();
        this._markSelection(tab);
      }
    } catch (e) {
      toast(`Restore failed: ${e.message}`, 'error');
    }
  }

  _confirm(title, message, html = false, confirmLabel = 'Delete', style = 'danger') {
    return showConfirm(title, message, { html, confirmText: confirmLabel, danger: style === 'danger' });
  }

  // ----- preview panel
  _previewPanel(tab) {
    const panel = E.div.class('zarn-fb__preview')(
      E.div.class('zarn-fb__resize')(),
      E.div.class('zarn-fb__preview-header')(
        E.input.class('zarn-fb__preview-title').type('text')(),
        E.div.class('zarn-fb__preview-actions')(),
      ),
      E.div.class('zarn-fb__preview-body')(
        E.div.class('zarn-fb__preview-main')(
          E.div.class('zarn-fb__preview-content')(),
          E.div.class('zarn-fb__preview-meta')(),
          E.div.class('zarn-fb__preview-warning')(),
        ),
        E.div.class('zarn-fb__versions')(
          E.div.class('zarn-fb__versions-title')('Version History'),
          E['zarn-info-box'].compact(true).class('zarn-fb__versions-info')('Any version can be safely restored.'),
          E.div.class('zarn-fb__versions-list')(),
        ),
      ),
    ).build(document);
    panel.hidden = true;
    if (tab.preview_height) panel.style.height = `${tab.preview_height}px`;
    bindResizeHandle(panel.querySelector('.zarn-fb__resize'), panel, {
      onResize: (h) => { tab.preview_height = Math.round(h); },
      onEnd: () => this._saveState(),
    });
    const title = panel.querySelector('.zarn-fb__preview-title');
    title.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') title.blur();
      if (e.key === 'Escape') {
        title.value = tab.preview_entry?.name ?? '';
        title.blur();
      }
    });
    title.addEventListener('blur', () => {
      const name = title.value.trim();
      if (!title.readOnly && tab.preview_entry && name && name !== tab.preview_entry.name) this._renamePreviewFile(name);
    });
    return panel;
  }

  _panel(tab = this._activeTab()) {
    return tab ? this._container(tab)?.querySelector('.zarn-fb__preview') : null;
  }

  _closePreview(tab = this._activeTab()) {
    if (!tab) return;
    tab.preview_entry = null;
    const panel = this._panel(tab);
    if (panel) panel.hidden = true;
  }

  _hydratePreview() {
    const tab = this._activeTab();
    if (!tab?.preview_entry) return;
    if (tab.preview_entry.entry_type === ENTRY_TYPE_DIR) this._showDirectoryPreview(tab);
    else this._loadPreview();
  }

  _setTitle(panel, entry, editable) {
    const title = panel.querySelector('.zarn-fb__preview-title');
    title.value = entry.name;
    title.readOnly = !editable;
    title.tabIndex = editable ? 0 : -1;
    title.classList.toggle('zarn-fb__preview-title--readonly', !editable);
  }

  _setActions(panel, tab, nodes) {
    const actions = panel.querySelector('.zarn-fb__preview-actions');
    actions.replaceChildren();
    appendHook(actions, nodes);
    actions.append(E.button.type('button').class('secondary small zarn-fb__preview-close').title('Close')
      .onClick(() => this._handlePreviewAction('close-preview'))('\u2715').build(document));
  }

  _deleteButton() {
    return E['zarn-confirm-button'].class('confirm-button-danger').label('Delete').confirmedText('Deleted!')
      .duration('1000').onConfirm(() => this._handlePreviewAction('delete'))().build(document);
  }

  async _loadPreview() {
    const tab = this._activeTab();
    const entry = tab?.preview_entry;
    if (!entry) return;
    if (entry._deleted) {
      await this._showDeletedPreview(tab, entry);
      return;
    }
    const type = resolvePreviewContentType(entry.name, entry.content_type);
    const tag = await loadPreviewComponent(type);
    if (tab.preview_entry !== entry) return;
    tab.preview_component = tag;
    tab._previewType = type;
    await this._showPreview(tab);
  }

  async _mountPreview(panel, tag, attrs) {
    const content = panel.querySelector('.zarn-fb__preview-content');
    let el = content.firstElementChild;
    if (!el || el.localName !== tag) {
      el = document.createElement(tag);
      content.replaceChildren(el);
    }
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    el.load?.();
  }

  async _showPreview(tab) {
    const entry = tab.preview_entry;
    const panel = this._panel(tab);
    if (!panel || !entry) return;
    this._setTitle(panel, entry, this._hasPermission('u', entry));
    this._setActions(panel, tab, [this._hasPermission('d', entry) ? this._deleteButton() : null, this.previewActions(entry)]);
    const type = tab._previewType ?? resolvePreviewContentType(entry.name, entry.content_type);
    const src = await this.getPreviewSrc(joinPath(tab.path, entry.name), type);
    if (tab.preview_entry !== entry) return;
    await this._mountPreview(panel, tab.preview_component ?? 'zarn-preview-default',
      { 'content-type': type, src, filename: entry.name, size: String(entry.size ?? 0) });
    panel.querySelector('.zarn-fb__preview-meta').textContent =
      [formatSize(entry.size ?? 0), type || 'Unknown type', formatDate(entry.created_at)].join(DOT);
    const warning = panel.querySelector('.zarn-fb__preview-warning');
    warning.replaceChildren();
    warning.hidden = !isSystemPath(entry.path);
    if (!warning.hidden) {
      warning.append(E.span.class('zarn-fb__warning-glyph')('\u26a0').build(document), ' ',
        'This is a system configuration file. Modifying or deleting it may affect database behavior and could cause instability.');
    }
    panel.hidden = false;
    this._loadVersionHistory(panel, tab, entry);
  }

  _showDirectoryPreview(tab) {
    const entry = tab.preview_entry;
    const panel = this._panel(tab);
    if (!panel || !entry) return;
    this._setTitle(panel, entry, this._hasPermission('u', entry));
    this._setActions(panel, tab, [this._hasPermission('d', entry) ? this._deleteButton() : null, this.directoryPreviewActions(entry)]);
    panel.querySelector('.zarn-fb__preview-content').replaceChildren(E.div.class('zarn-fb__folder-big')('\u{1F4C1}').build(document));
    panel.querySelector('.zarn-fb__preview-meta').textContent = `Directory${DOT}${formatDate(entry.created_at)}`;
    panel.querySelector('.zarn-fb__preview-warning').hidden = true;
    panel.hidden = false;
    this._loadVersionHistory(panel, tab, entry);
  }

  async _showDeletedPreview(tab, entry) {
    const panel = this._panel(tab);
    if (!panel) return;
    this._setTitle(panel, entry, false);
    let versions = [];
    try {
      versions = (await this._fetchVersionHistory(entry.path)) ?? [];
    } catch {
      versions = [];
    }
    if (tab.preview_entry !== entry) return;
    const version = versions.find((v) => v.change_type !== 'deleted');
    const sidebar = panel.querySelector('.zarn-fb__versions');
    panel.querySelector('.zarn-fb__preview-warning').hidden = true;
    if (version) {
      this._setActions(panel, tab, null);
      const type = resolvePreviewContentType(entry.name, version.content_type);
      const tag = await loadPreviewComponent(type);
      const vid = version.id ?? version.snapshot;
      const src = await this.getPreviewSrc(`${entry.path}?version=${encodeURIComponent(vid)}`, type);
      await this._mountPreview(panel, tag, { 'content-type': type, src, filename: entry.name, size: String(version.size ?? 0) });
      panel.querySelector('.zarn-fb__preview-meta').textContent =
        ['Deleted', formatDate(entry._deleted_at), `Showing snapshot: ${version.snapshot ?? vid}`].join(DOT);
      sidebar.hidden = false;
      this._loadVersionHistory(panel, tab, entry);
    } else {
      const undelete = this._hasPermission('u', entry)
        ? E.button.type('button').class('primary small').onClick(() => this._restoreDeletedFile(tab, entry))('Undelete').build(document)
        : null;
      this._setActions(panel, tab, undelete);
      panel.querySelector('.zarn-fb__preview-content').replaceChildren(E.div.class('zarn-fb__deleted-card')(
        E.div.class('zarn-fb__folder-big')('\u{1F5D1}'),
        E.div(E.strong('File Deleted')),
        E.div(`Deleted on ${formatDate(entry._deleted_at)}`),
        E.div.class('text-muted')('No snapshots available. Click ', E.strong('Undelete'), ' to recover from the database history.'),
      ).build(document));
      panel.querySelector('.zarn-fb__preview-meta').textContent = `Deleted${DOT}${formatDate(entry._deleted_at)}`;
      sidebar.hidden = true;
    }
    panel.hidden = false;
  }

  async _handlePreviewAction(action) {
    const tab = this._activeTab();
    if (!tab) return;
    if (action === 'close-preview') {
      this._closePreview(tab);
      return;
    }
    if (action === 'delete') {
      if (tab.selectedEntries.size > 1) {
        const n = tab.selectedEntries.size;
        if (await this._confirm('Delete Files', `Delete ${n} items? Files can be recovered from a snapshot if needed.`)) {
          await this._deleteSelected();
        }
        return;
      }
      const entry = tab.preview_entry;
      if (!entry) return;
      try {
        await this.deletePath(joinPath(tab.path, entry.name));
        this._closePreview(tab);
        await this._fetchListing();
      } catch (e) {
        toast(`Delete failed: ${e.message}`, 'error');
      }
    }
  }

  async _renamePreviewFile(name) {
    const tab = this._activeTab();
    const entry = tab?.preview_entry;
    if (!entry) return;
    try {
      await this.renamePath(joinPath(tab.path, entry.name), joinPath(tab.path, name));
      entry.name = name;
      entry.path = joinPath(tab.path, name);
      tab.selectedEntries = new Set([entry.path]);
      await this._fetchListing();
    } catch (e) {
      toast(`Rename failed: ${e.message}`, 'error');
      const panel = this._panel(tab);
      if (panel) panel.querySelector('.zarn-fb__preview-title').value = entry.name;
    }
  }

  async _loadVersionHistory(panel, tab, entry) {
    const sidebar = panel.querySelector('.zarn-fb__versions');
    const list = panel.querySelector('.zarn-fb__versions-list');
    const info = panel.querySelector('.zarn-fb__versions-info');
    sidebar.hidden = false;
    info.hidden = true;
    list.textContent = 'Loading...';
    const isDir = entry.entry_type === ENTRY_TYPE_DIR;
    let versions = [];
    try {
      versions = (isDir ? await this._fetchSnapshotList() : await this._fetchVersionHistory(entry.path)) ?? [];
    } catch {
      versions = [];
    }
    if (tab.preview_entry !== entry) return;
    try {
      if (versions.length === 0) {
        list.textContent = 'No snapshots';
        return;
      }
      info.hidden = false;
      list.replaceChildren();
      versions.forEach((v, i) => {
        const card = document.createElement('zarn-snapshot-card');
        const id = v.id ?? v.snapshot;
        card.setAttribute('name', v.snapshot ?? '');
        card.setAttribute('snapshot-id', id ?? '');
        card.setAttribute('date', formatDate(v.timestamp));
        card.setAttribute('truncate-id', '');
        if (v.content_hash) card.setAttribute('content-hash', v.content_hash);
        if (v.size !== undefined && v.size !== null) card.setAttribute('size', formatSize(v.size));
        if (v.change_type) card.setAttribute('change-type', v.change_type);
        const current = i === 0 && !entry._deleted;
        if (current) card.setAttribute('current', '');
        if (this._hasPermission('u', entry) && v.change_type !== 'deleted' && !(current && !isDir)) {
          card.setAttribute('restorable', '');
        }
        card.addEventListener('click', (e) => {
          if (e.target.closest('button, zarn-confirm-button, .snapshot-card__copy')) return;
          for (const c of list.querySelectorAll('zarn-snapshot-card')) c.toggleAttribute('current', c === card);
          if (i === 0 && !entry._deleted) this._loadPreview();
          else this._previewAtSnapshot(panel, tab, entry, id, v);
        });
        card.addEventListener('snapshot-restore', () => this._confirmRestoreVersion(tab, entry, id));
        list.append(card);
      });
    } catch {
      list.textContent = 'Unable to load';
    }
  }

  async _previewAtSnapshot(panel, tab, entry, snapshotId, version) {
    const type = resolvePreviewContentType(entry.name, version?.content_type ?? entry.content_type);
    const tag = await loadPreviewComponent(type);
    const src = await this.getPreviewSrc(`${entry.path}?version=${encodeURIComponent(snapshotId)}`, type);
    await this._mountPreview(panel, tag, { 'content-type': type, src, filename: entry.name,
      size: String(version?.size ?? entry.size ?? 0) });
    panel.querySelector('.zarn-fb__preview-meta').textContent = `Viewing snapshot: ${snapshotId}`;
  }

  async _confirmRestoreVersion(tab, entry, snapshotId) {
    const stamp = new Date().toISOString().replace('T', ' ').replace(/Z$/, '');
    try {
      await this._createSnapshot(`auto-pre-restore ${stamp}`);
    } catch {
      // the restore goes on without its safety snapshot
    }
    try {
      await this._restoreFromSnapshot(entry.path, snapshotId);
      toast('Version restored', 'success');
      this._suppressRefreshUntil = Date.now() + 2000;
      setTimeout(() => {
        this._suppressRefreshUntil = 0;
        this._fetchListing();
      }, 2000);
    } catch (e) {
      toast(`Restore failed: ${e.message}`, 'error');
    }
  }

  async _takeSnapshot(button) {
    const d = new Date();
    const p = (n, w = 2) => String(n).padStart(w, '0');
    const name = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
    const text = button.textContent;
    button.disabled = true;
    const show = (label, cls, ms) => {
      button.textContent = label;
      button.classList.add(cls);
      setTimeout(() => {
        button.textContent = text;
        button.classList.remove(cls);
        button.disabled = false;
      }, ms);
    };
    try {
      await this._createSnapshot(name);
      show('Saved!', 'saved', 1500);
    } catch (e) {
      const m = e?.message ?? '';
      if (/rate limit|No changes|Try again/.test(m)) show('No Changes', 'rate-limited', 1500);
      else {
        show('Failed', 'failed', 2000);
        toast(`Snapshot failed: ${m}`, 'error');
      }
    }
  }

  // ----- share dialog
  async _showShareModal(paths) {
    const modal = document.createElement('zarn-modal');
    modal.title = 'Share';
    modal.setAttribute('wide', '');
    modal.append(E.div.class('zarn-share__loading')('Loading...').build(document));
    modal.addEventListener('close', () => modal.remove());
    document.body.append(modal);
    const safe = (p, empty) => p.then((r) => r ?? empty).catch(() => empty);
    const [users, groups, shares] = await Promise.all([
      safe(this.getShareableUsers(), []), safe(this.getShareableGroups(), []), safe(this.getShares(paths[0]), { shares: [] }),
    ]);
    const links = await safe(this.getShareLinks(paths[0]), { links: [] });
    const me = this._userId();
    const offeredUsers = (users ?? []).filter((u) => (u.user_id ?? u.id) !== NIL_UUID && (u.user_id ?? u.id) !== me);
    const offeredGroups = (groups ?? []).filter((g) => !String(g.name ?? g.group ?? '').startsWith('user:'));
    const names = paths.map(lastSegment);
    const summary = `Sharing: ${paths.length <= 3 ? names.join(', ') : `${paths.length} files`}${paths.length > 1 ? ` (${paths.length} items)` : ''}`;
    const body = modal.body;
    body.replaceChildren();
    body.append(E.p.class('zarn-share__summary')(summary).build(document));

    const presets = (prefix, people, initial) => {
      const values = people
        ? [['View only', '.r..l...'], ['Can edit', 'crudl...'], ['Full access', 'crudlify'], ['Custom', null]]
        : [['View only', '-r--l---'], ['Can edit', 'crudl...'], ['Full access', 'crudlify'], ['Custom', null]];
      const editor = document.createElement('zarn-crudlify');
      editor.setAttribute('value', '--------');
      editor.hidden = true;
      const group = E.div.class('zarn-share__presets')(values.map(([label, value]) =>
        E.label.class('form-check-label')(E.input.type('radio').name(prefix).value(label).checked(label === initial)
          .onChange(() => { editor.hidden = label !== 'Custom'; })(), label))).build(document);
      return {
        node: E.div.class('form-group')(E.div.class('form-label')('Permission Level'), group, editor).build(document),
        value: () => {
          const chosen = group.querySelector('input:checked')?.value;
          return values.find(([l]) => l === chosen)?.[1] ?? editor.value;
        },
      };
    };

    const filterList = (placeholder, options) => {
      const select = E.select.multiple(true).class('zarn-share__list').size('5')(options.map(([v, t]) => E.option.value(v)(t))).build(document);
      const filter = E.input.type('text').class('form-input').placeholder(placeholder).onInput((e) => {
        const q = e.target.value.toLowerCase();
        for (const o of select.options) o.hidden = !o.textContent.toLowerCase().includes(q);
      })().build(document);
      return { filter, select, chosen: () => [...select.selectedOptions].map((o) => o.value) };
    };
    const userList = filterList('Search users...', offeredUsers.map((u) => [u.user_id ?? u.id, u.username ?? u.user_id ?? u.id]));
    const groupList = filterList('Search groups...', offeredGroups.map((g) => [g.name ?? g.group, g.name ?? g.group]));
    const peoplePerm = presets('share-people-perm', true, 'View only');
    const people = E.div.class('zarn-share__people')(
      E.div.class('form-group')(E.div.class('form-label')('Users'), userList.filter, userList.select,
        E.div.class('form-hint')('Hold Ctrl/Cmd to select multiple')),
      E.div.class('form-group')(E.div.class('form-label')('Groups'), groupList.filter, groupList.select),
      peoplePerm.node,
      E.div.class('form-actions')(
        E.button.type('button').class('secondary').onClick(() => modal.remove())('Cancel'),
        E.button.type('button').class('primary zarn-share__share-btn').onClick(async () => {
          const u = userList.chosen();
          const g = groupList.chosen();
          if (u.length === 0 && g.length === 0) {
            toast('Select at least one user or group', 'error');
            return;
          }
          try {
            await this.share(paths, u, g, peoplePerm.value());
            toast('Shared successfully', 'success');
            modal.remove();
          } catch (e) {
            toast(`Share failed: ${e.message}`, 'error');
          }
        })('Share'),
      ),
    ).build(document);

    const linkPerm = presets('share-link-perm', false, 'Can edit');
    const expiry = E.select.class('form-input zarn-share__expiry')([['Never', ''], ['1 day', '1'], ['7 days', '7'],
      ['30 days', '30'], ['90 days', '90'], ['1 year', '365']].map(([l, v]) => E.option.value(v)(l))).build(document);
    const result = E.div.class('zarn-share__result')().build(document);
    const linkRows = E.div.class('zarn-share__links')().build(document);
    const drawLinks = (list) => {
      linkRows.replaceChildren();
      if (list.length === 0) {
        linkRows.append(E.div.class('text-muted')('No active links').build(document));
        return;
      }
      for (const l of list) {
        const row = E.div.class('zarn-share__row')(
          E.span(l.label || 'Share link'),
          E.span.class('text-muted')(l.expires_at ? new Date(l.expires_at).toLocaleDateString() : 'Never expires'),
        ).build(document);
        row.append(E['zarn-confirm-button'].class('confirm-button-danger').label('Revoke').duration('1000').onConfirm(async () => {
          try {
            await this.revokeShareLink(l.key_id);
            row.remove();
            toast('Link revoked', 'success');
          } catch (e) {
            toast(`Revoke failed: ${e.message}`, 'error');
          }
        })().build(document));
        linkRows.append(row);
      }
    };
    drawLinks(links?.links ?? []);
    const link = E.div.class('zarn-share__link')(
      linkPerm.node,
      E.div.class('form-group')(E.div.class('form-label')('Expiration'), expiry),
      E.button.type('button').class('primary zarn-share__create-link').onClick(async () => {
        try {
          const days = expiry.value === '' ? null : Number(expiry.value);
          const reply = await this.createShareLink(paths, linkPerm.value(), days);
          const field = E.input.class('form-input mono zarn-share__url').readonly(true).value(reply?.url ?? '')().build(document);
          field.addEventListener('focus', () => field.select());
          const copy = E.button.type('button').class('secondary small').onClick(async (e) => {
            const b = e.currentTarget;
            try {
              await navigator.clipboard.writeText(field.value);
              flashButton(b, true, 'Copied!', 2000);
            } catch {
              flashButton(b, false, 'Error', 2000);
            }
          })('Copy').build(document);
          result.replaceChildren(E.div.class('form-label')('Share URL').build(document), E.div.class('zarn-fb__id-row')(field, copy).build(document));
          toast('Share link created', 'success');
        } catch (e) {
          toast(`Failed: ${e.message}`, 'error');
        }
      })('Create Link'),
      result,
      E.div.class('card-heading section-gap')('Active links'),
      linkRows,
    ).build(document);

    const tabs = document.createElement('zarn-tab-view');
    tabs.setAttribute('active', 'people');
    const peopleTab = E['zarn-tab'].name('people').label('People')(people).build(document);
    const linkTab = E['zarn-tab'].name('link').label('Link')(link).build(document);
    tabs.append(peopleTab, linkTab);
    body.append(tabs);

    const current = shares?.shares ?? [];
    if (current.length > 0) {
      const box = E.div.class('zarn-share__current')(E.div.class('card-heading section-gap')('Current Shares')).build(document);
      for (const s of current) {
        const row = E.div.class('zarn-share__row')(
          E.span(s.username ?? s.display_name ?? s.group ?? 'Unknown'),
          E.span.class('mono')(s.allow ?? s.permissions ?? ''),
        ).build(document);
        row.append(E['zarn-confirm-button'].class('confirm-button-danger').label('Revoke').duration('1000').onConfirm(async () => {
          try {
            await this.unshare(paths[0], s.group, s.path_pattern ?? s.path);
            row.remove();
            toast('Share revoked', 'success');
          } catch (e) {
            toast(`Revoke failed: ${e.message}`, 'error');
          }
        })().build(document));
        box.append(row);
      }
      body.append(box);
    }
  }

  // ----- uploads
  _bindDrop(tab, container) {
    let depth = 0;
    const listing = () => container.querySelector('.zarn-fb__listing');
    container.addEventListener('dragenter', (e) => {
      if (!e.dataTransfer?.types?.includes('Files')) return;
      e.preventDefault();
      depth += 1;
      listing()?.classList.add('drop-active');
    });
    container.addEventListener('dragover', (e) => {
      if (e.dataTransfer?.types?.includes('Files')) e.preventDefault();
    });
    container.addEventListener('dragleave', () => {
      depth = Math.max(0, depth - 1);
      if (depth === 0) listing()?.classList.remove('drop-active');
    });
    container.addEventListener('drop', async (e) => {
      if (!e.dataTransfer?.files?.length) return;
      e.preventDefault();
      depth = 0;
      listing()?.classList.remove('drop-active');
      const items = [...(e.dataTransfer.items ?? [])].map((i) => i.webkitGetAsEntry?.()).filter(Boolean);
      if (items.length > 0) {
        const files = [];
        let folder = false;
        const walk = async (entry, prefix) => {
          if (entry.isFile) {
            const file = await new Promise((res, rej) => entry.file(res, rej)).catch(() => null);
            if (file) files.push({ file, rel: prefix + file.name });
          } else if (entry.isDirectory) {
            folder = true;
            const reader = entry.createReader();
            for (;;) {
              const batch = await new Promise((res, rej) => reader.readEntries(res, rej)).catch(() => []);
              if (batch.length === 0) break;
              for (const child of batch) await walk(child, `${prefix}${entry.name}/`);
            }
          }
        };
        for (const item of items) await walk(item, '');
        await this._uploadFiles(tab, files, folder);
      } else {
        await this._uploadFiles(tab, [...e.dataTransfer.files].map((f) => ({ file: f, rel: f.name })), false);
      }
    });
  }

  async _uploadFiles(tab, files, cancellable) {
    if (files.length === 0) return;
    const total = files.reduce((n, f) => n + f.file.size, 0);
    const started = performance.now();
    let sentBefore = 0;
    let done = 0;
    let failed = 0;
    let cancelled = false;
    const panel = E.div.class('zarn-fb__upload')(
      E.div.class('zarn-fb__upload-title')(),
      E.div.class('zarn-fb__upload-speed text-muted')(),
      E.div.class('zarn-fb__upload-file mono')(),
      E.div.class('zarn-fb__upload-bar')(E.div.class('zarn-fb__upload-fill')()),
      E.div.class('zarn-fb__upload-count')(),
    ).build(document);
    if (cancellable) {
      panel.append(E['zarn-confirm-button'].class('confirm-button-danger').label('Cancel').duration('1000')
        .onConfirm(() => { cancelled = true; })().build(document));
    }
    const host = this._container(tab) ?? this;
    host.append(panel);
    const q = (s) => panel.querySelector(s);
    const speedText = (bps) => (bps >= 1048576 ? `${(bps / 1048576).toFixed(1)} MB/s`
      : bps >= 1024 ? `${Math.floor(bps / 1024)} KB/s` : `${Math.floor(bps)} B/s`);
    const timeText = (s) => (s < 60 ? `${Math.round(s)}s` : s < 3600 ? `${Math.floor(s / 60)}m ${Math.round(s % 60)}s`
      : `${Math.floor(s / 3600)}h ${Math.round((s % 3600) / 60)}m`);
    const paint = (index, sentNow) => {
      const sent = sentBefore + sentNow;
      const elapsed = (performance.now() - started) / 1000;
      const bps = elapsed > 0 ? sent / elapsed : 0;
      q('.zarn-fb__upload-title').textContent = `Uploading ${index + 1} of ${files.length}`;
      q('.zarn-fb__upload-speed').textContent = speedText(bps) + (bps > 0 ? `${DOT}${timeText((total - sent) / bps)} remaining` : '');
      q('.zarn-fb__upload-fill').style.width = `${total > 0 ? (sent / total) * 100 : 100}%`;
      q('.zarn-fb__upload-count').textContent = `${done} of ${files.length} files complete${failed > 0 ? `${DOT}${failed} failed` : ''}`;
    };
    for (let i = 0; i < files.length; i++) {
      if (cancelled) break;
      const { file, rel } = files[i];
      const path = joinPath(tab.path, rel);
      q('.zarn-fb__upload-file').textContent = rel;
      paint(i, 0);
      try {
        await this.uploadWithProgress(path, file, (n) => paint(i, n));
      } catch (e) {
        failed += 1;
        toast(`Upload failed for ${path}: ${e.message}`, 'error');
      }
      done += 1;
      sentBefore += file.size;
    }
    const skipped = files.length - done;
    q('.zarn-fb__upload-title').textContent = cancelled ? 'Upload cancelled' : 'Upload complete';
    q('.zarn-fb__upload-speed').textContent = '';
    q('.zarn-fb__upload-fill').style.width = cancelled ? `${(done / files.length) * 100}%` : '100%';
    q('.zarn-fb__upload-count').textContent = `${done} files uploaded${failed > 0 ? `${DOT}${failed} failed` : ''}${cancelled ? `${DOT}${skipped} skipped` : ''}`;
    panel.querySelector('zarn-confirm-button')?.remove();
    setTimeout(() => panel.remove(), 2000);
    await this._fetchListing();
  }

  // ----- dialogs
  _dialog(title, fields, saveLabel, onSave) {
    const modal = document.createElement('zarn-modal');
    modal.title = title;
    const inputs = fields.map((f) => {
      const input = f.options
        ? E.select.class('form-input').dataField(f.name)(f.options.map((o) => E.option.value(o)(o))).build(document)
        : E.input.class('form-input').type('text').dataField(f.name).placeholder(f.placeholder ?? null).value(f.value ?? null)().build(document);
      return E.div.class('form-group')(E.label.class('form-label')(f.label), input).build(document);
    });
    const values = () => Object.fromEntries([...modal.querySelectorAll('[data-field]')].map((i) => [i.dataset.field, i.value]));
    const save = async () => {
      if (await onSave(values())) modal.remove();
    };
    modal.append(...inputs, E.div.slot('footer')(
      E.button.type('button').class('secondary').onClick(() => modal.remove())('Cancel'),
      E.button.type('button').class('primary zarn-fb__dialog-save').onClick(save)(saveLabel),
    ).build(document));
    modal.addEventListener('close', () => modal.remove());
    document.body.append(modal);
    const first = modal.querySelector('[data-field]');
    first?.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') save();
    });
    setTimeout(() => first?.focus(), 100);
    return modal;
  }

  _showNewFolder(tab) {
    this._dialog('New Folder', [{ name: 'name', label: 'Folder Name', placeholder: 'my-folder' }], 'Create', async ({ name }) => {
      if (!name.trim()) return false;
      try {
        await this.createDirectory(joinPath(tab.path, name.trim()));
        await this._fetchListing();
        return true;
      } catch (e) {
        toast(`Failed to create folder: ${e.message}`, 'error');
        return false;
      }
    });
  }

  async _readJson(path, fallback) {
    try {
      const text = await this.readFile(path);
      const doc = text ? JSON.parse(text) : null;
      return doc && typeof doc === 'object' ? doc : fallback;
    } catch {
      return fallback;
    }
  }

  async _writeJson(path, doc) {
    await this.upload(path, new TextEncoder().encode(JSON.stringify(doc, null, 2)), 'application/json');
  }

  _showAddIndex(tab) {
    this._dialog('Add Index', [
      { name: 'name', label: 'Field Name', placeholder: 'e.g. email' },
      { name: 'type', label: 'Index Type', options: ['string', 'u64', 'i64', 'f64', 'bool', 'timestamp', 'trigram', 'phonetic'] },
      { name: 'min', label: 'Min Value (optional, numeric types)' },
      { name: 'max', label: 'Max Value (optional, numeric types)' },
    ], 'Add Index', async ({ name, type, min, max }) => {
      const field = name.trim();
      if (!field) return false;
      try {
        const path = joinPath(tab.path, 'indexes.json');
        const doc = await this._readJson(path, { indexes: [] });
        if (!Array.isArray(doc.indexes)) doc.indexes = [];
        const index = { name: field, type };
        if (min.trim() !== '') index.min = Number(min);
        if (max.trim() !== '') index.max = Number(max);
        doc.indexes.push(index);
        await this._writeJson(path, doc);
        toast(`Index "${field}" added`, 'success');
        await this._fetchListing();
        return true;
      } catch (e) {
        toast(`Failed to save index: ${e.message}`, 'error');
        return false;
      }
    });
  }

  _showAddParser(tab) {
    this._dialog('Add Parser', [
      { name: 'type', label: 'Content Type', placeholder: 'e.g. application/pdf' },
      { name: 'parser', label: 'Parser Path', placeholder: 'e.g. /parsers/pdf' },
    ], 'Add Parser', async ({ type, parser }) => {
      if (!type.trim() || !parser.trim()) return false;
      try {
        const path = joinPath(tab.path, 'parsers.json');
        const doc = await this._readJson(path, {});
        doc[type.trim()] = parser.trim();
        await this._writeJson(path, doc);
        toast(`Parser for "${type.trim()}" added`, 'success');
        await this._fetchListing();
        return true;
      } catch (e) {
        toast(`Failed to save parser: ${e.message}`, 'error');
        return false;
      }
    });
  }

  async _showCors(tab) {
    const path = joinPath(tab.path, 'cors.json');
    const doc = await this._readJson(path, {});
    const join = (v, d) => (Array.isArray(v) ? v.join(', ') : d);
    const split = (s) => s.split(',').map((x) => x.trim()).filter(Boolean);
    this._dialog('CORS Config', [
      { name: 'origins', label: 'Origins (comma-separated)', placeholder: 'https://app.example.com, http://localhost:3000', value: join(doc.origins, '') },
      { name: 'methods', label: 'Methods (comma-separated)', value: join(doc.methods, 'GET,POST,PUT,DELETE') },
      { name: 'headers', label: 'Headers (comma-separated)', value: join(doc.headers, 'Content-Type,Authorization') },
    ], 'Save CORS', async ({ origins, methods, headers }) => {
      if (split(origins).length === 0) return false;
      try {
        await this._writeJson(path, { origins: split(origins), methods: split(methods), headers: split(headers) });
        toast('CORS config saved', 'success');
        await this._fetchListing();
        return true;
      } catch (e) {
        toast(`Failed to save CORS config: ${e.message}`, 'error');
        return false;
      }
    });
  }
}
