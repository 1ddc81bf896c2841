// Toasts: short messages in the top right corner.

import { elements } from '../elements.js';

const { div, span, button } = elements;

function container() {
  let box = document.body.querySelector(':scope > .toast-container');
  if (!box) {
    box = div.class('toast-container')().build(document);
    document.body.append(box);
  }
  return box;
}

export function showToast(message, type = 'info', duration = 4000) {
  let gone = false;
  const toast = div.class(`toast toast-${type}`).role('status')(
    span.class('toast-message')(String(message ?? '')),
  ).build(document);
  const dismiss = () => {
    if (gone) return;
    gone = true;
    toast.classList.remove('toast-visible');
    toast.classList.add('toast-exit');
    setTimeout(() => toast.remove(), 300);
  };
  toast.append(button.class('toast-dismiss').type('button').ariaLabel('Dismiss').onClick(dismiss)('\u00d7')
    .build(document));
  container().append(toast);
  requestAnimationFrame(() => {
    if (!gone) toast.classList.add('toast-visible');
  });
  if (duration > 0) setTimeout(dismiss, duration);
  return dismiss;
}
