// Custom select: single or multiple choice, filtering, asynchronous search,
// creatable values, groups and separators. The list box lives in the body.

import { elements } from '../elements.js';
import { ReactiveState } from '../reactive-state.js';

const { div, span, input } = elements;

export class ZarnSelect extends HTMLElement {
  constructor() {
    super();
    this._state = new ReactiveState({ open: false, options: [], selected: [], highlighted: -1, filterTerm: '',
      loading: false, disabled: false });
    this._filterCallback = null;
    this._onDocDown = (e) => {
      if (!this._state.open) return;
      if (this.contains(e.target) || this._list?.contains(e.target)) return;
      this._close();
    };
    this._onResize = () => this._place();
    this._onKey = (e) => this._key(e);
  }

  get multiple() {
    return this.hasAttribute('multiple');
  }
  get creatable() {
    return this.hasAttribute('creatable');
  }
  get disabled() {
    return this.hasAttribute('disabled');
  }
  set disabled(v) {
    this.toggleAttribute('disabled', Boolean(v));
    this._state.disabled = Boolean(v);
  }
  get options() {
    return this._state.options;
  }
  get filterCallback() {
    return this._filterCallback;
  }
  set filterCallback(fn) {
    this._filterCallback = fn;
  }
  get value() {
    return this._state.selected[0]?.value ?? '';
  }
  set value(v) {
    if (v === '' || v === null || v === undefined) this._setSelected([]);
    else {
      const o = this._flat().find((x) => x.value === String(v));
      if (o) this._setSelected([{ value: o.value, label: o.label }]);
    }
  }
  get values() {
    return this._state.selected.map((s) => s.value);
  }
  set values(list) {
    const flat = this._flat();
    this._setSelected((list ?? []).map((v) => flat.find((o) => o.value === String(v))).filter(Boolean)
      .map((o) => ({ value: o.value, label: o.label })));
  }

  setOptions(list) {
    this._state.options = Array.isArray(list) ? list : [];
    if (this._state.open) this._renderList();
  }

  // Every selectable option, groups opened up.
  _flat(options = this._state.options) {
    const out = [];
    for (const o of options) {
      if (o.type === 'separator') continue;
      if (o.type === 'group') out.push(...this._flat(o.items ?? []));
      else out.push({ ...o, value: String(o.value), label: String(o.label ?? o.value) });
    }
    return out;
  }

  connectedCallback() {
    if (!this._trigger) {
      const staticOptions = [...this.querySelectorAll(':scope > option')];
      if (staticOptions.length > 0) {
        this._state.options = staticOptions.map((o) => ({ value: o.value, label: o.textContent.trim(),
          icon: o.dataset.icon, disabled: o.disabled }));
        const marked = staticOptions.filter((o) => o.hasAttribute('selected'));
        if (this._state.selected.length === 0 && marked.length > 0) {
          this._state.selected = (this.multiple ? marked : marked.slice(0, 1))
            .map((o) => ({ value: o.value, label: o.textContent.trim() }));
        }
        for (const o of staticOptions) o.remove();
      }
      this._hidden = input.type('hidden').class('zarn-select__hidden').name(this.getAttribute('name'))
        .required(this.hasAttribute('required'))().build(document);
      this._trigger = div.class('zarn-select__trigger').role('combobox').ariaExpanded('false')
        .ariaHaspopup('listbox').tabindex('0')
        .ariaLabel(this.getAttribute('aria-label') ?? this.getAttribute('placeholder') ?? 'Select')
        .onClick((e) => {
          if (e.target.closest('.zarn-select__pill-close')) return;
          if (this._state.open) {
            if (!e.target.closest('.zarn-select__filter')) this._close();
          } else this._open();
        })().build(document);
      this._content = span.class('zarn-select__content')().build(document);
      this._trigger.append(this._content, span.class('zarn-select__chevron').ariaHidden('true')('\u25be').build(document));
      this.append(this._hidden, this._trigger);
      this._state.disabled = this.disabled;
      if (this.hasAttribute('value')) this._applyValueAttr(this.getAttribute('value'));
      this._renderTrigger();
    }
    document.addEventListener('mousedown', this._onDocDown);
    document.addEventListener('keydown', this._onKey);
    window.addEventListener('resize', this._onResize);
  }

  disconnectedCallback() {
    document.removeEventListener('mousedown', this._onDocDown);
    document.removeEventListener('keydown', this._onKey);
    window.removeEventListener('resize', this._onResize);
    this._list?.remove();
    this._list = null;
  }

  static get observedAttributes() {
    return ['value', 'disabled'];
  }

  attributeChangedCallback(name, _old, value) {
    if (!this._trigger) return;
    if (name === 'value') this._applyValueAttr(value ?? '');
    if (name === 'disabled') this._state.disabled = value !== null;
  }

  _applyValueAttr(text) {
    if (this.multiple) this.values = String(text).split(',').map((s) => s.trim()).filter(Boolean);
    else this.value = String(text).trim();
  }

  _setSelected(list) {
    this._state.selected = list;
    this._renderTrigger();
  }

  _emit(name, detail) {
    const bubbles = name === 'change' || name === 'input';
    this.dispatchEvent(new CustomEvent(name, { bubbles, detail }));
  }

  _renderTrigger() {
    if (!this._content) return;
    const selected = this._state.selected;
    this._hidden.value = this.multiple ? this.values.join(',') : this.value;
    const pill = (s, closable) => span.class('zarn-select__pill')(
      span.class('zarn-select__pill-label')(s.label),
      closable ? span.class('zarn-select__pill-close').ariaLabel('Remove').onMousedown((e) => {
        e.preventDefault();
        e.stopPropagation();
        this._deselect(s.value);
      })('\u00d7') : null,
    );
    const filter = () => input.class('zarn-select__filter').type('text').autocomplete('off')
      .placeholder(selected.length === 0 ? (this.getAttribute('placeholder') ?? 'Select...') : null)
      .value(this._state.filterTerm)
      .onInput((e) => this._typed(e.target.value)).onKeydown((e) => this._filterKey(e))();
    let parts;
    if (this.multiple) parts = [selected.map((s) => pill(s, true)), filter()];
    else if (selected.length === 0) {
      parts = this.creatable ? [filter()]
        : [span.class('zarn-select__placeholder')(this.getAttribute('placeholder') ?? 'Select...')];
    } else parts = [pill(selected[0], this.creatable)];
    this._content.replaceChildren(...parts.flat().map((d) => d.build(document)));
  }

  _filterInput() {
    return this._content?.querySelector('.zarn-select__filter') ?? null;
  }

  _open() {
    if (this._state.open || this.disabled || this._state.disabled) return;
    this._state.open = true;
    this._trigger.setAttribute('aria-expanded', 'true');
    this._trigger.classList.add('zarn-select__trigger--open');
    this._list = div.class('zarn-select__dropdown').role('listbox')().build(document);
    document.body.append(this._list);
    this._renderList();
    this._place();
    this._emit('open');
    if (this.multiple) this._filterInput()?.focus();
  }

  _close() {
    if (!this._state.open) return;
    this._state.open = false;
    this._trigger.setAttribute('aria-expanded', 'false');
    this._trigger.classList.remove('zarn-select__trigger--open');
    this._list?.remove();
    this._list = null;
    this._state.filterTerm = '';
    this._state.highlighted = -1;
    const f = this._filterInput();
    if (f) f.value = '';
    this._emit('close');
  }

  _place() {
    if (!this._list) return;
    const r = this._trigger.getBoundingClientRect();
    const height = this._list.offsetHeight || 200;
    const below = window.innerHeight - r.bottom;
    const above = r.top;
    const up = below < height && above > below;
    Object.assign(this._list.style, {
      position: 'fixed', left: `${r.left}px`, width: `${r.width}px`,
      top: up ? `${Math.max(0, r.top - height)}px` : `${r.bottom}px`,
    });
  }

  _visible() {
    const term = this._state.filterTerm.toLowerCase();
    if (!term || this._filterCallback) return this._state.options;
    const keep = (list) => {
      const out = [];
      for (const o of list) {
        if (o.type === 'separator') continue;
        if (o.type === 'group') {
          const items = keep(o.items ?? []);
          if (items.length > 0) out.push({ ...o, items });
        } else if (String(o.label ?? o.value).toLowerCase().includes(term)) out.push(o);
      }
      return out;
    };
    return keep(this._state.options);
  }

  _selectable() {
    return this._flat(this._visible());
  }

  _renderList() {
    if (!this._list) return;
    const rows = [];
    const visible = this._visible();
    const selectable = this._flat(visible);
    const selectedValues = new Set(this.values);
    if (this._state.loading) rows.push(div.class('zarn-select__message')('Searching...'));
    else if (selectable.length === 0) {
      rows.push(div.class('zarn-select__message')(this._state.filterTerm
        ? `No matches for '${this._state.filterTerm}'` : 'No options available'));
    } else {
      let index = 0;
      const optionRow = (o) => {
        const i = index++;
        const classes = ['zarn-select__option'];
        if (selectedValues.has(String(o.value))) classes.push('zarn-select__option--selected');
        if (i === this._state.highlighted) classes.push('zarn-select__option--highlighted');
        if (o.disabled) classes.push('zarn-select__option--disabled');
        const pick = (e) => {
          e.preventDefault();
          if (!o.disabled) this._pick({ value: String(o.value), label: String(o.label ?? o.value) });
        };
        return div.class(classes.join(' ')).role('option').ariaSelected(String(selectedValues.has(String(o.value))))
          .dataIndex(String(i))
          .onMouseenter(() => {
            if (!o.disabled) this._highlight(i);
          }).onMousedown(pick).onTouchstart(pick)(
            o.icon ? span.class('zarn-select__icon')(o.icon) : null,
            span.class('zarn-select__label')(String(o.label ?? o.value)),
          );
      };
      const walk = (list) => {
        for (const o of list) {
          if (o.type === 'separator') rows.push(div.class('zarn-select__separator').role('separator')());
          else if (o.type === 'group') {
            rows.push(div.class('zarn-select__group')(o.icon ? span.class('zarn-select__icon')(o.icon) : null,
              span(String(o.label ?? ''))));
            for (const item of o.items ?? []) {
              if (item.type !== 'separator' && item.type !== 'group') rows.push(optionRow(item));
            }
          } else rows.push(optionRow(o));
        }
      };
      walk(visible);
    }
    this._list.replaceChildren(...rows.map((r) => r.build(document)));
  }

  _highlight(i) {
    this._state.highlighted = i;
    if (!this._list) return;
    for (const row of this._list.querySelectorAll('.zarn-select__option')) {
      const on = Number(row.dataset.index) === i;
      row.classList.toggle('zarn-select__option--highlighted', on);
      if (on) row.scrollIntoView?.({ block: 'nearest' });
    }
  }

  _move(step) {
    const list = this._selectable();
    if (list.length === 0) return;
    let i = this._state.highlighted;
    for (let tries = 0; tries < list.length; tries++) {
      i = (i + step + list.length) % list.length;
      if (!list[i].disabled) {
        this._highlight(i);
        return;
      }
    }
  }

  _pick(entry) {
    if (this.multiple) {
      if (this.values.includes(entry.value)) {
        this._deselect(entry.value);
        return;
      }
      this._setSelected([...this._state.selected, entry]);
      this._emit('selected', entry);
      this._state.filterTerm = '';
      this._renderTrigger();
      this._renderList();
      this._filterInput()?.focus();
    } else {
      this._setSelected([entry]);
      this._emit('selected', entry);
      this._close();
    }
    this._emit('change');
    this._emit('input');
  }

  _deselect(value) {
    const entry = this._state.selected.find((s) => s.value === value);
    if (!entry) return;
    this._setSelected(this._state.selected.filter((s) => s.value !== value));
    this._emit('deselected', entry);
    if (this._state.selected.length === 0) this._emit('clear');
    this._emit('change');
    this._emit('input');
    if (this._state.open) this._renderList();
  }

  _typed(text) {
    this._state.filterTerm = text;
    this._state.highlighted = -1;
    if (!this._state.open) this._open();
    if (this._filterCallback) {
      this._state.loading = true;
      this._renderList();
      clearTimeout(this._searchTimer);
      this._searchTimer = setTimeout(async () => {
        try {
          const result = await this._filterCallback(text);
          if (Array.isArray(result)) this._state.options = result;
        } catch (e) {
          console.error(e);
        } finally {
          this._state.loading = false;
          this._renderList();
        }
      }, 200);
    } else this._renderList();
  }

  _filterKey(e) {
    const text = e.target.value;
    if (this.creatable && (e.key === 'Enter' || e.key === ',')) {
      const highlighted = this._selectable()[this._state.highlighted];
      if (e.key === 'Enter' && highlighted && !highlighted.disabled) return;
      e.preventDefault();
      e.stopPropagation();
      const value = text.trim();
      if (!value) return;
      if (this.values.includes(value)) {
        this._state.filterTerm = '';
        e.target.value = '';
        return;
      }
      const entry = { value, label: value };
      if (this.multiple) {
        this._setSelected([...this._state.selected, entry]);
        this._state.filterTerm = '';
        this._renderTrigger();
        this._filterInput()?.focus();
        if (this._state.open) this._renderList();
      } else {
        this._state.filterTerm = '';
        this._setSelected([entry]);
        this._close();
      }
      this._emit('selected', entry);
      this._emit('change');
      this._emit('input');
      return;
    }
    if (e.key === 'Backspace' && text === '' && this.multiple && this._state.selected.length > 0) {
      this._deselect(this._state.selected.at(-1).value);
    }
  }

  _key(e) {
    if (!this.contains(document.activeElement)) return;
    const open = this._state.open;
    if (e.key === 'Escape') {
      if (open) {
        e.preventDefault();
        this._close();
        this._trigger.focus();
      }
    } else if (e.key === 'Enter') {
      if (e.defaultPrevented) return;
      e.preventDefault();
      if (!open) this._open();
      else {
        const o = this._selectable()[this._state.highlighted];
        if (o && !o.disabled) this._pick({ value: String(o.value), label: String(o.label ?? o.value) });
      }
    } else if (e.key === 'Tab') {
      this._close();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (!open) this._open();
      else this._move(e.key === 'ArrowDown' ? 1 : -1);
    } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey &&
      !e.target.classList?.contains('zarn-select__filter')) {
      if (!open) this._open();
      const list = this._selectable();
      const i = list.findIndex((o) => !o.disabled && o.label.toLowerCase().startsWith(e.key.toLowerCase()));
      if (i >= 0) this._highlight(i);
    }
  }
}

if (!customElements.get('zarn-select')) customElements.define('zarn-select', ZarnSelect);
