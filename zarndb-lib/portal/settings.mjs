// The Settings page is not part of this build yet: its element shows a notice.

import { ZarnAdminPage } from '/shared/components/zarn-admin-page.js';

export class ZarnSettings extends ZarnAdminPage {
  get title() {
    return 'Settings';
  }
}

if (!customElements.get('zarn-settings')) customElements.define('zarn-settings', ZarnSettings);
