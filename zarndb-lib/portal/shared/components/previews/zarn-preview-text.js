// Text preview: the first 50,000 characters, as code or as safe Markdown.

import { escapeHtml } from '../../utils.js';

const LIMIT = 50000;

// The file's text is escaped first, so the few tags made below are the only
// markup; links keep their text only.
export function renderMarkdown(text) {
  let html = escapeHtml(text);
  const blocks = [];
  html = html.replace(/```\w*\n([\s\S]*?)```/g, (_m, code) => {
    blocks.push(`<pre class="preview-code-block">${code}</pre>`);
    return `\u0000${blocks.length - 1}\u0000`;
  });
  for (let level = 6; level >= 1; level--) {
    html = html.replace(new RegExp(`^#{${level}} +(.*)$`, 'gm'), `<h${level}>$1</h${level}>`);
  }
  html = html.replace(/\*\*\*([^*\n]+?)\*\*\*/g, '<strong><em>$1</em></strong>')
    .replace(/\*\*([^*\n]+?)\*\*/g, '<strong>$1</strong>')
    .replace(/\*([^*\n]+?)\*/g, '<em>$1</em>')
    .replace(/`([^`\n]+?)`/g, '<code class="preview-inline-code">$1</code>')
    .replace(/^ *[-*] +(.*)$/gm, '<li>$1</li>')
    .replace(/(?:<li>.*<\/li>\n?)+/g, (m) => `<ul>${m.replace(/\n/g, '')}</ul>`)
    .replace(/\[([^\]\n]*)\]\([^)\n]*\)/g, '<span class="preview-link">$1</span>');
  html = `<p>${html.split('\n\n').join('</p><p>')}</p>`.replace(/<p>\s*<\/p>/g, '');
  return html.replace(/\u0000(\d+)\u0000/g, (_m, i) => blocks[Number(i)]);
}

export class ZarnPreviewText extends HTMLElement {
  connectedCallback() {
    if (!this._loaded) this.textContent = 'Loading preview...';
  }

  async load() {
    const src = this.getAttribute('src');
    if (src && src === this._loaded) return;
    if (!src) {
      this.textContent = 'No source URL';
      return;
    }
    this._loaded = src;
    this.textContent = 'Loading preview...';
    try {
      const response = await fetch(src);
      const text = (await response.text()).slice(0, LIMIT);
      if (src !== this._loaded) return;
      const name = this.getAttribute('filename') ?? '';
      const markdown = this.getAttribute('content-type') === 'text/markdown' || /\.(md|markdown)$/i.test(name);
      const block = document.createElement(markdown ? 'div' : 'pre');
      block.className = markdown ? 'preview-markdown' : 'preview-text';
      if (markdown) block.innerHTML = renderMarkdown(text);
      else block.textContent = text;
      this.replaceChildren(block);
    } catch (e) {
      this.textContent = `Failed to load preview: ${e?.message ?? e}`;
    }
  }
}

if (!customElements.get('zarn-preview-text')) customElements.define('zarn-preview-text', ZarnPreviewText);
