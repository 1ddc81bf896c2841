// Tab view: static zarn-tab children and tabs added at run time.

import { elements } from '../elements.js';

const { div, button, span } = elements;

export class ZarnTab extends HTMLElement {}

export class ZarnTabView extends HTMLElement {
  constructor() {
    super();
    this._dynamic = [];
    this._active = null;
  }

  get activeTab() {
    return this._active;
  }
  set activeTab(name) {
    this.switchTo(name);
  }

  _staticTabs() {
    return [...this.children].filter((c) => c.localName === 'zarn-tab');
  }

  connectedCallback() {
    if (this._active === null) {
      this._active = this.getAttribute('active') ?? this._staticTabs()[0]?.getAttribute('name') ?? null;
    }
    this._show();
    this._renderBar();
  }

  _tabs() {
    return [
      ...this._staticTabs().map((t) => ({ name: t.getAttribute('name'), label: t.getAttribute('label') ?? t.getAttribute('name') })),
      ...this._dynamic.map((d) => ({ name: d.name, label: d.label })),
    ];
  }

  _renderBar() {
    this.querySelector(':scope > .tab-bar')?.remove();
    const closable = this.hasAttribute('closable');
    const bar = div.class('tab-bar')(
      this._tabs().map((t) => button.type('button').class(t.name === this._active ? 'tab active' : 'tab')
        .dataTab(t.name).onClick((e) => {
          if (e.target.closest('.tab-close')) {
            this.dispatchEvent(new CustomEvent('tab-close', { bubbles: true, detail: { tab: t.name } }));
            return;
          }
          this.switchTo(t.name);
        })(
          span.class('tab-label')(t.label ?? ''),
          closable ? span.class('tab-close')('\u00d7') : null,
        )),
      this.hasAttribute('new-tab')
        ? button.type('button').class('tab-new').title('Open new tab')
          .onClick(() => this.dispatchEvent(new CustomEvent('tab-new', { bubbles: true })))('+')
        : null,
    ).build(document);
    this.prepend(bar);
  }

  _show() {
    for (const t of this._staticTabs()) t.classList.toggle('hidden', t.getAttribute('name') !== this._active);
    for (const d of this._dynamic) d.block.hidden = d.name !== this._active;
  }

  switchTo(name) {
    if (name === this._active) return;
    this._active = name;
    for (const b of this.querySelectorAll(':scope > .tab-bar > .tab')) {
      b.classList.toggle('active', b.dataset.tab === name);
    }
    this._show();
    this.dispatchEvent(new CustomEvent('tab-change', { bubbles: true, detail: { tab: name } }));
  }

  addTab(name, label) {
    const block = div.class('tab-view-content').dataTab(name).hidden(true)().build(document);
    this.append(block);
    this._dynamic.push({ name, label, block });
    this._renderBar();
    return block;
  }

  removeTab(name) {
    const i = this._dynamic.findIndex((d) => d.name === name);
    if (i >= 0) {
      this._dynamic[i].block.remove();
      this._dynamic.splice(i, 1);
    }
    if (this._active === name) {
      this._active = this._dynamic.at(-1)?.name ?? this._staticTabs()[0]?.getAttribute('name') ?? null;
    }
    this._renderBar();
    this._show();
  }

  updateLabel(name, label) {
    const d = this._dynamic.find((x) => x.name === name);
    if (d) d.label = label;
    const s = this._staticTabs().find((t) => t.getAttribute('name') === name);
    if (s) s.setAttribute('label', label);
    const b = [...this.querySelectorAll(':scope > .tab-bar > .tab')].find((x) => x.dataset.tab === name);
    const l = b?.querySelector('.tab-label');
    if (l) l.textContent = label;
  }
}

customElements.define('zarn-tab', ZarnTab);
customElements.define('zarn-tab-view', ZarnTabView);
