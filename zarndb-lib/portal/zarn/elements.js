// Element builder: DOM from chained tag factories, never from HTML strings.
//   elements.button.class('primary').onClick(fn)('Save').build(document)

const SVG_NS = 'http://www.w3.org/2000/svg';

const SVG_TAGS = new Set([
  'a', 'altglyph', 'altglyphdef', 'altglyphitem', 'animate', 'animatecolor', 'animatemotion', 'animatetransform',
  'circle', 'clippath', 'color-profile', 'cursor', 'defs', 'desc', 'ellipse', 'feblend', 'fecolormatrix',
  'fecomponenttransfer', 'fecomposite', 'feconvolvematrix', 'fediffuselighting', 'fedisplacementmap',
  'fedistantlight', 'feflood', 'fefunca', 'fefuncb', 'fefuncg', 'fefuncr', 'fegaussianblur', 'feimage', 'femerge',
  'femergenode', 'femorphology', 'feoffset', 'fepointlight', 'fespecularlighting', 'fespotlight', 'fetile',
  'feturbulence', 'filter', 'font', 'font-face', 'font-face-format', 'font-face-name', 'font-face-src',
  'font-face-uri', 'foreignobject', 'g', 'glyph', 'glyphref', 'hkern', 'image', 'line', 'lineargradient', 'marker',
  'mask', 'metadata', 'missing-glyph', 'mpath', 'path', 'pattern', 'polygon', 'polyline', 'radialgradient', 'rect',
  'set', 'stop', 'svg', 'switch', 'symbol', 'text', 'textpath', 'tref', 'tspan', 'use', 'view', 'vkern',
]);
// 'a' and 'set' are HTML names too; only the SVG-only ones switch namespace.
SVG_TAGS.delete('a');

const SVG_CAMEL_ATTRS = new Set([
  'viewBox', 'preserveAspectRatio', 'refX', 'refY', 'stdDeviation', 'markerWidth', 'markerHeight', 'markerUnits',
  'patternUnits', 'patternContentUnits', 'patternTransform', 'gradientUnits', 'gradientTransform', 'spreadMethod',
  'clipPathUnits', 'maskUnits', 'maskContentUnits', 'filterUnits', 'primitiveUnits', 'textLength', 'lengthAdjust',
  'startOffset', 'baseFrequency', 'numOctaves', 'kernelMatrix', 'kernelUnitLength', 'tableValues', 'targetX',
  'targetY', 'pathLength', 'specularConstant', 'specularExponent', 'surfaceScale', 'diffuseConstant', 'edgeMode',
  'limitingConeAngle', 'pointsAtX', 'pointsAtY', 'pointsAtZ', 'preserveAlpha', 'xChannelSelector',
  'yChannelSelector', 'viewTarget', 'zoomAndPan', 'attributeName', 'attributeType', 'calcMode', 'keyPoints',
  'keySplines', 'keyTimes', 'repeatCount', 'repeatDur', 'requiredExtensions', 'requiredFeatures', 'systemLanguage',
  'glyphRef', 'baseProfile', 'contentScriptType', 'contentStyleType', 'externalResourcesRequired',
]);

const VOID_TAGS = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param',
  'source', 'track', 'wbr']);
const BOOLEAN_ATTRS = new Set(['disabled', 'checked', 'hidden']);

export function isVoidTag(tagName) {
  const name = String(tagName);
  return VOID_TAGS.has(name.slice(name.lastIndexOf(':') + 1).toLowerCase());
}

export function isSVGElement(tagName) {
  return SVG_TAGS.has(String(tagName).toLowerCase());
}

export function encodeAttributeValue(value) {
  return String(value).replace(/["&]/g, (c) => (c === '"' ? '&#34;' : '&#38;'));
}

function domAttributeName(name) {
  if (SVG_CAMEL_ATTRS.has(name)) return name;
  return name.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());
}

function isAbsent(value) {
  return value === null || value === undefined || value === false;
}

function setAttribute(el, name, value) {
  if (name === 'textContent' || name === 'innerText') {
    el[name] = value === null || value === undefined ? '' : String(value);
    return;
  }
  if (name === 'class' || name === 'className') {
    el.setAttribute('class', value === null || value === undefined ? '' : String(value));
    return;
  }
  const dom = domAttributeName(name);
  if (isAbsent(value)) el.removeAttribute(dom);
  else el.setAttribute(dom, BOOLEAN_ATTRS.has(name) ? '' : String(value));
}

function applyBound(el, attributeName, value) {
  if (attributeName !== null) {
    setAttribute(el, attributeName, value);
    return;
  }
  if (value === null || value === undefined) return;
  if (typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) setAttribute(el, k, v);
  } else {
    el.textContent = String(value);
  }
}

function passes(filters, changed) {
  if (filters === undefined || filters === null) return true;
  if (Array.isArray(filters)) return filters.some((k) => changed.has(k));
  if (filters instanceof RegExp) return [...changed].some((k) => filters.test(String(k)));
  if (typeof filters === 'function') return Boolean(filters(changed));
  return true;
}

function flattenChildren(children, out = []) {
  for (const c of children) {
    if (Array.isArray(c)) flattenChildren(c, out);
    else if (c === null || c === undefined || typeof c === 'symbol' || Number.isNaN(c)) continue;
    else if (c instanceof ElementDefinition) out.push(c);
    else if (c !== null && typeof c === 'object' && typeof c.nodeType === 'number') {
      out.push(new ElementDefinition('#raw', { node: c }));
    } else out.push(new ElementDefinition('#text', { value: String(c) }));
  }
  return out;
}

export class ElementDefinition {
  constructor(tagName, attributes = {}, children = [], events = [], bindings = [], context = null) {
    this.tagName = tagName;
    this.attributes = attributes;
    this.children = children;
    this.events = events;
    this.bindings = bindings;
    this._context = context;
  }

  build(document, inherited = null) {
    const context = this._context ?? inherited;
    if (this.tagName === '#text') return document.createTextNode(String(this.attributes.value ?? ''));
    if (this.tagName === '#raw') return this.attributes.node;
    if (this.tagName === '#fragment') return this.children.map((c) => c.build(document, context));

    const { namespaceURI, is } = this.attributes;
    const options = is ? { is } : undefined;
    let el;
    if (namespaceURI) el = document.createElementNS(namespaceURI, this.tagName, options);
    else if (isSVGElement(this.tagName)) el = document.createElementNS(SVG_NS, this.tagName, options);
    else el = document.createElement(this.tagName, options);

    for (const [name, value] of Object.entries(this.attributes)) {
      if (name === 'namespaceURI' || name === 'is') continue;
      const dom = domAttributeName(name);
      if (isAbsent(value)) continue;
      el.setAttribute(dom, BOOLEAN_ATTRS.has(name) ? '' : String(value));
    }
    for (const { eventName, handler } of this.events) {
      el.addEventListener(eventName, context ? (e) => handler.call(context, e) : handler);
    }
    if (this.bindings.length > 0) {
      const state = context?._state;
      if (!state) throw new Error('bind() requires a context with _state — call .context(owner) first');
      el.__bindings = el.__bindings ?? [];
      for (const { attributeName, callback, filters } of this.bindings) {
        const compute = () => callback.call(context, state, context);
        applyBound(el, attributeName, compute());
        const ref = new WeakRef(el);
        const listener = (changed) => {
          const target = ref.deref();
          if (!target) {
            listener.dead = true;
            return;
          }
          if (passes(filters, changed)) applyBound(target, attributeName, compute());
        };
        state.on('*', listener);
        el.__bindings.push(() => state.off('*', listener));
      }
    }
    for (const child of this.children) {
      const built = child.build(document, context);
      if (Array.isArray(built)) el.append(...built);
      else el.append(built);
    }
    return el;
  }

  toString() {
    if (this.tagName === '#text') {
      return String(this.attributes.value ?? '').replace(/</g, '&lt;').replace(/>/g, '&gt;');
    }
    if (this.tagName === '#fragment') return this.children.map(String).join('');
    if (this.tagName === '#raw') {
      const node = this.attributes.node;
      return node?.outerHTML ?? node?.textContent ?? '';
    }
    const tag = String(this.tagName).toLowerCase();
    let attrs = '';
    for (const [name, value] of Object.entries(this.attributes)) {
      const dom = domAttributeName(name);
      attrs += value === null || value === undefined ? ` ${dom}` : ` ${dom}="${encodeAttributeValue(value)}"`;
    }
    if (isVoidTag(tag)) return `<${tag}${attrs}>`;
    return `<${tag}${attrs}>${this.children.map(String).join('')}</${tag}>`;
  }
}

export function Term(value) {
  return new ElementDefinition('#text', { value: String(value) });
}

// A builder is immutable: each step returns a new one, so a factory kept in a
// variable never carries the attributes of an earlier use.
function makeBuilder(tagName, state) {
  const finish = (children) =>
    new ElementDefinition(tagName, { ...state.attributes }, flattenChildren(children), [...state.events],
      [...state.bindings], state.context);
  const next = (changes) => makeBuilder(tagName, { ...state, pending: null, ...changes });
  // A pending attribute followed by another step becomes true.
  const settled = () =>
    state.pending ? { ...state, attributes: { ...state.attributes, [state.pending]: true }, pending: null } : state;

  const target = function builder(...args) {
    if (state.pending) {
      return next({ attributes: { ...state.attributes, [state.pending]: args[0] } });
    }
    return finish(args);
  };
  return new Proxy(target, {
    apply(_t, _this, args) {
      return target(...args);
    },
    get(t, prop) {
      if (prop === 'prototype' || prop === 'constructor') return t[prop];
      if (typeof prop === 'symbol') return undefined;
      if (prop === 'bindState') {
        const attributeName = state.pending;
        return (callback, filters) => {
          const base = { ...state, pending: null };
          return makeBuilder(tagName, { ...base, bindings: [...base.bindings, { attributeName, callback, filters }] });
        };
      }
      const s = settled();
      const step = (changes) => makeBuilder(tagName, { ...s, ...changes });
      if (prop === 'build') {
        return (document) => new ElementDefinition(tagName, { ...s.attributes }, [], [...s.events], [...s.bindings],
          s.context).build(document);
      }
      if (prop === 'context') return (owner) => step({ context: owner });
      if (/^on[A-Z]/.test(prop)) {
        const eventName = prop[2].toLowerCase() + prop.slice(3);
        return (handler) => step({ events: [...s.events, { eventName, handler }] });
      }
      return makeBuilder(tagName, { ...s, pending: prop });
    },
  });
}

const EMPTY_STATE = { attributes: {}, events: [], bindings: [], context: null, pending: null };

export const elements = new Proxy({}, {
  get(_t, prop) {
    if (typeof prop === 'symbol') return undefined;
    if (prop === 'Term' || prop === '$TEXT') return Term;
    return makeBuilder(prop, EMPTY_STATE);
  },
});
