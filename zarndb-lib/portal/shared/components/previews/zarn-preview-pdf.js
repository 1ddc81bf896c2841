// PDF preview: the browser's own viewer in a frame.

export class ZarnPreviewPdf extends HTMLElement {
  connectedCallback() {
    if (!this._loaded) this.textContent = 'Loading PDF...';
  }

  load() {
    const src = this.getAttribute('src');
    if (src && src === this._loaded) return;
    if (!src) {
      this.textContent = 'No source URL';
      return;
    }
    this._loaded = src;
    const frame = document.createElement('iframe');
    frame.className = 'preview-pdf';
    frame.title = 'PDF Preview';
    frame.src = src;
    Object.assign(frame.style, { width: '100%', height: '100%', minHeight: '24rem', border: 'none',
      borderRadius: '4px', background: 'white' });
    this.replaceChildren(frame);
  }
}

if (!customElements.get('zarn-preview-pdf')) customElements.define('zarn-preview-pdf', ZarnPreviewPdf);
