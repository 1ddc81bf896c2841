// The Users page is not part of this build yet: its element shows a notice.

import { ZarnAdminPage } from '/shared/components/zarn-admin-page.js';

export class ZarnUsersPage extends ZarnAdminPage {
  get title() {
    return 'Users';
  }
}

if (!customElements.get('zarn-users')) customElements.define('zarn-users', ZarnUsersPage);
