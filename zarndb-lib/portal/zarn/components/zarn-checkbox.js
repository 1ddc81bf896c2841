// Themed checkbox with a caption; the host mirrors the inner input.

import { elements } from '../elements.js';

const { input, span } = elements;

export class ZarnCheckbox extends HTMLElement {
  static get observedAttributes() {
    return ['name', 'value', 'checked', 'disabled'];
  }

  get checked() {
    return this._input ? this._input.checked : this.hasAttribute('checked');
  }
  set checked(v) {
    this.toggleAttribute('checked', Boolean(v));
  }
  get disabled() {
    return this.hasAttribute('disabled');
  }
  set disabled(v) {
    this.toggleAttribute('disabled', Boolean(v));
  }
  get value() {
    return this.getAttribute('value') ?? 'on';
  }
  set value(v) {
    this.setAttribute('value', v);
  }
  get name() {
    return this.getAttribute('name') ?? '';
  }
  set name(v) {
    this.setAttribute('name', v);
  }

  connectedCallback() {
    if (this._input) return;
    const caption = [...this.childNodes];
    this.replaceChildren();
    this.classList.add('zarn-checkbox');
    this._input = input.type('checkbox').class('zarn-checkbox__input').name(this.getAttribute('name'))
      .value(this.value).checked(this.hasAttribute('checked')).disabled(this.hasAttribute('disabled'))
      .onChange((e) => {
        e.stopPropagation();
        this._sync();
      })().build(document);
    const label = span.class('zarn-checkbox__caption').onClick(() => {
      if (this.disabled) return;
      this._input.checked = !this._input.checked;
      this._sync();
    })(caption).build(document);
    this.append(this._input, label);
  }

  _sync() {
    this._syncing = true;
    this.toggleAttribute('checked', this._input.checked);
    this._syncing = false;
    this.dispatchEvent(new Event('change', { bubbles: true }));
  }

  attributeChangedCallback(name, _old, value) {
    if (!this._input || this._syncing) return;
    if (name === 'checked') this._input.checked = value !== null;
    else if (name === 'disabled') this._input.disabled = value !== null;
    else if (value === null) this._input.removeAttribute(name);
    else this._input.setAttribute(name, value);
  }
}

if (!customElements.get('zarn-checkbox')) customElements.define('zarn-checkbox', ZarnCheckbox);
