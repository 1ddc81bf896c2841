// The Groups page is not part of this build yet: its element shows a notice.

import { ZarnAdminPage } from '/shared/components/zarn-admin-page.js';

export class ZarnGroupsPage extends ZarnAdminPage {
  get title() {
    return 'Groups';
  }
}

if (!customElements.get('zarn-groups')) customElements.define('zarn-groups', ZarnGroupsPage);
