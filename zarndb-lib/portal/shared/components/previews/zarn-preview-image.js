// Image preview; an image the browser cannot decode shows the binary card.

import { elements } from '../../../zarn/elements.js';
import { formatBytes } from '../../utils.js';

const { img, div, svg, path } = elements;

export function binaryCard(name, type, size) {
  return div.class('preview-binary')(
    svg.class('preview-binary__icon').width('64').height('64').viewBox('0 0 24 24').fill('none').stroke('currentColor')
      .strokeWidth('1.5')(path.d('M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z')(), path.d('M14 2v6h6')()),
    div.class('preview-binary__name')(name),
    div.class('preview-binary__type text-muted')(type),
    div.class('preview-binary__size text-muted')(size),
  ).build(document);
}

export class ZarnPreviewImage extends HTMLElement {
  connectedCallback() {
    if (this._img) return;
    this._img = img.class('preview-image').loading('lazy').alt('')().build(document);
    this._img.addEventListener('error', () => {
      if (!this._img.getAttribute('src')) return;
      const size = Number(this.getAttribute('size') ?? 0);
      this.replaceChildren(binaryCard(this.getAttribute('filename') || 'Unknown',
        this.getAttribute('content-type') || 'image/*', size > 0 ? formatBytes(size) : ''));
    });
    this.append(this._img);
  }

  load() {
    if (!this._img) this.connectedCallback();
    if (!this.contains(this._img)) this.replaceChildren(this._img);
    this._img.alt = this.getAttribute('filename') ?? '';
    this._img.src = this.getAttribute('src') ?? '';
  }
}

if (!customElements.get('zarn-preview-image')) customElements.define('zarn-preview-image', ZarnPreviewImage);
