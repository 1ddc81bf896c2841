// The Dashboard page is not part of this build yet: its element shows a notice.

import { ZarnAdminPage } from '/shared/components/zarn-admin-page.js';

export class ZarnDashboardPage extends ZarnAdminPage {
  get title() {
    return 'Dashboard';
  }
}

if (!customElements.get('zarn-dashboard')) customElements.define('zarn-dashboard', ZarnDashboardPage);
