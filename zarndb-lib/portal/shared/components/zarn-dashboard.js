// Live view of one server: identity, counts, sizes, throughput, health, a
// storage bar chart and two line charts of recent activity, drawn here as
// inline SVG. Statistics come from /system/stats once, then from the
// server's "metrics" events; polling every 15 s takes over when the stream
// fails. `base-url` points the element at another server; without it the
// portal shell's authorised fetch is used when there is one.

import { escapeAttr, escapeHtml, formatBytes, formatBytesRate, formatNumber, formatPercent, formatRate,
  formatUptime } from '../utils.js';

const DASH = '\u2014';
const HISTORY = 60;
const POLL_MS = 15000;
const CHART_HEIGHT = 220;
const MARGIN = { left: 70, right: 16, top: 24, bottom: 30 };
const ORANGE = '#f0883e';
const GREEN = '#3fb950';
const BAR_COLOURS = ['#f0883e', '#3fb950', '#d2a8ff', '#58a6ff'];
const GRID = '#30363d';
const AXIS_TEXT = '#8b949e';

export const COUNT_DEFINITIONS = [
  ['files', 'Files', 'file_revisions'],
  ['directories', 'Directories', 'directory_revisions'],
  ['symlinks', 'Symlinks', null],
  ['chunks', 'Chunks', null],
  ['snapshots', 'Snapshots', null],
  ['forks', 'Forks', null],
];
export const SIZE_DEFINITIONS = [
  ['disk_total', 'Disk Total'],
  ['logical_data', 'Logical Data'],
  ['chunk_data', 'Chunk Data'],
  ['dedup_savings', 'Dedup Savings'],
  ['void_space', 'Void Space'],
];
const THROUGHPUT_DEFINITIONS = [
  ['writes_per_sec', 'Writes / sec (1m)', formatRate],
  ['reads_per_sec', 'Reads / sec (1m)', formatRate],
  ['bytes_written_per_sec', 'Write rate (1m)', formatBytesRate],
  ['bytes_read_per_sec', 'Read rate (1m)', formatBytesRate],
];
const STORAGE_BARS = [['chunks', 'Chunks'], ['files', 'Files'], ['directories', 'Directories'], ['snapshots', 'Snapshots']];
const SERIES = {
  activity: { keys: ['writesPerSecond', 'readsPerSecond'], labels: ['writes', 'reads'], format: formatRate },
  throughput: { keys: ['bytesWrittenPerSecond', 'bytesReadPerSecond'], labels: ['written', 'read'],
    format: formatBytesRate },
};

const known = (v) => v !== null && v !== undefined;
const pad = (n) => String(n).padStart(2, '0');
const clock = (ms) => {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
};

function card(key, label) {
  return `<div class="stat-card zarn-dashboard__card" data-key="${escapeAttr(key)}">` +
    `<div class="stat-label">${escapeHtml(label)}</div><div class="stat-value">${DASH}</div>` +
    '<div class="stat-sub zarn-dashboard__sub"></div></div>';
}

function section(title, cards) {
  return `<h2 class="zarn-dashboard__section">${escapeHtml(title)}</h2><div class="stats-grid">${cards}</div>`;
}

function chartCard(name, title) {
  return `<div class="chart-card"><div class="chart-title">${escapeHtml(title)}</div>` +
    `<div class="zarn-dashboard__chart" data-chart="${name}"><div class="empty-state">Collecting data...</div></div></div>`;
}

// Two series on one scale, as SVG markup; hover marks are drawn by the caller.
export function renderDualLineChart(points, width, series) {
  const w = width || 400;
  const h = CHART_HEIGHT;
  const plotW = Math.max(1, w - MARGIN.left - MARGIN.right);
  const plotH = h - MARGIN.top - MARGIN.bottom;
  const values = points.flatMap((p) => series.keys.map((k) => p[k]));
  const min = Math.min(...values);
  const max = Math.max(...values);
  const range = max - min || 1;
  const n = points.length;
  const x = (i) => MARGIN.left + (n === 1 ? 0 : (i * plotW) / (n - 1));
  const y = (v) => MARGIN.top + plotH - ((v - min) / range) * plotH;
  let out = `<svg class="zarn-dashboard__svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">`;
  for (let i = 0; i <= 4; i += 1) {
    const v = min + (range * i) / 4;
    const gy = y(v).toFixed(1);
    out += `<line x1="${MARGIN.left}" x2="${w - MARGIN.right}" y1="${gy}" y2="${gy}" stroke="${GRID}"/>` +
      `<text x="${MARGIN.left - 6}" y="${gy}" fill="${AXIS_TEXT}" font-size="10" text-anchor="end" ` +
      `dominant-baseline="middle">${escapeHtml(series.format(v))}</text>`;
  }
  const k = Math.min(5, n);
  for (let i = 0; i < k; i += 1) {
    const idx = k === 1 ? 0 : Math.floor((i * (n - 1)) / (k - 1));
    // The last label ends at its point so that it stays inside the drawing.
    const anchor = i === k - 1 && k > 1 ? 'end' : 'middle';
    out += `<text x="${x(idx).toFixed(1)}" y="${h - 8}" fill="${AXIS_TEXT}" font-size="10" text-anchor="${anchor}">` +
      `${clock(points[idx].timestamp)}</text>`;
  }
  series.keys.forEach((key, s) => {
    const d = points.map((p, i) => `${i === 0 ? 'M' : 'L'}${x(i).toFixed(1)},${y(p[key]).toFixed(1)}`).join(' ');
    out += `<path class="zarn-dashboard__line" d="${d}" fill="none" stroke="${s === 0 ? ORANGE : GREEN}" ` +
      'stroke-width="2" stroke-linejoin="round" stroke-linecap="round"/>';
  });
  out += `<circle cx="${MARGIN.left}" cy="10" r="4" fill="${ORANGE}"/>` +
    `<text x="${MARGIN.left + 8}" y="10" fill="${AXIS_TEXT}" font-size="11" dominant-baseline="middle">` +
    `${escapeHtml(series.labels[0])}</text>` +
    `<circle cx="${MARGIN.left + 70}" cy="10" r="4" fill="${GREEN}"/>` +
    `<text x="${MARGIN.left + 78}" y="10" fill="${AXIS_TEXT}" font-size="11" dominant-baseline="middle">` +
    `${escapeHtml(series.labels[1])}</text>`;
  out += '<g class="zarn-dashboard__hover"></g></svg>';
  return { markup: out, x, y, width: w };
}

export class ZarnDashboard extends HTMLElement {
  static get observedAttributes() {
    return ['base-url'];
  }

  constructor() {
    super();
    this._stats = null;
    this._activityHistory = [];
    this._eventSource = null;
    this._interval = null;
    this._charts = {};
  }

  get baseUrl() {
    return (this.getAttribute('base-url') ?? '').replace(/\/+$/, '');
  }

  connectedCallback() {
    this._start();
  }

  disconnectedCallback() {
    this._stop();
  }

  attributeChangedCallback(name, old, value) {
    if (name !== 'base-url' || old === value || !this.isConnected || !this._started) return;
    this._stop();
    this._stats = null;
    this._activityHistory = [];
    this._start();
  }

  _start() {
    this._started = true;
    this._render();
    this.fetchStats();
    this.connectSSE();
  }

  _stop() {
    this._eventSource?.close();
    this._eventSource = null;
    clearInterval(this._interval);
    this._interval = null;
  }

  _token() {
    return window.AUTH?.token ?? null;
  }

  _request(path) {
    if (!this.hasAttribute('base-url') && typeof window.api === 'function') return window.api(path);
    const token = this._token();
    return fetch(this.baseUrl + path, { headers: token ? { Authorization: `Bearer ${token}` } : {} });
  }

  _render() {
    const identity = [['version', 'Version'], ['database', 'Database'], ['uptime', 'Uptime'], ['hash', 'Hash']]
      .map(([k, l]) => `<div class="zarn-dashboard__identity-item"><span class="stat-label">${l}</span>` +
        `<span class="zarn-dashboard__identity-value" data-identity="${k}">${DASH}</span></div>`).join('');
    this.innerHTML =
      '<div class="page-header"><h1 class="page-title">Dashboard</h1></div>' +
      `<div class="card zarn-dashboard__identity">${identity}</div>` +
      '<div class="zarn-dashboard__error"></div>' +
      section('Counts', COUNT_DEFINITIONS.map(([k, l]) => card(k, l)).join('')) +
      section('Sizes', SIZE_DEFINITIONS.map(([k, l]) => card(k, l)).join('')) +
      section('Throughput', THROUGHPUT_DEFINITIONS.map(([k, l]) => card(k, l)).join('')) +
      section('Health', card('disk_usage_percent', 'Disk Usage').replace('<div class="stat-sub',
        '<div class="zarn-dashboard__bar"><div class="zarn-dashboard__bar-fill" style="width:0%"></div></div>' +
        '<div class="stat-sub') + card('dedup_hit_rate', 'Dedup Hit Rate') +
        card('write_buffer_depth', 'Write Buffer Depth')) +
      `<div class="charts-row zarn-dashboard__charts">${chartCard('activity', 'Activity (ops/sec)')}` +
      `${chartCard('throughput', 'Throughput (bytes/sec)')}</div>` +
      '<div class="charts-row zarn-dashboard__charts"><div class="chart-card"><div class="chart-title">' +
      'Storage Overview</div><div class="zarn-dashboard__storage"></div></div>' +
      '<div class="chart-card zarn-dashboard__placeholder"><div class="empty-state">Additional charts coming soon' +
      '</div></div></div>';
    this._errorArea = this.querySelector('.zarn-dashboard__error');
    for (const name of Object.keys(SERIES)) this._bindHover(name);
  }

  _value(key) {
    return this.querySelector(`.zarn-dashboard__card[data-key="${key}"] .stat-value`);
  }

  _sub(key) {
    return this.querySelector(`.zarn-dashboard__card[data-key="${key}"] .stat-sub`);
  }

  _showError(text) {
    if (!this._errorArea) return;
    if (text === null) this._errorArea.replaceChildren();
    else this._errorArea.innerHTML = `<div class="alert alert-error">${escapeHtml(text)}</div>`;
  }

  async fetchStats() {
    try {
      const r = await this._request('/system/stats');
      if (!r.ok) throw new Error(`Stats request failed (${r.status})`);
      const stats = await r.json();
      this._stats = stats;
      this._update(stats, stats);
      this._showError(null);
    } catch (err) {
      this._showError(`Failed to load stats: ${err?.message ?? err}`);
    }
  }

  connectSSE() {
    if (typeof EventSource === 'undefined') {
      this._startPolling();
      return;
    }
    const token = this._token();
    const url = `${this.baseUrl}/system/events?events=metrics${token ? `&token=${encodeURIComponent(token)}` : ''}`;
    let source;
    try {
      source = new EventSource(url);
    } catch {
      this._startPolling();
      return;
    }
    this._eventSource = source;
    source.addEventListener('metrics', (e) => {
      let data;
      try {
        const parsed = JSON.parse(e.data);
        data = parsed && typeof parsed === 'object' && 'payload' in parsed ? parsed.payload : parsed;
      } catch {
        return;
      }
      if (!data || typeof data !== 'object') return;
      this._stats = { ...(this._stats ?? {}), ...data };
      this._update(this._stats, data);
      this._showError(null);
    });
    source.onerror = () => {
      source.close();
      if (this._eventSource === source) this._eventSource = null;
      this._startPolling();
    };
  }

  _startPolling() {
    if (this._interval !== null) return;
    this._interval = setInterval(() => this.fetchStats(), POLL_MS);
  }

  // `merged` feeds the identity bar, `data` every other part.
  _update(merged, data) {
    if (merged.identity) {
      const id = merged.identity;
      const set = (k, v) => {
        this.querySelector(`[data-identity="${k}"]`).textContent = v === null || v === undefined || v === '' ? DASH : String(v);
      };
      set('version', id.version);
      set('database', id.database_path);
      set('uptime', formatUptime(id.uptime_seconds));
      set('hash', id.hash_algorithm);
    }
    const counts = data.counts ?? {};
    for (const [key, , revisionKey] of COUNT_DEFINITIONS) {
      this._value(key).textContent = known(counts[key]) ? formatNumber(counts[key]) : DASH;
      if (revisionKey) {
        const rev = counts[revisionKey];
        this._sub(key).textContent = known(rev) && known(counts[key]) && rev > counts[key]
          ? `${formatNumber(rev)} revisions (incl. history)` : '';
      }
    }
    const sizes = data.sizes ?? {};
    for (const [key] of SIZE_DEFINITIONS) {
      this._value(key).textContent = known(sizes[key]) ? formatBytes(sizes[key]) : DASH;
    }
    const throughput = data.throughput ?? {};
    for (const [key, , format] of THROUGHPUT_DEFINITIONS) this._value(key).textContent = format(throughput[key]?.['1m']);

    const health = data.health ?? {};
    const usage = health.disk_usage_percent;
    this._value('disk_usage_percent').textContent = formatPercent(usage);
    const fill = this.querySelector('.zarn-dashboard__bar-fill');
    if (known(usage)) {
      fill.style.width = `${Math.min(100, Math.max(0, usage))}%`;
      fill.dataset.level = usage >= 90 ? 'danger' : usage >= 75 ? 'warning' : 'ok';
    }
    // The rate is a fraction; the card shows it as a percentage.
    const hit = health.dedup_hit_rate;
    this._value('dedup_hit_rate').textContent = known(hit) ? formatPercent(hit * 100) : DASH;
    const depth = health.write_buffer_depth;
    this._value('write_buffer_depth').textContent = known(depth) ? formatNumber(depth) : DASH;

    this._renderStorage(counts);

    const rate = (k) => Number(throughput[k]?.['1m'] ?? 0) || 0;
    this._activityHistory.push({
      timestamp: Date.now(),
      writesPerSecond: rate('writes_per_sec'),
      readsPerSecond: rate('reads_per_sec'),
      bytesWrittenPerSecond: rate('bytes_written_per_sec'),
      bytesReadPerSecond: rate('bytes_read_per_sec'),
    });
    if (this._activityHistory.length > HISTORY) this._activityHistory.splice(0, this._activityHistory.length - HISTORY);
    for (const name of Object.keys(SERIES)) this._renderChart(name);
  }

  _renderStorage(counts) {
    const values = STORAGE_BARS.map(([k]) => Number(counts[k] ?? 0) || 0);
    const top = Math.max(1, ...values);
    this.querySelector('.zarn-dashboard__storage').innerHTML = STORAGE_BARS.map(([, label], i) => {
      const width = Math.max(1, (values[i] / top) * 100);
      return '<div class="zarn-dashboard__storage-row"><div class="zarn-dashboard__storage-label">' +
        `<span>${escapeHtml(label)}</span><span>${escapeHtml(formatNumber(values[i]))}</span></div>` +
        `<div class="zarn-dashboard__storage-bar" style="width:${width}%;background:${BAR_COLOURS[i]}"></div></div>`;
    }).join('');
  }

  _renderChart(name) {
    const box = this.querySelector(`[data-chart="${name}"]`);
    const points = this._activityHistory;
    if (points.length < 2) {
      box.innerHTML = '<div class="empty-state">Collecting data...</div>';
      this._charts[name] = null;
      return;
    }
    const chart = renderDualLineChart(points, box.clientWidth, SERIES[name]);
    box.innerHTML = `${chart.markup}<div class="zarn-dashboard__tooltip" hidden></div>`;
    this._charts[name] = { ...chart, points: points.slice() };
  }

  _bindHover(name) {
    const box = this.querySelector(`[data-chart="${name}"]`);
    box.addEventListener('mousemove', (e) => this._hover(name, box, e));
    box.addEventListener('mouseleave', () => {
      const g = box.querySelector('.zarn-dashboard__hover');
      if (g) g.innerHTML = '';
      const tip = box.querySelector('.zarn-dashboard__tooltip');
      if (tip) tip.hidden = true;
    });
  }

  _hover(name, box, e) {
    const chart = this._charts[name];
    if (!chart) return;
    const svg = box.querySelector('svg');
    const px = e.clientX - svg.getBoundingClientRect().left;
    let best = 0;
    for (let i = 1; i < chart.points.length; i += 1) {
      if (Math.abs(chart.x(i) - px) < Math.abs(chart.x(best) - px)) best = i;
    }
    const point = chart.points[best];
    const { keys, labels, format } = SERIES[name];
    const cx = chart.x(best);
    box.querySelector('.zarn-dashboard__hover').innerHTML =
      `<line x1="${cx}" x2="${cx}" y1="${MARGIN.top}" y2="${CHART_HEIGHT - MARGIN.bottom}" stroke="${AXIS_TEXT}" ` +
      'stroke-dasharray="4 3"/>' +
      keys.map((k, s) => `<circle cx="${cx}" cy="${chart.y(point[k]).toFixed(1)}" r="4" ` +
        `fill="${s === 0 ? ORANGE : GREEN}"/>`).join('');
    const tip = box.querySelector('.zarn-dashboard__tooltip');
    tip.innerHTML = `<div class="zarn-dashboard__tooltip-time">${clock(point.timestamp)}</div>` +
      keys.map((k, s) => `<div><span class="zarn-dashboard__dot" style="background:${s === 0 ? ORANGE : GREEN}">` +
        `</span>${escapeHtml(labels[s])}: ${escapeHtml(format(point[k]))}</div>`).join('');
    const left = cx + 16 + 140 > chart.width ? cx - 150 : cx + 16;
    tip.style.left = `${left}px`;
    tip.style.top = `${MARGIN.top}px`;
    tip.hidden = false;
  }
}

if (!customElements.get('zarn-dashboard')) customElements.define('zarn-dashboard', ZarnDashboard);
