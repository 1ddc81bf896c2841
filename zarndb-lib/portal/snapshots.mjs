// The Snapshots page is not part of this build yet: its element shows a notice.

import { ZarnAdminPage } from '/shared/components/zarn-admin-page.js';

export class ZarnSnapshotsPage extends ZarnAdminPage {
  get title() {
    return 'Snapshots';
  }
}

if (!customElements.get('zarn-snapshots')) customElements.define('zarn-snapshots', ZarnSnapshotsPage);
