// Files page: one portal file browser, built once.

import '/shared/components/zarn-file-browser-portal.js';

export class ZarnFiles extends HTMLElement {
  connectedCallback() {
    if (this._built) return;
    this._built = true;
    this.append(document.createElement('zarn-file-browser-portal'));
  }
}

if (!customElements.get('zarn-files')) customElements.define('zarn-files', ZarnFiles);
