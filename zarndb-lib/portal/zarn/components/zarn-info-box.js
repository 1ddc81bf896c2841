// Hint box: an icon and the element's own content, rendered once.

import { elements } from '../elements.js';

const { div, svg, circle, line, path } = elements;

export class ZarnInfoBox extends HTMLElement {
  connectedCallback() {
    if (this._rendered) return;
    this._rendered = true;
    const warning = this.hasAttribute('warning');
    const compact = this.hasAttribute('compact');
    const size = compact ? (warning ? 20 : 16) : (warning ? 24 : 20);
    const color = warning ? '#d29922' : '#58a6ff';
    const shapes = warning
      ? [path.d('M12 3 L22 20 H2 Z')(), line.x1('12').y1('9').x2('12').y2('13')(), line.x1('12').y1('17').x2('12.01').y2('17')()]
      : [circle.cx('12').cy('12').r('10')(), line.x1('12').y1('16').x2('12').y2('12')(), line.x1('12').y1('8').x2('12.01').y2('8')()];
    const icon = svg.class('zarn-info-box__icon').width(String(size)).height(String(size)).viewBox('0 0 24 24')
      .fill('none').stroke(color).strokeWidth('2').strokeLinecap('round').strokeLinejoin('round')
      .ariaHidden('true')(shapes);
    // The content is the author's own markup, moved as nodes.
    const content = div.class('zarn-info-box__content')([...this.childNodes]);
    this.replaceChildren(div.class('zarn-info-box__container')(icon, content).build(document));
  }
}

if (!customElements.get('zarn-info-box')) customElements.define('zarn-info-box', ZarnInfoBox);
