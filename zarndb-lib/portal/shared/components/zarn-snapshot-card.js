// One snapshot or file version, with copy, restore and delete actions.

import { elements } from '../../zarn/elements.js';
import '../../zarn/components/zarn-confirm-button.js';

const { div, span } = elements;

const ATTRS = ['name', 'snapshot-id', 'date', 'badge', 'current', 'change-type', 'size', 'deletable', 'restorable',
  'selected', 'truncate-id', 'content-hash'];
const CHANGE = { added: '+', deleted: '\u2212', modified: '\u2022' };

export function shortId(id) {
  const text = String(id ?? '');
  if (!text) return '\u2014';
  return text.length > 16 ? `${text.slice(0, 8)}\u2026${text.slice(-8)}` : text;
}

export class ZarnSnapshotCard extends HTMLElement {
  static get observedAttributes() {
    return ATTRS;
  }

  connectedCallback() {
    this._render();
  }

  attributeChangedCallback() {
    if (this.isConnected) this._render();
  }

  _render() {
    const a = (n) => this.getAttribute(n);
    const has = (n) => this.hasAttribute(n);
    const id = a('snapshot-id') ?? '';
    const name = a('name') || 'Unnamed';
    this.classList.toggle('selected', has('selected'));
    this.classList.toggle('current', has('current'));
    const send = (type, detail) => this.dispatchEvent(new CustomEvent(type, { bubbles: true, detail }));
    const changeType = a('change-type');
    const badge = has('current') ? 'current' : a('badge');
    const copy = span.class('snapshot-card__copy').title('Copy ID').onClick((e) => {
      e.stopPropagation();
      if (!id) return;
      navigator.clipboard?.writeText(id).catch(() => {});
      e.target.textContent = '\u2713';
      setTimeout(() => {
        e.target.textContent = '\ud83d\udccb';
      }, 1500);
      send('snapshot-copy-id', { id });
    })('\ud83d\udccb');
    const stop = (e) => e.stopPropagation();
    const card = div.class('snapshot-card')(
      div.class('snapshot-card__top')(
        div.class('snapshot-card__info')(
          div.class('snapshot-card__name')(
            changeType ? span.class(`snapshot-card__change snapshot-card__change--${changeType}`)(CHANGE[changeType] ?? '\u2013') : null,
            span.class('snapshot-card__title')(name),
            badge ? span.class('badge snapshot-card__badge')(badge) : null,
          ),
          div.class('snapshot-card__id mono').title(id)(span(has('truncate-id') ? shortId(id) : (id || '\u2014')), ' ', copy),
          div.class('snapshot-card__meta')(a('date') ?? '', a('size') ? ` \u00b7 ${a('size')}` : ''),
        ),
        has('deletable') ? elements['zarn-confirm-button'].class('confirm-button-danger snapshot-card__delete')
          .label('Delete').confirmedText('Deleted!').duration('1000').onClick(stop)
          .onConfirm((e) => {
            e.stopPropagation();
            send('snapshot-delete', { name, id });
          })() : null,
      ),
      has('restorable') ? elements['zarn-confirm-button'].class('confirm-button-restore snapshot-card__restore')
        .label('Restore').confirmedText('Restored!').duration('1000').onClick(stop)
        .onConfirm((e) => {
          e.stopPropagation();
          send('snapshot-restore', { name, id });
        })() : null,
    ).build(document);
    this.replaceChildren(card);
  }
}

if (!customElements.get('zarn-snapshot-card')) customElements.define('zarn-snapshot-card', ZarnSnapshotCard);
