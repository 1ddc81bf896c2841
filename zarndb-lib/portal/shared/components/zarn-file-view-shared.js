// View helpers shared by the file browser elements.

import { escapeHtml, escapeAttr, formatBytes, formatDate, flashButton } from '../utils.js';

export { escapeHtml, escapeAttr, formatBytes, formatDate, flashButton };
export const formatSize = formatBytes;

export const ENTRY_TYPE_FILE = 2;
export const ENTRY_TYPE_DIR = 3;
export const ENTRY_TYPE_SYMLINK = 8;

export function fileIcon(entryType) {
  if (entryType === ENTRY_TYPE_DIR) return '\u{1F4C1}';
  if (entryType === ENTRY_TYPE_SYMLINK) return '\u{1F517}';
  return '\u{1F4C4}';
}

export function formatRelativeTime(ms) {
  const age = Date.now() - Number(ms);
  if (age < 60000) return 'just now';
  if (age < 3600000) return `${Math.floor(age / 60000)}m ago`;
  if (age < 86400000) return `${Math.floor(age / 3600000)}h ago`;
  const d = new Date(Number(ms));
  return `${d.toLocaleDateString()} ${d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}`;
}

export function directionArrow(direction) {
  if (direction === 'pull_only') return '\u2190';
  if (direction === 'push_only') return '\u2192';
  return '\u2194';
}

export function directionLabel(direction) {
  if (direction === 'pull_only') return '\u2190 Pull';
  if (direction === 'push_only') return 'Push \u2192';
  if (direction === 'bidirectional') return '\u2194 Bidirectional';
  return String(direction);
}

export function bindResizeHandle(handle, panel, options = {}) {
  const { minHeight = 150, maxRatio = 0.8, onResize } = options;
  handle.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    const startY = e.clientY;
    const startHeight = panel.getBoundingClientRect().height;
    const move = (ev) => {
      const h = Math.min(window.innerHeight * maxRatio, Math.max(minHeight, startHeight + (startY - ev.clientY)));
      panel.style.height = `${h}px`;
      onResize?.(h);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      options.onEnd?.();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  });
}

export function openFolder(path) {
  if (!path || path === '-') return;
  fetch('/api/v1/open-folder', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path }),
  }).catch((e) => console.error('Failed to open folder:', e));
}

export function fileExtension(name) {
  const text = String(name ?? '');
  const i = text.lastIndexOf('.');
  return i < 0 ? '' : text.slice(i + 1).toLowerCase();
}

const IMAGE = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'ico']);
const VIDEO = new Set(['mp4', 'm4v', 'webm', 'ogv', 'ogg', 'mov', 'avi', 'mkv']);
const AUDIO = new Set(['mp3', 'wav', 'ogg', 'flac', 'aac', 'm4a']);
const TEXT = new Set(['txt', 'md', 'json', 'yaml', 'yml', 'toml', 'xml', 'csv', 'html', 'htm', 'css', 'js', 'mjs',
  'ts', 'jsx', 'tsx', 'rs', 'py', 'go', 'java', 'c', 'cpp', 'h', 'hpp', 'sh', 'bash', 'zsh', 'fish', 'conf', 'cfg',
  'ini', 'env', 'log', 'sql', 'graphql', 'proto', 'dockerfile']);

export const isImageFile = (name) => IMAGE.has(fileExtension(name));
export const isVideoFile = (name) => VIDEO.has(fileExtension(name));
export const isAudioFile = (name) => AUDIO.has(fileExtension(name));
export const isTextFile = (name) => TEXT.has(fileExtension(name));
