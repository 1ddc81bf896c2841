// Base class of the administration list pages. The list pages, and the other
// pages not part of this build yet, are its subclasses: each shows a notice
// under its title.

export class ZarnAdminPage extends HTMLElement {
  get title() {
    return 'Admin';
  }

  connectedCallback() {
    if (this.childElementCount > 0) return;
    const header = document.createElement('div');
    header.className = 'page-header';
    const h = document.createElement('h1');
    h.className = 'page-title';
    h.textContent = this.title;
    header.append(h);
    const note = document.createElement('div');
    note.className = 'card empty-state';
    note.textContent = 'This page is not available in this version of the portal yet.';
    this.append(header, note);
  }
}
