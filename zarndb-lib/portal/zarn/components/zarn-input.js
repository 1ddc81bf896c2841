// Themed text input with an optional clear button.

import { elements } from '../elements.js';

const { input, button } = elements;

const PASS = ['type', 'name', 'placeholder', 'value', 'disabled', 'required', 'autocomplete', 'aria-label',
  'inputmode', 'pattern', 'min', 'max', 'minlength', 'maxlength', 'step', 'readonly', 'spellcheck'];

export class ZarnInput extends HTMLElement {
  static get observedAttributes() {
    return [...PASS, 'clearable'];
  }

  get value() {
    return this._input ? this._input.value : this.getAttribute('value') ?? '';
  }
  set value(v) {
    if (this._input) {
      this._input.value = v ?? '';
      this._mark();
    } else this.setAttribute('value', v ?? '');
  }

  focus() {
    this._input?.focus();
  }
  blur() {
    this._input?.blur();
  }

  connectedCallback() {
    if (this._input) return;
    this.classList.add('zarn-input');
    const el = document.createElement('input');
    el.className = 'zarn-input__input';
    el.type = this.getAttribute('type') ?? 'text';
    for (const name of PASS) {
      if (name !== 'type' && this.hasAttribute(name)) el.setAttribute(name, this.getAttribute(name));
    }
    const send = (name) => this.dispatchEvent(new Event(name, { bubbles: true }));
    el.addEventListener('input', (e) => {
      e.stopPropagation();
      this._mark();
      send('input');
    });
    el.addEventListener('change', (e) => {
      e.stopPropagation();
      send('change');
    });
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && this.hasAttribute('clearable') && el.value !== '') {
        e.preventDefault();
        this._clear();
      }
    });
    this._input = el;
    const clear = button.type('button').class('zarn-input__clear').ariaLabel('Clear').tabindex('-1')
      .onMousedown((e) => e.preventDefault()).onClick(() => this._clear())('\u00d7').build(document);
    this.append(el, clear);
    this._mark();
  }

  _clear() {
    this._input.value = '';
    this._mark();
    for (const name of ['input', 'change']) this.dispatchEvent(new Event(name, { bubbles: true }));
    this.dispatchEvent(new CustomEvent('clear', { bubbles: true }));
    this._input.focus();
  }

  _mark() {
    this.toggleAttribute('data-has-value', Boolean(this._input?.value));
  }

  attributeChangedCallback(name, _old, value) {
    if (!this._input) return;
    if (name === 'clearable') {
      this._mark();
      return;
    }
    if (name === 'value') this._input.value = value ?? '';
    if (value === null) this._input.removeAttribute(name);
    else this._input.setAttribute(name, value);
    if (name === 'value') this._mark();
  }
}

if (!customElements.get('zarn-input')) customElements.define('zarn-input', ZarnInput);
