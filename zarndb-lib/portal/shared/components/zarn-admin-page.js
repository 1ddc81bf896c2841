// Base class of the administration list pages: search, selectable cards, an
// action bar for the selection, and the create and edit dialogs. Subclasses
// fill in the hooks; the base keeps one card element per item so that a
// search keystroke only toggles visibility.

import { elements } from '../../zarn/elements.js';
import '../../zarn/components/zarn-modal.js';
import '../../zarn/components/zarn-confirm-button.js';

const { div, h1, button, input, span } = elements;

const NARROW = 768;

// What a render hook gave, as a list of nodes; anything else is ignored.
export function hookNodes(result) {
  if (result instanceof Node) return [result];
  if (Array.isArray(result)) return result.filter((n) => n instanceof Node);
  return [];
}

export function toast(message, type) {
  window.zarnToast?.(message, type);
}

// The message of a failed reply: its text, else the fallback.
export async function replyText(response, fallback) {
  let text = '';
  try {
    text = await response.text();
  } catch {
    // unreadable body
  }
  return text || fallback;
}

// The `error` member of a JSON reply; `notJson` when it is not JSON,
// "HTTP <status>" when it has no `error`.
export async function replyError(response, notJson) {
  try {
    const body = await response.json();
    return typeof body?.error === 'string' ? body.error : `HTTP ${response.status}`;
  } catch {
    return notJson;
  }
}

export function jsonRequest(method, body) {
  return { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

export function isRootUser() {
  const auth = window.AUTH;
  if (!auth) return false;
  if (auth._authDisabled && !auth.token) return true;
  return auth.currentUserId?.() === '00000000-0000-0000-0000-000000000000';
}

export class ZarnAdminPage extends HTMLElement {
  constructor() {
    super();
    this._items = [];
    this._cards = new Map();
    this._selected = new Set();
    this._anchor = null;
    this._query = '';
    this._loadSeq = 0;
    this._postCreateHandled = false;
    this._activeModal = null;
  }

  // --- subclass contract -------------------------------------------------
  get title() {
    return 'Admin';
  }
  get showCreateButton() {
    return true;
  }
  get searchPlaceholder() {
    return 'Search...';
  }
  async fetchItems() {
    return [];
  }
  getItemId(item) {
    return item?.id ?? item?.name;
  }
  renderCard(_item) {
    return null;
  }
  matchesSearch(_item, _query) {
    return true;
  }
  getActionButtons(_selectedItems) {
    return null;
  }
  shouldShowEditButton(selectedItems) {
    return selectedItems.length === 1;
  }
  renderCreateForm() {
    return null;
  }
  async submitCreate(_modal) {
    return null;
  }
  renderEditForm(_items) {
    return null;
  }
  async submitEdit(_items, _modal) {}
  async onPostCreate(_result) {}
  async onItemsLoaded(_items) {}
  updateCardSelection(card, selected) {
    card.classList.toggle('selected', selected);
  }
  _bindActionBarEvents(_bar, _selectedItems) {}
  // Extra controls beside the search field.
  renderSearchExtras() {
    return null;
  }
  // Called on every input of the search field with its untrimmed text.
  onSearchInput(_raw) {}

  // --- rendering ---------------------------------------------------------
  connectedCallback() {
    if (!this._rendered) {
      this._rendered = true;
      this._render();
    }
    this.loadItems().catch(() => {});
  }

  get singularTitle() {
    return this.title.replace(/s$/, '');
  }

  _render() {
    this.classList.add('admin-page');
    this.tabIndex = 0;
    this._searchInput = input.type('search').class('form-input admin-search__input')
      .placeholder(this.searchPlaceholder).ariaLabel(this.searchPlaceholder)
      .onInput((e) => {
        this.onSearchInput(e.target.value);
        this._setQuery(e.target.value);
      })().build(document);
    this._actionBar = div.class('admin-action-bar').hidden(true)().build(document);
    this._errorArea = div.class('admin-error')().build(document);
    this._list = div.class('admin-list').onClick((e) => this._cardClick(e))().build(document);
    this._empty = div.class('empty-state admin-empty').hidden(true)().build(document);
    const header = div.class('page-header')(
      h1.class('page-title')(this.title),
      this.showCreateButton
        ? button.type('button').class('primary admin-create-btn').onClick(() => this.openCreate())('Create')
        : null,
    ).build(document);
    const search = div.class('admin-search')(this._searchInput, hookNodes(this.renderSearchExtras())).build(document);
    this.replaceChildren(header, search, this._actionBar, this._errorArea, this._empty, this._list);
    this.addEventListener('keydown', (e) => this._key(e));
  }

  _key(e) {
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a') {
      if (document.activeElement === this._searchInput) return;
      if (e.target.closest?.('input, textarea, select, zarn-modal')) return;
      e.preventDefault();
      const visible = this._visibleIds();
      this._selected = new Set(visible);
      this._anchor = visible.at(-1) ?? null;
      this._selectionChanged();
    } else if (e.key === 'Escape' && this._selected.size > 0 && !document.querySelector('zarn-modal:not([hidden])')) {
      this.clearSelection();
    }
  }

  // --- loading -------------------------------------------------------------
  async loadItems() {
    const seq = ++this._loadSeq;
    if (this._items.length === 0) this._showEmpty('');
    try {
      const items = await this.fetchItems();
      const list = Array.isArray(items) ? items : [];
      await this.onItemsLoaded(list);
      if (seq !== this._loadSeq) return;
      this._errorArea.replaceChildren();
      this.setItems(list);
    } catch (err) {
      if (seq !== this._loadSeq) return;
      this._errorArea.replaceChildren(div.class('alert alert-error')(err?.message ?? String(err)).build(document));
      this.setItems([]);
    }
  }

  get items() {
    return this._items;
  }

  // Replaces the list: one card per item, the selection kept for the ids
  // still present.
  setItems(items) {
    this._items = items;
    this._cards = new Map();
    const fragment = document.createDocumentFragment();
    for (const item of items) {
      const id = String(this.getItemId(item));
      const card = div.class('admin-card').dataId(id)(hookNodes(this.renderCard(item))).build(document);
      this._cards.set(id, { card, item, visible: true });
      fragment.append(card);
    }
    this._list.replaceChildren(fragment);
    const ids = new Set(this._cards.keys());
    this._selected = new Set([...this._selected].filter((id) => ids.has(id)));
    if (this._anchor !== null && !ids.has(this._anchor)) this._anchor = null;
    for (const id of this._selected) this.updateCardSelection(this._cards.get(id).card, true);
    this._applySearch();
    this._selectionChanged();
  }

  // --- search --------------------------------------------------------------
  _setQuery(raw) {
    this._query = raw.trim().toLowerCase();
    this._applySearch();
  }

  _applySearch() {
    const q = this._query;
    let shown = 0;
    for (const entry of this._cards.values()) {
      const visible = q === '' || Boolean(this.matchesSearch(entry.item, q));
      if (visible !== entry.visible) {
        entry.visible = visible;
        entry.card.hidden = !visible;
      }
      if (visible) shown += 1;
    }
    if (shown > 0) this._showEmpty(null);
    else this._showEmpty(q !== '' ? 'No matches found.' : 'No items.');
  }

  _showEmpty(text) {
    if (!this._empty) return;
    this._empty.hidden = text === null;
    this._empty.textContent = text ?? '';
  }

  _visibleIds() {
    const ids = [];
    for (const [id, entry] of this._cards) if (entry.visible) ids.push(id);
    return ids;
  }

  // --- selection -------------------------------------------------------------
  get selectedItems() {
    return this._items.filter((item) => this._selected.has(String(this.getItemId(item))));
  }

  clearSelection() {
    this._selected.clear();
    this._anchor = null;
    this._selectionChanged();
  }

  _cardClick(e) {
    const card = e.target.closest('.admin-card');
    if (!card || !this._list.contains(card)) return;
    if (e.target.closest('button, zarn-confirm-button, input, a, select, textarea, label')) return;
    const id = card.dataset.id;
    const narrow = window.innerWidth <= NARROW;
    if (e.shiftKey && !narrow) {
      const visible = this._visibleIds();
      const from = Math.max(0, this._anchor === null ? 0 : visible.indexOf(this._anchor));
      const to = visible.indexOf(id);
      const [lo, hi] = from <= to ? [from, to] : [to, from];
      for (const v of visible.slice(lo, hi + 1)) this._selected.add(v);
    } else if (e.ctrlKey || e.metaKey || narrow) {
      if (this._selected.has(id)) this._selected.delete(id);
      else this._selected.add(id);
      this._anchor = id;
    } else {
      this._selected = new Set([id]);
      this._anchor = id;
    }
    this._selectionChanged();
  }

  _selectionChanged() {
    for (const [id, entry] of this._cards) {
      const on = this._selected.has(id);
      if (entry.selected !== on) {
        entry.selected = on;
        this.updateCardSelection(entry.card, on);
      }
    }
    this._renderActionBar();
  }

  _renderActionBar() {
    const selected = this.selectedItems;
    // A reload that keeps the selection keeps the bar, so that a button
    // being held is not replaced under the pointer.
    const key = selected.map((item) => String(this.getItemId(item))).join('\n');
    if (key === this._barKey && selected.length > 0) return;
    this._barKey = key;
    if (selected.length === 0) {
      this._actionBar.hidden = true;
      this._actionBar.replaceChildren();
      return;
    }
    const bar = this._actionBar;
    bar.replaceChildren(
      div.class('admin-action-bar__inner')(
        span.class('admin-action-bar__count')(`${selected.length} selected`),
        this.shouldShowEditButton(selected)
          ? button.type('button').class('secondary small admin-edit-btn').onClick(() => this.openEdit(this.selectedItems))('Edit')
          : null,
        hookNodes(this.getActionButtons(selected)),
        button.type('button').class('secondary small admin-clear-btn').onClick(() => this.clearSelection())('Clear Selection'),
      ).build(document),
    );
    bar.hidden = false;
    this._bindActionBarEvents(bar, selected);
  }

  // --- dialogs -----------------------------------------------------------------
  _modal(title, body, footer) {
    const modal = document.createElement('zarn-modal');
    modal.setAttribute('title', title);
    modal.append(...body);
    const actions = div.class('modal-footer-actions form-actions')(footer).build(document);
    modal.append(actions);
    modal.addEventListener('close', (e) => {
      if (e.target === modal) modal.remove();
    });
    return modal;
  }

  openCreate() {
    const create = button.type('button').class('primary admin-submit-btn')('Create').build(document);
    const cancel = button.type('button').class('secondary admin-cancel-btn')('Cancel').build(document);
    const modal = this._modal(`Create ${this.singularTitle}`, hookNodes(this.renderCreateForm()), [cancel, create]);
    cancel.addEventListener('click', () => modal.close());
    create.addEventListener('click', async () => {
      if (create.disabled) return;
      create.disabled = true;
      create.textContent = 'Creating...';
      this._postCreateHandled = false;
      this._activeModal = modal;
      try {
        const result = await this.submitCreate(modal);
        await this.onPostCreate(result);
        if (!this._postCreateHandled) {
          modal.close();
          toast('Created successfully', 'success');
          await this.loadItems();
        }
      } catch (err) {
        toast(`Create failed: ${err?.message ?? err}`, 'error');
        create.disabled = false;
        create.textContent = 'Create';
      }
    });
    document.body.append(modal);
    return modal;
  }

  openEdit(items) {
    if (items.length === 0) return null;
    const save = button.type('button').class('primary admin-submit-btn')('Save').build(document);
    const cancel = button.type('button').class('secondary admin-cancel-btn')('Cancel').build(document);
    const title = items.length === 1 ? `Edit ${this.singularTitle}` : `Edit ${items.length} ${this.title}`;
    const modal = this._modal(title, hookNodes(this.renderEditForm(items)), [cancel, save]);
    cancel.addEventListener('click', () => modal.close());
    save.addEventListener('click', async () => {
      if (save.disabled) return;
      save.disabled = true;
      save.textContent = 'Saving...';
      try {
        await this.submitEdit(items, modal);
        modal.close();
        toast('Updated successfully', 'success');
        this.clearSelection();
        await this.loadItems();
      } catch (err) {
        toast(`Update failed: ${err?.message ?? err}`, 'error');
        save.disabled = false;
        save.textContent = 'Save';
      }
    });
    document.body.append(modal);
    return modal;
  }
}
