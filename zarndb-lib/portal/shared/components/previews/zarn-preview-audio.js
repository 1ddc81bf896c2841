// Audio preview: a streaming media element with controls. The video preview
// is the same element with another tag.

export class ZarnPreviewAudio extends HTMLElement {
  static mediaTag = 'audio';

  connectedCallback() {
    if (this._media) return;
    this._media = document.createElement(this.constructor.mediaTag);
    this._media.className = 'preview-media';
    this._media.controls = true;
    this._media.preload = 'metadata';
    this.append(this._media);
  }

  load() {
    if (!this._media) this.connectedCallback();
    this._media.src = this.getAttribute('src') ?? '';
    this._media.load();
  }
}

if (!customElements.get('zarn-preview-audio')) customElements.define('zarn-preview-audio', ZarnPreviewAudio);
