// The Snapshots page is not part of this build yet: its element shows a notice.

export class ZarnSnapshotsPage extends HTMLElement {
  connectedCallback() {
    if (this.childElementCount > 0) return;
    const header = document.createElement('div');
    header.className = 'page-header';
    const h = document.createElement('h1');
    h.className = 'page-title';
    h.textContent = 'Snapshots';
    header.append(h);
    const note = document.createElement('div');
    note.className = 'card empty-state';
    note.textContent = 'This page is not available in this version of the portal yet.';
    this.append(header, note);
  }
}

if (!customElements.get('zarn-snapshots')) customElements.define('zarn-snapshots', ZarnSnapshotsPage);
