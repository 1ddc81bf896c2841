// A small selector and manipulation wrapper over a list of DOM nodes.

const isNode = (n) => n !== null && typeof n === 'object' && typeof n.nodeType === 'number';
const isElement = (n) => isNode(n) && n.nodeType === 1;
const isEventTarget = (n) => isNode(n) && (n.nodeType === 1 || n.nodeType === 9 || n.nodeType === 11);

function classNames(args) {
  const out = [];
  for (const a of args) {
    if (Array.isArray(a)) out.push(...classNames(a));
    else if (typeof a === 'string') out.push(...a.split(/\s+/).filter(Boolean));
  }
  return out;
}

function resolveTarget(target) {
  if (typeof target === 'string') return document.querySelector(target);
  return isNode(target) ? target : null;
}

function unique(nodes) {
  return [...new Set(nodes)];
}

export class QueryEngine {
  constructor(nodes = [], root = null) {
    this._elements = [...nodes];
    this._root = root;
    return new Proxy(this, {
      get(target, prop, receiver) {
        if (typeof prop === 'string' && /^\d+$/.test(prop)) return target._elements[Number(prop)];
        if (prop in target) {
          const v = Reflect.get(target, prop, receiver);
          return typeof v === 'function' ? v.bind(receiver) : v;
        }
        const arrayMethod = Array.prototype[prop];
        if (typeof prop === 'string' && typeof arrayMethod === 'function') {
          return (...args) => {
            const result = arrayMethod.apply(target._elements, args);
            if (Array.isArray(result) && result.length > 0 && result.every(isElement)) {
              return new QueryEngine(result, target._root);
            }
            return result;
          };
        }
        return undefined;
      },
    });
  }

  get length() {
    return this._elements.length;
  }

  [Symbol.iterator]() {
    return this._elements[Symbol.iterator]();
  }

  toArray() {
    return [...this._elements];
  }

  _wrap(nodes) {
    return new QueryEngine(nodes, this._root);
  }

  first() {
    return this._wrap(this._elements.slice(0, 1));
  }

  last() {
    return this._wrap(this._elements.slice(-1));
  }

  add(...more) {
    const extra = $(more.flat ? more.flat() : more).toArray().filter(isElement);
    return this._wrap(unique([...this._elements, ...extra]));
  }

  subtract(...less) {
    const drop = new Set($(less.flat()).toArray());
    return this._wrap(this._elements.filter((n) => !drop.has(n)));
  }

  find(selector) {
    return this._wrap(unique(this._elements.flatMap((n) =>
      typeof n.querySelectorAll === 'function' ? [...n.querySelectorAll(selector)] : [])));
  }

  closest(selector) {
    return this._wrap(unique(this._elements.map((n) => (isElement(n) ? n.closest(selector) : null)).filter(Boolean)));
  }

  parent() {
    return this._wrap(unique(this._elements.map((n) => n.parentNode).filter(Boolean)));
  }

  on(event, handler, options) {
    for (const n of this._elements) if (isEventTarget(n)) n.addEventListener(event, handler, options);
    return this;
  }

  off(event, handler, options) {
    for (const n of this._elements) if (isEventTarget(n)) n.removeEventListener(event, handler, options);
    return this;
  }

  addClass(...names) {
    const list = classNames(names);
    for (const n of this._elements) if (isElement(n)) n.classList.add(...list);
    return this;
  }

  removeClass(...names) {
    const list = classNames(names);
    for (const n of this._elements) if (isElement(n)) n.classList.remove(...list);
    return this;
  }

  toggleClass(...names) {
    const list = classNames(names);
    for (const n of this._elements) if (isElement(n)) for (const c of list) n.classList.toggle(c);
    return this;
  }

  attr(name, value) {
    if (value === undefined) {
      const n = this._elements[0];
      return isElement(n) ? n.getAttribute(name) : undefined;
    }
    for (const n of this._elements) if (isElement(n)) n.setAttribute(name, String(value));
    return this;
  }

  data(key, value) {
    return this.attr(`data-${key}`, value);
  }

  text(value) {
    if (value === undefined) return this._elements[0]?.textContent;
    for (const n of this._elements) n.textContent = String(value);
    return this;
  }

  html(value) {
    if (value === undefined) return this._elements[0]?.innerHTML;
    for (const n of this._elements) if (isElement(n)) n.innerHTML = String(value);
    return this;
  }

  css(property, value) {
    if (value === undefined) {
      const n = this._elements[0];
      return isElement(n) ? getComputedStyle(n).getPropertyValue(property) : undefined;
    }
    for (const n of this._elements) if (isElement(n)) n.style.setProperty(property, String(value));
    return this;
  }

  appendTo(target) {
    const t = resolveTarget(target);
    if (t) t.append(...this._elements);
    return this;
  }

  prependTo(target) {
    const t = resolveTarget(target);
    if (t) t.prepend(...this._elements);
    return this;
  }

  replaceChildrenOf(target) {
    const t = resolveTarget(target);
    if (t) t.replaceChildren(...this._elements);
    return this;
  }

  remove() {
    for (const n of this._elements) n.remove?.();
    return this;
  }

  empty() {
    for (const n of this._elements) if (isElement(n) || n.nodeType === 11) n.replaceChildren();
    return this;
  }
}

export function $(input, root) {
  if (typeof input === 'string') return new QueryEngine([...(root ?? document).querySelectorAll(input)], root ?? null);
  if (input instanceof QueryEngine) return new QueryEngine(input.toArray(), root ?? null);
  if (Array.isArray(input)) return new QueryEngine(input.filter(isNode), root ?? null);
  if (typeof NodeList !== 'undefined' && (input instanceof NodeList || input instanceof HTMLCollection)) {
    return new QueryEngine([...input], root ?? null);
  }
  if (isNode(input) && [1, 3, 9, 11].includes(input.nodeType)) return new QueryEngine([input], root ?? null);
  return new QueryEngine([], root ?? null);
}
