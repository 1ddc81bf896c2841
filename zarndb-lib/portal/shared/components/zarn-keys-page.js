// The API Keys page is not part of this build yet: its element shows a notice.

import { ZarnAdminPage } from './zarn-admin-page.js';

export class ZarnKeysPage extends ZarnAdminPage {
  get title() {
    return 'API Keys';
  }
}

if (!customElements.get('zarn-keys')) customElements.define('zarn-keys', ZarnKeysPage);
