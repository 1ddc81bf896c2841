// The component library and client core inside the browser: each case runs
// in the page against the modules the server serves.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, launchBrowser, openPage } from './harness.mjs';

let server;
let browser;
let page;

before(async () => {
  server = await new Server({ auth: 'self' }).start();
  browser = await launchBrowser();
  page = await openPage(browser);
  // A bare document of the server's origin: modules load, the shell does not run.
  await page.route('**/blank', (route) => route.fulfill({ contentType: 'text/html',
    body: '<!DOCTYPE html><html><head><link rel="stylesheet" href="/shared/styles/components.css"></head><body></body></html>' }));
  await page.goto(server.url('/blank'));
});
after(async () => {
  await browser?.close();
  await server?.dispose();
});

test('element builder: attributes, children, SVG, void tags, bindings', async () => {
  const r = await page.evaluate(async () => {
    const { elements, isVoidTag, ElementDefinition } = await import('/zarn/elements.js');
    const { ReactiveState } = await import('/zarn/reactive-state.js');
    const { div, input, svg, circle, span } = elements;
    const out = {};
    const a = input.disabled(false).checked(null).title(null)().build(document);
    out.absent = ['disabled', 'checked', 'title'].map((n) => a.hasAttribute(n));
    const b = input.checked('')().build(document);
    out.checkedEmpty = b.getAttribute('checked');
    const c = div('a', ['b', ['c']], null, NaN, 0).build(document);
    out.children = [...c.childNodes].map((n) => [n.nodeType, n.textContent]);
    const s = svg.viewBox('0 0 10 10').strokeWidth('2')(circle.r('3')()).build(document);
    out.svg = [s.namespaceURI, s.firstChild.namespaceURI, s.getAttribute('viewBox'), s.getAttribute('stroke-width'),
      s.hasAttribute('viewbox') && s.getAttribute('viewbox') !== s.getAttribute('viewBox')];
    out.voids = [isVoidTag('abbr'), isVoidTag('colgroup'), isVoidTag('svg:br'), isVoidTag('IMG')];
    out.aria = div.ariaLabel('x').dataFooBar('y')().build(document).outerHTML;
    out.pendingTrue = input.required.type('text')().build(document).getAttribute('required');
    // Factories keep no state between uses.
    const first = span.class('one')('1');
    const second = span('2');
    out.fresh = [first.attributes.class, second.attributes.class];
    out.text = String(div.title('a"b&c')(span('<x>')));
    out.textNode = elements.Term('hi') instanceof ElementDefinition;
    // Text never becomes markup.
    const hostile = div('<img src=x onerror=window.__x=1>').build(document);
    document.body.append(hostile);
    out.hostile = hostile.querySelector('img') === null;
    // Bindings repaint after a flush and need a context with _state.
    const owner = { _state: new ReactiveState({ label: 'a', shown: false }) };
    const bound = span.context(owner).hidden.bindState((st) => !st.shown).bindState((st) => st.label)().build(document);
    out.bound0 = [bound.textContent, bound.hasAttribute('hidden')];
    owner._state.label = 'b';
    owner._state.shown = true;
    await Promise.resolve();
    out.bound1 = [bound.textContent, bound.hasAttribute('hidden')];
    try {
      span.bindState(() => 'x')().build(document);
      out.unbound = 'no error';
    } catch (e) {
      out.unbound = e.message;
    }
    return out;
  });
  assert.deepEqual(r.absent, [false, false, false]);
  assert.equal(r.checkedEmpty, '');
  assert.deepEqual(r.children, [[3, 'a'], [3, 'b'], [3, 'c'], [3, '0']]);
  assert.deepEqual(r.svg.slice(0, 4), ['http://www.w3.org/2000/svg', 'http://www.w3.org/2000/svg', '0 0 10 10', '2']);
  assert.deepEqual(r.voids, [false, false, true, true]);
  assert.equal(r.aria, '<div aria-label="x" data-foo-bar="y"></div>');
  assert.equal(r.pendingTrue, 'true');
  assert.deepEqual(r.fresh, ['one', undefined]);
  assert.equal(r.text, '<div title="a&#34;b&#38;c"><span>&lt;x&gt;</span></div>');
  assert.equal(r.textNode, true);
  assert.equal(r.hostile, true);
  assert.deepEqual(r.bound0, ['a', true]);
  assert.deepEqual(r.bound1, ['b', false]);
  assert.equal(r.unbound, 'bind() requires a context with _state — call .context(owner) first');
});

test('reactive state batches a stretch of changes into one flush', async () => {
  const r = await page.evaluate(async () => {
    const { ReactiveState } = await import('/zarn/reactive-state.js');
    const s = new ReactiveState({ a: 1, b: 2 });
    const calls = [];
    s.on('a', (keys) => calls.push(['a', [...keys].sort()]));
    s.on('*', (keys) => calls.push(['*', [...keys].sort()]));
    s.a = 5;
    s.b = 6;
    s.c = 7;
    const sync = calls.length;
    await Promise.resolve();
    const afterFlush = calls.slice();
    s.a = 5;
    await Promise.resolve();
    const same = calls.length - afterFlush.length;
    const order = [];
    s.on('b', () => order.push('first')).on('b', () => order.push('second'));
    s.b = 1;
    await Promise.resolve();
    const resetCalls = [];
    const t = new ReactiveState({ x: 1, y: 2 });
    t.on('*', (keys) => resetCalls.push([...keys].sort()));
    t.reset({});
    const once = [];
    t.once('x', () => once.push(1));
    t.x = 3;
    await Promise.resolve();
    t.x = 4;
    await Promise.resolve();
    return { sync, afterFlush, same, order, resetCalls, resetValues: [t.x === 4, 'y' in t], keys: Object.keys(s).sort(),
      json: JSON.stringify(s), once };
  });
  assert.equal(r.sync, 0);
  assert.deepEqual(r.afterFlush, [['a', ['a', 'b', 'c']], ['*', ['a', 'b', 'c']]]);
  assert.equal(r.same, 0);
  assert.deepEqual(r.order, ['second', 'first']);
  assert.deepEqual(r.resetCalls[0], ['x', 'y']);
  assert.deepEqual(r.resetValues, [true, true]);
  assert.deepEqual(r.keys, ['a', 'b', 'c']);
  assert.equal(r.json, '{"a":5,"b":1,"c":7}');
  assert.deepEqual(r.once, [1]);
});

test('query wrapper: inputs, text nodes, reads on empty lists', async () => {
  const r = await page.evaluate(async () => {
    const { $ } = await import('/zarn/query.js');
    const host = document.createElement('div');
    host.innerHTML = 'one<b class="x">two</b>three';
    const target = document.createElement('div');
    $([...host.childNodes]).appendTo(target);
    document.body.append(target);
    target.id = 'q-target';
    const empty = $('.does-not-exist');
    const b = $('#q-target b');
    b.addClass('y  z', ['w']).toggleClass('x');
    return {
      moved: [host.childNodes.length, target.childNodes.length],
      empty: [empty.length, empty.attr('id'), empty.text(), empty.remove().length],
      classes: b[0].className,
      filtered: $('#q-target').find('b').filter(() => true).length,
      other: [$(42).length, $(null).length, $(document).length],
    };
  });
  assert.deepEqual(r.moved, [0, 3]);
  assert.deepEqual(r.empty, [0, undefined, undefined, 0]);
  assert.equal(r.classes, 'y z w');
  assert.equal(r.filtered, 1);
  assert.deepEqual(r.other, [0, 0, 1]);
});

test('formatters and escaping', async () => {
  const r = await page.evaluate(async () => {
    const u = await import('/shared/utils.js');
    const v = await import('/shared/components/zarn-file-view-shared.js');
    return [
      u.formatBytes(0), u.formatBytes(1536), u.formatBytes(1024), u.formatBytes(2048), u.formatBytes(1024 ** 5 * 3),
      u.formatUptime(90061), u.formatUptime(59), u.formatUptime(3725), u.formatUptime(125), u.formatUptime(null),
      u.formatRate(9.5), u.formatRate(null), u.formatBytesRate(0), u.formatBytesRate(1024 ** 4 * 2),
      u.formatPercent(12.345), u.escapeAttr(`&"'<>`), u.escapeHtml('<a & b>'),
      u.formatDate(new Date(2024, 0, 2, 3, 4, 5).getTime()), u.formatDate(0),
      v.fileIcon(3), v.fileIcon(8), v.fileIcon(2), v.directionLabel('push_only'), v.directionArrow('x'),
      v.fileExtension('a.TAR.GZ'), v.isVideoFile('a.ogg'), v.isAudioFile('a.ogg'), v.isTextFile('Dockerfile'),
    ];
  });
  assert.deepEqual(r, [
    '0 B', '1.5 KB', '1 KB', '2 KB', '3072 TB',
    '1d 1h 1m', '59s', '1h 2m 5s', '2m 5s', '\u2014',
    '9.50', '\u2014', '0 B/s', '2048 GB/s',
    '12.3%', '&amp;&quot;&#39;&lt;&gt;', '&lt;a &amp; b&gt;',
    '2024/01/02 03:04:05', '\u2014',
    '\u{1F4C1}', '\u{1F517}', '\u{1F4C4}', 'Push \u2192', '\u2194',
    'gz', true, true, false,
  ]);
});

test('api.js: base URL, header merge, 401 clears the token', async () => {
  await page.route('**/base-a/system/**', (route) => {
    const auth = route.request().headers().authorization ?? '';
    const status = route.request().url().endsWith('/denied') ? 401 : route.request().url().endsWith('/forbidden') ? 403 : 200;
    route.fulfill({ status, contentType: 'text/plain', body: auth });
  });
  const r = await page.evaluate(async () => {
    const m = await import('/shared/api.js');
    m.setBaseUrl('/base-a///');
    localStorage.setItem('zarndb_token', 'T1');
    const base = m.getBaseUrl();
    const ok = await (await m.api('/system/stats')).text();
    const mine = await (await m.api('/system/stats', { headers: { Authorization: 'Bearer mine' } })).text();
    const forbidden = (await m.api('/system/forbidden')).status;
    let event = 0;
    window.addEventListener('zarndb:unauthorized', () => { event += 1; });
    let error = null;
    try {
      await m.api('/system/denied');
    } catch (e) {
      error = e.message;
    }
    m.setBaseUrl('');
    return { base, ok, mine, forbidden, error, event, token: localStorage.getItem('zarndb_token') };
  });
  assert.deepEqual(r, { base: '/base-a', ok: 'Bearer T1', mine: 'Bearer mine', forbidden: 403, error: 'Unauthorized',
    event: 1, token: null });
});

test('crudlify editor reads and writes patterns', async () => {
  const r = await page.evaluate(async () => {
    await import('/shared/components/zarn-crudlify.js');
    const read = (pattern) => {
      const el = document.createElement('zarn-crudlify');
      el.setAttribute('value', pattern);
      document.body.append(el);
      const on = [...el.querySelectorAll('.crudlify-flag.active')].map((b) => b.textContent).join('');
      const value = el.value;
      el.remove();
      return [on, value];
    };
    const el = document.createElement('zarn-crudlify');
    document.body.append(el);
    const start = el.value;
    el.querySelectorAll('.crudlify-flag')[1].click();
    const afterClick = el.value;
    el.querySelectorAll('.crudlify-flag')[0].dispatchEvent(new MouseEvent('click', { shiftKey: true, bubbles: true }));
    const inverted = el.value;
    el.value = 'c.u.l..y';
    const set = [el.value, el.querySelectorAll('.crudlify-flag.active').length, el.querySelector('[data-flag="y"]').title];
    el.remove();
    return { cases: ['........', 'crudlify', '.r..l...'].map(read), start, afterClick, inverted, set };
  });
  assert.deepEqual(r.cases, [['', '--------'], ['CRUDLIFY', 'crudlify'], ['RL', '-r--l---']]);
  assert.equal(r.start, '--------');
  assert.equal(r.afterClick, '-r------');
  assert.equal(r.inverted, 'c-udlify');
  assert.deepEqual(r.set, ['c-u-l--y', 4, 'Sync']);
});

test('hold-to-confirm: a full hold fires once; a short hold and the right button do not', async () => {
  await page.clock.install();
  await page.evaluate(async () => {
    await import('/zarn/components/zarn-confirm-button.js');
    document.body.insertAdjacentHTML('beforeend', '<zarn-confirm-button id="hold" label="Delete"></zarn-confirm-button>' +
      '<zarn-confirm-button id="done" label="Delete" confirmed-text="Deleted!"></zarn-confirm-button>' +
      '<zarn-confirm-button id="click" label="Go" duration="0"></zarn-confirm-button>');
    window.__confirms = { hold: 0, done: 0, click: 0 };
    for (const id of ['hold', 'done', 'click']) {
      document.getElementById(id).addEventListener('confirm', () => { window.__confirms[id] += 1; });
    }
  });
  const press = async (id, holdMs, button = 'left') => {
    const box = await page.locator(`#${id} button`).boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down({ button });
    await page.clock.runFor(holdMs);
    await page.mouse.up({ button });
    await page.clock.runFor(400);
  };
  const count = () => page.evaluate(() => ({ ...window.__confirms }));
  await press('hold', 500);
  assert.equal((await count()).hold, 0);
  await press('hold', 1000, 'right');
  assert.equal((await count()).hold, 0);
  await press('hold', 1000);
  assert.equal((await count()).hold, 1);
  await press('click', 0);
  assert.equal((await count()).click, 1);

  await press('done', 1000);
  const done = await page.evaluate(() => {
    const el = document.getElementById('done');
    return [el.querySelector('.zarn-confirm-btn-label').textContent, el.hasAttribute('disabled')];
  });
  assert.deepEqual(done, ['Deleted!', true]);
  await page.clock.runFor(5000);
  await page.clock.runFor(300);
  const back = await page.evaluate(() => {
    const el = document.getElementById('done');
    return [el.querySelector('.zarn-confirm-btn-label').textContent, el.hasAttribute('disabled')];
  });
  assert.deepEqual(back, ['Delete', false]);
  await page.clock.resume();
});

test('modal: overlay and Escape close unless disabled, one close event, focus trap', async () => {
  const r = await page.evaluate(async () => {
    await import('/zarn/components/zarn-modal.js');
    const make = (attrs) => {
      const m = document.createElement('zarn-modal');
      for (const [k, v] of Object.entries(attrs)) m.setAttribute(k, v);
      m.innerHTML = '<input id="m-first"><button id="m-mid">x</button><button slot="footer" id="m-last">ok</button>';
      let closes = 0;
      m.addEventListener('close', () => { closes += 1; });
      document.body.append(m);
      return { m, closes: () => closes };
    };
    const key = (k, shift = false) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true, cancelable: true }));
    const out = {};
    const a = make({ title: 'A' });
    out.footer = a.m.querySelector('.zarn-modal__footer #m-last') !== null && !a.m.querySelector('#m-last').hasAttribute('slot');
    out.title = a.m.querySelector('.zarn-modal__title').textContent;
    a.m.querySelector('.zarn-modal__overlay').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    out.overlay = [a.m.hidden, a.closes()];
    a.m.close();
    out.secondClose = a.closes();
    a.m.open();
    key('Escape');
    out.escape = [a.m.hidden, a.closes()];
    a.m.remove();

    const b = make({ title: 'B', 'disable-overlay-close': '' });
    b.m.querySelector('.zarn-modal__overlay').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    b.m.querySelector('.zarn-modal__dialog').dispatchEvent(new MouseEvent('click', { bubbles: true }));
    key('Escape');
    out.locked = [b.m.hidden, b.closes()];
    document.getElementById('m-last').focus();
    key('Tab');
    out.wrapForward = document.activeElement.className;
    key('Tab', true);
    out.wrapBack = document.activeElement.id;
    document.body.focus();
    key('Tab');
    out.fromOutside = document.activeElement.className;
    b.m.querySelector('.zarn-modal__close-btn').click();
    out.closeBtn = [b.m.hidden, b.closes()];
    b.m.remove();
    return out;
  });
  assert.deepEqual(r, {
    footer: true, title: 'A', overlay: [true, 1], secondClose: 1, escape: [true, 2], locked: [false, 0],
    wrapForward: 'zarn-modal__close-btn', wrapBack: 'm-last', fromOutside: 'zarn-modal__close-btn', closeBtn: [true, 1],
  });
});

test('prompt and confirm resolve once, with text kept as text', async () => {
  const r = await page.evaluate(async () => {
    const { ZarnPrompt } = await import('/zarn/components/zarn-prompt.js');
    const { showConfirm } = await import('/zarn/confirm.js');
    const p = ZarnPrompt.show({ title: 'Name', message: '<b>bold</b>', defaultValue: 'abc' });
    await new Promise((res) => requestAnimationFrame(res));
    const el = document.querySelector('zarn-prompt');
    const message = [el.querySelector('.zarn-prompt__message').textContent, el.querySelector('b') === null];
    el.querySelector('.zarn-prompt__input').value = 'typed';
    el.querySelector('.zarn-prompt__input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    const value = await p;
    const p2 = ZarnPrompt.show({ title: 'x' });
    document.querySelector('zarn-prompt .zarn-prompt__cancel-btn').click();
    const cancelled = await p2;
    const c = showConfirm('Delete?', '<i>x</i>', { danger: true });
    const modal = document.querySelector('zarn-modal');
    const confirmMsg = [modal.querySelector('.confirm-message').textContent,
      modal.querySelector('zarn-confirm-button').classList.contains('confirm-button-danger')];
    modal.querySelector('.confirm-actions .secondary').click();
    const declined = await c;
    return { message, value, cancelled, confirmMsg, declined, left: document.querySelectorAll('zarn-modal, zarn-prompt').length };
  });
  assert.deepEqual(r, { message: ['<b>bold</b>', true], value: 'typed', cancelled: null,
    confirmMsg: ['<i>x</i>', true], declined: false, left: 0 });
});

test('select: value list, keys, filtering, all-disabled options', async () => {
  const r = await page.evaluate(async () => {
    await import('/zarn/components/zarn-select.js');
    document.body.insertAdjacentHTML('beforeend', `
      <zarn-select id="multi" multiple value="a, b,,c" name="m">
        <option value="a">Apple</option><option value="b">Banana</option><option value="c">Cherry</option><option value="d">Date</option>
      </zarn-select>
      <zarn-select id="single"><option value="x">Xray</option><option value="y" disabled>Yak</option><option value="z">Zulu</option></zarn-select>
      <zarn-select id="dead"><option value="p" disabled>P</option><option value="q" disabled>Q</option></zarn-select>`);
    const multi = document.getElementById('multi');
    const out = { values: multi.values, hidden: multi.querySelector('.zarn-select__hidden').value };
    const single = document.getElementById('single');
    const trigger = single.querySelector('.zarn-select__trigger');
    trigger.focus();
    const key = (k) => trigger.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    const events = [];
    single.addEventListener('change', () => events.push('change'));
    key('ArrowDown');
    out.opened = document.querySelector('.zarn-select__dropdown') !== null;
    key('ArrowDown');
    key('ArrowDown');
    const highlighted = () => document.querySelector('.zarn-select__option--highlighted')?.textContent;
    out.skipDisabled = highlighted();
    key('ArrowDown');
    out.wrapped = highlighted();
    key('Enter');
    out.picked = [single.value, events.length, document.querySelector('.zarn-select__dropdown') === null];
    key('z');
    out.letter = highlighted();
    key('Escape');
    out.escaped = [document.querySelector('.zarn-select__dropdown') === null, document.activeElement === trigger];

    const filter = multi.querySelector('.zarn-select__filter');
    filter.focus();
    filter.value = 'xy';
    filter.dispatchEvent(new Event('input', { bubbles: true }));
    out.noMatch = document.querySelector('.zarn-select__message')?.textContent;
    multi._close();

    const dead = document.getElementById('dead');
    const dt = dead.querySelector('.zarn-select__trigger');
    dt.focus();
    for (const k of ['ArrowDown', 'ArrowDown', 'ArrowUp', 'Enter']) dt.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
    out.dead = [dead.value, document.querySelector('.zarn-select__option--highlighted') === null];
    dead._close();
    return out;
  });
  assert.deepEqual(r, {
    values: ['a', 'b', 'c'], hidden: 'a,b,c', opened: true, skipDisabled: 'Zulu', wrapped: 'Xray',
    picked: ['x', 1, true], letter: 'Zulu', escaped: [true, true], noMatch: "No matches for 'xy'", dead: ['', true],
  });
});

test('split button: radios, item changes, footer action', async () => {
  const r = await page.evaluate(async () => {
    await import('/zarn/components/zarn-split-button.js');
    const make = () => {
      const el = document.createElement('zarn-split-button');
      el.setAttribute('label', 'Open');
      document.body.append(el);
      return el;
    };
    const a = make();
    const b = make();
    const events = [];
    a.addEventListener('item-change', (e) => events.push([e.detail.id, e.detail.checked]));
    a.addEventListener('primary-click', (e) => events.push(['primary', e.detail.id]));
    a.addEventListener('footer-click', (e) => events.push(['footer', e.detail.checkedItems.map((i) => i.id)]));
    const items = [{ id: 'l', label: 'Local', type: 'radio' }, { id: 'r', label: 'Remote', type: 'radio' },
      { type: 'separator' }, { id: 'h', label: 'Hidden', type: 'checkbox' }];
    a.setItems(items);
    b.setItems(items);
    const primary = a.querySelector('.zarn-split-button-primary');
    await Promise.resolve();
    const label0 = primary.textContent;
    const rows = () => a.querySelectorAll('.zarn-split-button-item');
    rows()[0].click();
    rows()[1].click();
    await Promise.resolve();
    const label1 = primary.textContent;
    rows()[2].click();
    primary.click();
    a.setFooterAction({ id: 'apply', label: 'Apply' });
    a.querySelector('.zarn-split-button-footer-action').click();
    const groups = new Set([...document.querySelectorAll('zarn-split-button input[type=radio]')].map((i) => i.name));
    a.remove();
    b.remove();
    return { label0, label1, events, groups: groups.size };
  });
  assert.deepEqual(r, {
    label0: 'Local', label1: 'Remote',
    events: [['r', true], ['h', true], ['primary', 'r'], ['footer', ['r', 'h']]], groups: 2,
  });
});

test('checkbox and input controls', async () => {
  const r = await page.evaluate(async () => {
    await import('/zarn/components/zarn-checkbox.js');
    await import('/zarn/components/zarn-input.js');
    document.body.insertAdjacentHTML('beforeend', '<zarn-checkbox id="cb" checked>Enabled</zarn-checkbox>' +
      '<zarn-input id="in" clearable minlength="2" maxlength="5"></zarn-input><zarn-input id="plain"></zarn-input>');
    const cb = document.getElementById('cb');
    let changes = 0;
    document.body.addEventListener('change', (e) => { if (e.target === cb) changes += 1; });
    const before = cb.checked;
    cb.querySelector('.zarn-checkbox__caption').click();
    const input = document.getElementById('in');
    const inner = input.querySelector('input');
    const attrs = [inner.getAttribute('minlength'), inner.getAttribute('maxlength')];
    const seen = [];
    for (const n of ['input', 'change', 'clear']) input.addEventListener(n, () => seen.push(n));
    inner.value = 'abc';
    inner.dispatchEvent(new Event('input'));
    seen.length = 0;
    inner.focus();
    inner.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    const plain = document.getElementById('plain');
    const pi = plain.querySelector('input');
    pi.value = 'x';
    let plainSeen = 0;
    plain.addEventListener('clear', () => { plainSeen += 1; });
    pi.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    return { before, after: cb.checked, attr: cb.hasAttribute('checked'), changes, attrs, seen, value: inner.value,
      focused: document.activeElement === inner, plain: [pi.value, plainSeen] };
  });
  assert.deepEqual(r, { before: true, after: false, attr: false, changes: 1, attrs: ['2', '5'],
    seen: ['input', 'change', 'clear'], value: '', focused: true, plain: ['x', 0] });
});

test('preferences fall back to local storage when the service is absent', async () => {
  const r = await page.evaluate(async () => {
    localStorage.removeItem('zarndb-preferences-fallback');
    const p = await import('/shared/preferences.js');
    const before = p.getPref('file_browser.show_hidden', 'unset');
    await p.setPref('file_browser.show_hidden', true);
    return { before, now: p.getPref('file_browser.show_hidden', false),
      stored: JSON.parse(localStorage.getItem('zarndb-preferences-fallback')) };
  });
  assert.deepEqual(r, { before: 'unset', now: true, stored: { file_browser: { show_hidden: true } } });
});

test('preferences: a failing service is asked again; legacy keys move only once it accepted them', async () => {
  let status = 500;
  const patches = [];
  await page.route('**/api/v1/preferences', async (route) => {
    const req = route.request();
    if (req.method() === 'PATCH') {
      patches.push([req.headers()['content-type'], JSON.parse(req.postData())]);
      return route.fulfill({ status: 200, json: { file_browser: { show_hidden: false }, from: 'service' } });
    }
    return route.fulfill(status === 200 ? { status, json: { theme: 'dark' } } : { status, body: '' });
  });
  const r = await page.evaluate(async () => {
    localStorage.setItem('zarndb-show-hidden', 'false');
    localStorage.setItem('zarn-file-browser:open-default', 'sideways');
    // A module instance of its own (the query is not part of the asset name).
    const p = await import('/shared/preferences.js?instance=2');
    const first = await p.loadPrefs();
    const unloaded = p.getPref('theme', 'default');
    window.__prefs = p;
    return { first, unloaded, kept: localStorage.getItem('zarndb-show-hidden') };
  });
  assert.deepEqual(r, { first: {}, unloaded: 'default', kept: 'false' });
  status = 200;
  const r2 = await page.evaluate(async () => {
    const p = window.__prefs;
    await p.loadPrefs();
    return { doc: p.getPref('from', null), legacy: localStorage.getItem('zarndb-show-hidden'),
      rejected: localStorage.getItem('zarn-file-browser:open-default'), hidden: p.getPref('file_browser.show_hidden', true) };
  });
  assert.deepEqual(r2, { doc: 'service', legacy: null, rejected: 'sideways', hidden: false });
  assert.deepEqual(patches, [['application/merge-patch+json', { file_browser: { show_hidden: false } }]]);
  await page.unroute('**/api/v1/preferences');
});

test('preview choice and markdown stay safe', async () => {
  const r = await page.evaluate(async () => {
    const base = await import('/shared/components/zarn-file-browser-base.js');
    const { renderMarkdown } = await import('/shared/components/previews/zarn-preview-text.js');
    const types = [
      ['notes.md', 'application/octet-stream'], ['x.unknownext', ''], ['a.png', 'image/png'],
      ['a.json', 'application/json; charset=utf-8'], ['a.bin', 'binary/octet-stream'],
    ].map(([n, t]) => base.resolvePreviewContentType(n, t));
    const tags = [];
    for (const t of ['image/png', 'text/plain', 'video/mp4', 'application/json', 'application/zip',
      'application/json; charset=utf-8', 'application/pdf', '']) tags.push(await base.loadPreviewComponent(t));
    const md = document.createElement('div');
    md.innerHTML = renderMarkdown('# Title\n<script>window.__x=1</script> [site](http://e.com) **b** `c`\n\n- one\n- two');
    return { types, tags, script: md.querySelector('script') === null, a: md.querySelector('a') === null,
      link: md.querySelector('.preview-link')?.textContent, h1: md.querySelector('h1')?.textContent,
      li: md.querySelectorAll('ul li').length, text: md.textContent.includes('<script>') };
  });
  assert.deepEqual(r.types, ['text/markdown', 'application/octet-stream', 'image/png', 'application/json; charset=utf-8', 'binary/octet-stream']);
  assert.deepEqual(r.tags, ['zarn-preview-image', 'zarn-preview-text', 'zarn-preview-video', 'zarn-preview-text',
    'zarn-preview-default', 'zarn-preview-default', 'zarn-preview-pdf', 'zarn-preview-default']);
  assert.deepEqual([r.script, r.a, r.link, r.h1, r.li, r.text], [true, true, 'site', 'Title', 2, true]);
  assert.deepEqual(page.errors, []);
});
