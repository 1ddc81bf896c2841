// Hold-to-confirm button: the action fires only after the primary button was
// held for `duration` ms; releasing earlier cancels silently.

import { elements } from '../elements.js';
import { ReactiveState } from '../reactive-state.js';

const { button, span } = elements;

export class ZarnConfirmButton extends HTMLElement {
  static get observedAttributes() {
    return ['label', 'duration', 'disabled', 'confirmed-text', 'progress'];
  }

  constructor() {
    super();
    this._state = new ReactiveState({ pressing: false, confirmed: false, resetting: false, labelText: 'Cancel',
      disabled: false });
    this._timer = null;
    this._frame = null;
    this._resetTimer = null;
    this._onRelease = () => {
      if (this._state.pressing) this._cancel();
    };
  }

  get label() {
    return this.getAttribute('label') ?? 'Cancel';
  }
  set label(v) {
    this.setAttribute('label', v);
  }
  get duration() {
    const n = Number(this.getAttribute('duration') ?? 1000);
    return Number.isFinite(n) ? n : 1000;
  }
  set duration(v) {
    this.setAttribute('duration', String(v));
  }
  get disabled() {
    return this.hasAttribute('disabled');
  }
  set disabled(v) {
    this.toggleAttribute('disabled', Boolean(v));
  }
  get progress() {
    return this._clampedProgress();
  }
  set progress(v) {
    this.setAttribute('progress', String(v));
  }
  get confirmedText() {
    return this.getAttribute('confirmed-text');
  }

  _clampedProgress() {
    const n = Number(this.getAttribute('progress'));
    return Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0;
  }

  connectedCallback() {
    this._state.labelText = this.label;
    this._state.disabled = this.disabled;
    this._btn = button.type('button').class('zarn-confirm-btn').context(this)
      .disabled.bindState((s) => s.disabled)
      .bindState((s) => ({ class: ['zarn-confirm-btn', s.pressing && 'pressing', s.confirmed && 'confirmed',
        s.resetting && 'resetting'].filter(Boolean).join(' ') }))
      .onPointerdown((e) => this._press(e))(
        span.class('zarn-confirm-btn-fill')(),
        span.class('zarn-confirm-btn-label').context(this).bindState((s) => s.labelText)(),
      ).build(document);
    this.replaceChildren(this._btn);
    this._fill = this._btn.querySelector('.zarn-confirm-btn-fill');
    this._applyProgress();
    window.addEventListener('pointerup', this._onRelease);
    window.addEventListener('pointercancel', this._onRelease);
  }

  disconnectedCallback() {
    window.removeEventListener('pointerup', this._onRelease);
    window.removeEventListener('pointercancel', this._onRelease);
    this._stop();
  }

  attributeChangedCallback(name) {
    if (!this._btn) return;
    if (name === 'label' && !this._state.confirmed) this._state.labelText = this.label;
    if (name === 'disabled') this._state.disabled = this.disabled;
    if (name === 'progress') this._applyProgress();
  }

  _applyProgress() {
    if (this.hasAttribute('progress')) this._setFill(this._clampedProgress());
  }

  _setFill(percent) {
    this.style.setProperty('--progress', `${percent}%`);
    if (this._fill) this._fill.style.width = `${percent}%`;
  }

  _press(e) {
    if (this.disabled || this._state.disabled || e.button !== 0) return;
    if (this.duration <= 0) {
      this._confirm(false);
      return;
    }
    this._start = performance.now();
    this._bg = getComputedStyle(this._btn).backgroundColor;
    this._state.pressing = true;
    this._setFill(0);
    this._timer = setTimeout(() => this._confirm(true), this.duration);
    const frame = () => {
      if (!this._state.pressing) return;
      const p = Math.min(1, (performance.now() - this._start) / this.duration);
      this._setFill(p * 100);
      this._btn.style.backgroundColor =
        `color-mix(in srgb, ${this._bg} ${Math.max(0, 1 - 2 * p) * 100}%, transparent)`;
      this._btn.style.color = `color-mix(in srgb, white ${p * 100}%, var(--lpb-text, currentColor))`;
      if (p < 1) this._frame = requestAnimationFrame(frame);
    };
    this._frame = requestAnimationFrame(frame);
  }

  _stop() {
    clearTimeout(this._timer);
    cancelAnimationFrame(this._frame);
    this._timer = null;
    this._frame = null;
  }

  _cancel() {
    this._stop();
    this._reset();
  }

  _confirm(held) {
    if (held && !this._state.pressing) return;
    this._stop();
    this._state.pressing = false;
    if (held) this._setFill(100);
    this.dispatchEvent(new CustomEvent('confirm', { bubbles: true }));
    const text = this.confirmedText;
    if (text) {
      this._state.labelText = text;
      this._state.confirmed = true;
      this._state.disabled = true;
      this.setAttribute('disabled', '');
      clearTimeout(this._resetTimer);
      this._resetTimer = setTimeout(() => {
        this.removeAttribute('disabled');
        this._state.disabled = false;
        this._reset();
      }, 5000);
    } else {
      this._resetTimer = setTimeout(() => this._reset(), 300);
    }
  }

  _reset() {
    this._state.resetting = true;
    this._state.confirmed = false;
    this._state.pressing = false;
    this._state.labelText = this.label;
    this._setFill(this.hasAttribute('progress') ? this._clampedProgress() : 0);
    if (this._btn) {
      this._btn.style.backgroundColor = '';
      this._btn.style.color = '';
    }
    setTimeout(() => {
      this._state.resetting = false;
    }, 250);
  }
}

if (!customElements.get('zarn-confirm-button')) customElements.define('zarn-confirm-button', ZarnConfirmButton);
