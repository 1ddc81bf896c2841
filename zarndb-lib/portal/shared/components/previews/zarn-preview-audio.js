// Audio preview: a streaming media element with controls.

export class ZarnPreviewAudio extends HTMLElement {
  connectedCallback() {
    if (this._media) return;
    this._media = document.createElement('audio');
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
