// Collapsible section with a header button.

import { elements } from '../elements.js';
import { ReactiveState } from '../reactive-state.js';

const { button, span, div } = elements;

export class ZarnDisclosure extends HTMLElement {
  static get observedAttributes() {
    return ['open', 'summary'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({ open: false, summary: '' });
  }

  get open() {
    return this.hasAttribute('open');
  }
  set open(v) {
    this.toggleAttribute('open', Boolean(v));
  }
  get summary() {
    return this.getAttribute('summary') ?? '';
  }
  set summary(v) {
    this.setAttribute('summary', v);
  }

  connectedCallback() {
    if (this._rendered) return;
    this._rendered = true;
    this._state.open = this.open;
    this._state.summary = this.summary;
    const children = [...this.childNodes];
    this.replaceChildren(...[
      button.type('button').context(this)
        .bindState((s) => ({ class: s.open ? 'zarn-disclosure__header zarn-disclosure__header--open'
          : 'zarn-disclosure__header', ariaExpanded: String(s.open) }))
        .onClick(() => this.toggle())(
          span.class('zarn-disclosure__chevron').ariaHidden('true')('\u203a'),
          span.class('zarn-disclosure__summary').context(this).bindState((s) => s.summary)(),
        ),
      div.class('zarn-disclosure__content').context(this).hidden.bindState((s) => !s.open)(children),
    ].map((d) => d.build(document)));
  }

  attributeChangedCallback(name) {
    if (name === 'open') this._state.open = this.open;
    if (name === 'summary') this._state.summary = this.summary;
  }

  toggle() {
    this.open = !this.open;
    this.dispatchEvent(new CustomEvent('toggle', { detail: { open: this.open } }));
  }
}

if (!customElements.get('zarn-disclosure')) customElements.define('zarn-disclosure', ZarnDisclosure);
