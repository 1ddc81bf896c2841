// The Dashboard page: the shared dashboard element, talking to this server
// through the shell's authorised fetch.

export { ZarnDashboard } from '/shared/components/zarn-dashboard.js';
