// Split button: a primary action and a menu of check, radio and toggle items
// with an optional footer action.

import { elements } from '../elements.js';
import { ReactiveState } from '../reactive-state.js';

const { div, button, span, input, label } = elements;

let groupCounter = 0;

export class ZarnSplitButton extends HTMLElement {
  static get observedAttributes() {
    return ['label'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({ labelText: '', dropdownOpen: false });
    this._items = [];
    this._footer = null;
    this._group = `zarn-split-button-${++groupCounter}`;
    this._onDocClick = (e) => {
      if (this._state.dropdownOpen && !this.contains(e.target)) this._setOpen(false);
    };
  }

  get label() {
    return this._state.labelText;
  }
  set label(v) {
    this.setAttribute('label', v);
  }

  connectedCallback() {
    if (!this._wrapper) {
      if (!this._checkedRadio()) this._state.labelText = this.getAttribute('label') ?? '';
      this._wrapper = div.class('zarn-split-button')(
        button.type('button').class('zarn-split-button-primary').context(this).bindState((s) => s.labelText)
          .onClick(() => this._send('primary-click', { id: this._checkedRadio()?.id ?? null }))(),
        button.type('button').class('zarn-split-button-arrow').ariaLabel('Toggle dropdown menu')
          .ariaHaspopup('true').context(this).ariaExpanded.bindState((s) => String(s.dropdownOpen))
          .onClick(() => this._setOpen(!this._state.dropdownOpen)).onKeydown((e) => this._arrowKey(e))('\u25be'),
        div.class('zarn-split-button-dropdown').role('menu').context(this)
          .bindState((s) => ({ class: s.dropdownOpen ? 'zarn-split-button-dropdown open' : 'zarn-split-button-dropdown' }))
          .onKeydown((e) => this._menuKey(e))(
            div.class('zarn-split-button-items')(),
            div.class('zarn-split-button-footer')(),
          ),
      ).build(document);
      this.append(this._wrapper);
      this._renderItems();
      this._renderFooter();
    }
    document.addEventListener('click', this._onDocClick, true);
  }

  disconnectedCallback() {
    document.removeEventListener('click', this._onDocClick, true);
  }

  attributeChangedCallback(name, _old, value) {
    if (name === 'label' && !this._checkedRadio()) this._state.labelText = value ?? '';
  }

  _send(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { bubbles: true, detail }));
  }

  _checkedRadio() {
    return this._items.find((i) => i.type === 'radio' && i.checked) ?? null;
  }

  setItems(list) {
    this._items = (list ?? []).map((i) => ({ ...i }));
    const radios = this._items.filter((i) => i.type === 'radio');
    if (radios.length > 0) {
      const chosen = radios.find((r) => r.checked) ?? radios[0];
      for (const r of radios) r.checked = r === chosen;
      this._state.labelText = chosen.label;
    }
    this._renderItems();
  }

  getItems() {
    return this._items.map((i) => ({ ...i }));
  }

  getSelectedItem() {
    const r = this._checkedRadio();
    return r ? { ...r } : null;
  }

  setSelectedItem(id) {
    const item = this._items.find((i) => i.id === id && i.type === 'radio');
    if (item) this._toggle(item);
  }

  setFooterAction(action) {
    this._footer = action ?? null;
    this._renderFooter();
  }

  _toggle(item) {
    if (item.type === 'radio') {
      if (item.checked) return;
      for (const i of this._items) if (i.type === 'radio') i.checked = i === item;
      this._state.labelText = item.label;
    } else if (item.type === 'checkbox' || item.type === 'toggle') {
      item.checked = !item.checked;
    } else return;
    this._renderItems();
    this._send('item-change', { id: item.id, checked: item.checked, item: { ...item } });
  }

  _renderItems() {
    const area = this._wrapper?.querySelector('.zarn-split-button-items');
    if (!area) return;
    const rows = this._items.map((item) => {
      if (item.type === 'separator') return div.class('zarn-split-button-separator').role('separator')();
      if (item.type === 'info' || item.type === 'empty') return div.class('zarn-split-button-text')(item.label ?? '');
      const radio = item.type === 'radio';
      return label.class(item.checked ? 'zarn-split-button-item checked' : 'zarn-split-button-item')
        .role(radio ? 'menuitemradio' : 'menuitemcheckbox').ariaChecked(String(Boolean(item.checked)))
        .tabindex('-1').dataId(String(item.id))
        .onClick((e) => {
          e.preventDefault();
          this._toggle(item);
        })
        .onKeydown((e) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            this._toggle(item);
          }
        })(
          input.type(radio ? 'radio' : 'checkbox').name(radio ? this._group : null).checked(Boolean(item.checked))
            .tabindex('-1')(),
          span(item.label ?? ''),
        );
    });
    area.replaceChildren(...rows.map((r) => r.build(document)));
  }

  _renderFooter() {
    const area = this._wrapper?.querySelector('.zarn-split-button-footer');
    if (!area) return;
    area.replaceChildren();
    area.hidden = !this._footer;
    if (!this._footer) return;
    const fire = () => {
      this._send('footer-click', { id: this._footer.id,
        checkedItems: this._items.filter((i) => i.checked && i.type !== 'separator').map((i) => ({ ...i })) });
      this._setOpen(false);
    };
    area.append(button.type('button').class('zarn-split-button-footer-action').tabindex('-1').onClick(fire)
      .onKeydown((e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          fire();
        }
      })(this._footer.label ?? '').build(document));
  }

  _focusables() {
    return [...this._wrapper.querySelectorAll('.zarn-split-button-item, .zarn-split-button-footer-action')];
  }

  _setOpen(open) {
    this._state.dropdownOpen = open;
  }

  _arrowKey(e) {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      const open = !this._state.dropdownOpen;
      this._setOpen(open);
      if (open) this._focusables()[0]?.focus();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      this._setOpen(true);
      this._focusables()[0]?.focus();
    } else if (e.key === 'Escape') {
      this._setOpen(false);
      this._wrapper.querySelector('.zarn-split-button-arrow').focus();
    }
  }

  _menuKey(e) {
    const list = this._focusables();
    const i = list.indexOf(document.activeElement);
    const go = (n) => {
      e.preventDefault();
      list[(n + list.length) % list.length]?.focus();
    };
    if (e.key === 'ArrowDown') go(i + 1);
    else if (e.key === 'ArrowUp') go(i - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(list.length - 1);
    else if (e.key === 'Escape') {
      e.preventDefault();
      this._setOpen(false);
      this._wrapper.querySelector('.zarn-split-button-arrow').focus();
    } else if (e.key === 'Tab') this._setOpen(false);
  }
}

if (!customElements.get('zarn-split-button')) customElements.define('zarn-split-button', ZarnSplitButton);
