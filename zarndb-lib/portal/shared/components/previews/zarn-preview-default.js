// Binary card: name, type and size of a file that has no preview.

import { binaryCard } from './zarn-preview-image.js';
import { formatBytes } from '../../utils.js';

export class ZarnPreviewDefault extends HTMLElement {
  connectedCallback() {
    if (!this.firstChild) this.replaceChildren(binaryCard('', '', ''));
  }

  load() {
    this.replaceChildren(binaryCard(this.getAttribute('filename') || 'Unknown',
      this.getAttribute('content-type') || 'application/octet-stream',
      formatBytes(Number(this.getAttribute('size') ?? 0))));
  }
}

if (!customElements.get('zarn-preview-default')) customElements.define('zarn-preview-default', ZarnPreviewDefault);
