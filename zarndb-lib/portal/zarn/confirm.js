// Confirmation dialog: a modal whose confirm action is a hold-to-confirm button.

import { elements } from './elements.js';
import './components/zarn-modal.js';
import './components/zarn-confirm-button.js';

const { p, div, button } = elements;

export function showConfirm(title, message, options = {}) {
  const { confirmText = 'Confirm', cancelText = 'Cancel', danger = false, html = false } = options;
  return new Promise((resolve) => {
    const modal = document.createElement('zarn-modal');
    modal.title = title ?? '';
    document.body.append(modal);
    const body = modal.body;
    if (!body) {
      modal.remove();
      resolve(false);
      return;
    }
    let settled = false;
    const settle = (value) => {
      if (settled) return;
      settled = true;
      modal.remove();
      resolve(value);
    };
    const text = p.class('confirm-message')().build(document);
    if (html) text.innerHTML = String(message ?? '');
    else text.textContent = String(message ?? '');
    const confirmButton = elements['zarn-confirm-button'].label(confirmText).duration('1000')
      .class(danger ? 'confirm-button-danger' : 'confirm-button-new')
      .onConfirm(() => settle(true))().build(document);
    body.append(text, div.class('confirm-actions')(
      button.type('button').class('secondary').onClick(() => settle(false))(cancelText),
      confirmButton,
    ).build(document));
    modal.addEventListener('close', () => settle(false));
  });
}
