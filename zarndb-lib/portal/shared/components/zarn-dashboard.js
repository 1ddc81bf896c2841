// The Dashboard page is not part of this build yet: its element shows a notice.

import { ZarnAdminPage } from './zarn-admin-page.js';

export class ZarnDashboardPanel extends ZarnAdminPage {
  get title() {
    return 'Dashboard';
  }
}

if (!customElements.get('zarn-dashboard-panel')) customElements.define('zarn-dashboard-panel', ZarnDashboardPanel);
