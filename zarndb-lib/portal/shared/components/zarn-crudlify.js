// Editor of an eight-letter permission pattern: one toggle per flag.

import { elements } from '../../zarn/elements.js';

const { div, button } = elements;

const FLAGS = [['c', 'Create'], ['r', 'Read'], ['u', 'Update'], ['d', 'Delete'], ['l', 'List'], ['i', 'Index'],
  ['f', 'Fork'], ['y', 'Sync']];

function parse(pattern) {
  const text = String(pattern ?? '');
  return FLAGS.map(([letter], i) => text[i] === letter);
}

export class ZarnCrudlify extends HTMLElement {
  constructor() {
    super();
    this._flags = parse('--------');
  }

  get value() {
    return FLAGS.map(([letter], i) => (this._flags[i] ? letter : '-')).join('');
  }

  set value(pattern) {
    this._flags = parse(pattern);
    this._render();
  }

  connectedCallback() {
    this._flags = parse(this.getAttribute('value') ?? '--------');
    this._render();
  }

  _render() {
    if (!this.isConnected) return;
    const row = div.class('crudlify-row')(FLAGS.map(([letter, tip], i) =>
      button.type('button').class(this._flags[i] ? 'crudlify-flag active' : 'crudlify-flag').title(tip)
        .dataFlag(letter).ariaPressed(String(this._flags[i])).onClick((e) => {
          if (e.shiftKey) this._flags = this._flags.map((on) => !on);
          else this._flags[i] = !this._flags[i];
          this._render();
          this.dispatchEvent(new Event('change', { bubbles: true }));
        })(letter.toUpperCase()))).build(document);
    this.replaceChildren(row);
  }
}

if (!customElements.get('zarn-crudlify')) customElements.define('zarn-crudlify', ZarnCrudlify);
