// Text prompt: a modal with a message, one input, Cancel and OK.

import { elements } from '../elements.js';
import { ZarnModal } from './zarn-modal.js';

const { p, input, div, button } = elements;

export class ZarnPrompt extends ZarnModal {
  static show(options = {}) {
    return new Promise((resolve) => {
      const prompt = document.createElement('zarn-prompt');
      const o = { okLabel: 'OK', cancelLabel: 'Cancel', inputType: 'text', defaultValue: '', placeholder: '',
        message: '', ...options };
      prompt.message = o.message;
      prompt.defaultValue = o.defaultValue;
      prompt.placeholder = o.placeholder;
      prompt.okLabel = o.okLabel;
      prompt.cancelLabel = o.cancelLabel;
      prompt.inputType = o.inputType;
      if (o.title !== undefined) prompt.title = o.title;
      let settled = false;
      const settle = (value) => {
        if (settled) return;
        settled = true;
        prompt.remove();
        resolve(value);
      };
      prompt.addEventListener('submit', (e) => settle(e.detail?.value ?? ''));
      prompt.addEventListener('cancel', () => settle(null));
      prompt.addEventListener('close', () => settle(null));
      document.body.append(prompt);
    });
  }

  constructor() {
    super();
    this.message = '';
    this.defaultValue = '';
    this.placeholder = '';
    this.okLabel = 'OK';
    this.cancelLabel = 'Cancel';
    this.inputType = 'text';
  }

  connectedCallback() {
    if (!this._built && this.childElementCount === 0) this._fill();
    super.connectedCallback();
    requestAnimationFrame(() => {
      const field = this.querySelector('.zarn-prompt__input');
      field?.focus();
      field?.select();
    });
  }

  // Texts go in as text nodes and attribute values, never as markup.
  _fill() {
    const send = (name, detail) => this.dispatchEvent(new CustomEvent(name, { bubbles: true, detail }));
    const field = input.class('zarn-prompt__input').type(this.inputType).value(this.defaultValue)
      .placeholder(this.placeholder).autocomplete('off').autofocus.onKeydown((e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          send('submit', { value: e.target.value });
        }
      })().build(document);
    if (this.message) this.append(p.class('zarn-prompt__message')(String(this.message)).build(document));
    this.append(field);
    this.append(div.slot('footer').class('zarn-prompt__footer-actions')(
      button.type('button').class('zarn-prompt__cancel-btn').onClick(() => send('cancel'))(this.cancelLabel),
      button.type('button').class('zarn-prompt__ok-btn zarn-prompt__ok-btn--primary')
        .onClick(() => send('submit', { value: field.value }))(this.okLabel),
    ).build(document));
  }
}

if (!customElements.get('zarn-prompt')) customElements.define('zarn-prompt', ZarnPrompt);
