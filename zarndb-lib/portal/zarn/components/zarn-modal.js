// Modal dialog: an overlay holding a titled dialog with a body and a footer.
// close() only hides it; removing the element destroys it.

import { elements } from '../elements.js';
import { ReactiveState } from '../reactive-state.js';

const { div, h2, button } = elements;

const FOCUSABLE = [
  'input:not([disabled]):not([type="hidden"])', 'select:not([disabled])', 'textarea:not([disabled])',
  'button:not([disabled])', '[tabindex]:not([tabindex="-1"])', 'a[href]',
].join(',');

export class ZarnModal extends HTMLElement {
  static get observedAttributes() {
    return ['title'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({ title: '' });
    this._built = false;
    this._onKey = (e) => this._handleKey(e);
  }

  get title() {
    return this._state.title;
  }

  set title(value) {
    this._titleSet = true;
    this._state.title = value ?? '';
  }

  get body() {
    return this.querySelector(':scope > .zarn-modal__overlay .zarn-modal__body');
  }

  get footer() {
    return this.querySelector(':scope > .zarn-modal__overlay .zarn-modal__footer');
  }

  attributeChangedCallback(name, _old, value) {
    if (name === 'title' && !this._titleSet) this._state.title = value ?? '';
  }

  connectedCallback() {
    if (!this._titleSet) this._state.title = this.getAttribute('title') ?? '';
    if (!this._built) this._build();
    document.addEventListener('keydown', this._onKey);
    requestAnimationFrame(() => this._focusFirst());
  }

  disconnectedCallback() {
    document.removeEventListener('keydown', this._onKey);
  }

  _build() {
    this._built = true;
    const footerNodes = [...this.querySelectorAll('[slot="footer"], .modal-footer-actions')];
    for (const n of footerNodes) {
      n.remove();
      n.removeAttribute('slot');
    }
    const children = [...this.children];
    const overlay = div.class('zarn-modal__overlay').onClick((e) => {
      if (e.target === overlay && !this.hasAttribute('disable-overlay-close')) this.close();
    })(
      div.class('zarn-modal__dialog').role('dialog').ariaModal('true')(
        div.class('zarn-modal__header')(
          h2.class('zarn-modal__title').context(this).bindState((s) => s.title)(),
          button.class('zarn-modal__close-btn').type('button').ariaLabel('Close').onClick(() => this.close())('\u00d7'),
        ),
        div.class('zarn-modal__body')(children),
        div.class('zarn-modal__footer')(footerNodes),
      ),
    ).build(document);
    this.append(overlay);
  }

  _focusable() {
    const dialog = this.querySelector('.zarn-modal__dialog');
    return dialog ? [...dialog.querySelectorAll(FOCUSABLE)] : [];
  }

  _focusFirst() {
    if (this.hidden) return;
    const first = this._focusable().find((n) => !n.classList.contains('zarn-modal__close-btn')) ??
      this._focusable()[0];
    first?.focus();
  }

  _handleKey(e) {
    if (this.hidden || !this.isConnected) return;
    if (e.key === 'Escape') {
      if (!this.hasAttribute('disable-overlay-close')) {
        e.preventDefault();
        this.close();
      }
      return;
    }
    if (e.key !== 'Tab') return;
    const items = this._focusable();
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    const active = document.activeElement;
    const inside = this.querySelector('.zarn-modal__dialog')?.contains(active);
    if (e.shiftKey && (active === first || !inside)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (active === last || !inside)) {
      e.preventDefault();
      first.focus();
    }
  }

  open() {
    if (!this.isConnected) {
      this.hidden = false;
      document.body.append(this);
      return;
    }
    this.hidden = false;
    requestAnimationFrame(() => this._focusFirst());
  }

  close() {
    if (this.hidden) return;
    this.hidden = true;
    this.dispatchEvent(new CustomEvent('close', { bubbles: true }));
  }
}

if (!customElements.get('zarn-modal')) customElements.define('zarn-modal', ZarnModal);
