// Formatting helpers shared by the portal and the component library.

const DASH = '\u2014';

export function escapeHtml(text) {
  return String(text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function escapeAttr(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

function scaled(value, units) {
  const i = Math.min(Math.floor(Math.log(value) / Math.log(1024)), units.length - 1);
  const shown = Math.round((value / 1024 ** i) * 10) / 10;
  return `${shown} ${units[Math.max(i, 0)]}`;
}

export function formatBytes(bytes) {
  if (!bytes) return '0 B';
  return scaled(bytes, ['B', 'KB', 'MB', 'GB', 'TB']);
}

export function formatNumber(number) {
  return Number(number).toLocaleString();
}

export function formatRate(value) {
  if (value === null || value === undefined) return DASH;
  if (value < 10) return Number(value).toFixed(2);
  return formatNumber(Math.round(value));
}

export function formatBytesRate(bytesPerSecond) {
  if (!bytesPerSecond) return '0 B/s';
  return scaled(bytesPerSecond, ['B/s', 'KB/s', 'MB/s', 'GB/s']);
}

export function formatPercent(value) {
  if (value === null || value === undefined) return DASH;
  return `${Number(value).toFixed(1)}%`;
}

export function formatUptime(seconds) {
  if (seconds === null || seconds === undefined) return DASH;
  const total = Math.floor(seconds);
  const d = Math.floor(total / 86400);
  const h = Math.floor((total % 86400) / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

export function formatDate(timestamp) {
  if (!timestamp) return DASH;
  const d = new Date(timestamp);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function flashButton(button, success, label, duration = 5000) {
  if (!button) return;
  const saved = { text: button.textContent, background: button.style.background, color: button.style.color };
  button.textContent = label ?? (success ? 'Saved!' : 'Error');
  button.style.background = success ? 'var(--success, #2ea043)' : 'var(--danger, #da3633)';
  button.style.color = 'white';
  setTimeout(() => {
    button.textContent = saved.text;
    button.style.background = saved.background;
    button.style.color = saved.color;
  }, duration);
}
