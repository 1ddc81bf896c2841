// One preference document per installation, from the local preference
// service when there is one, else from a local-storage fallback.

const FALLBACK_KEY = 'zarndb-preferences-fallback';
const URL_PATH = '/api/v1/preferences';

let cache = null;
let loaded = false;
let fallback = false;
let loading = null;
let migrated = false;

// A share session keeps its state in the tab: the signed-in user's saved
// browser state stays as it was.
const fallbackStore = () => (window.AUTH?._isShareSession ? sessionStorage : localStorage);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function readFallback() {
  try {
    const doc = JSON.parse(fallbackStore().getItem(FALLBACK_KEY) ?? '{}');
    return isObject(doc) ? doc : {};
  } catch {
    return {};
  }
}

function applyPatch(target, patch) {
  for (const [key, value] of Object.entries(patch)) {
    if (value === null) delete target[key];
    else if (isObject(value)) {
      if (!isObject(target[key])) target[key] = {};
      applyPatch(target[key], value);
    } else target[key] = value;
  }
  return target;
}

const LEGACY = [
  ['zarndb-file-browser', (text, patch) => {
    let doc;
    try {
      doc = JSON.parse(text);
    } catch {
      return false;
    }
    if (!isObject(doc)) return false;
    const fb = {};
    if (Array.isArray(doc.tabs)) fb.tabs = doc.tabs;
    if (typeof doc.active_tab_id === 'number') fb.active_tab_id = doc.active_tab_id;
    if (typeof doc.tab_counter === 'number') fb.tab_counter = doc.tab_counter;
    if (Object.keys(fb).length === 0) return false;
    patch.file_browser = { ...(patch.file_browser ?? {}), ...fb };
    return true;
  }],
  ['zarndb-show-hidden', (text, patch) => {
    patch.file_browser = { ...(patch.file_browser ?? {}), show_hidden: text === 'true' };
    return true;
  }],
  ['zarn-file-browser:open-default', (text, patch) => {
    if (text !== 'local' && text !== 'remote') return false;
    patch.file_browser = { ...(patch.file_browser ?? {}), open_default: text };
    return true;
  }],
];

async function migrateLegacy() {
  if (migrated) return;
  migrated = true;
  const patch = {};
  const taken = [];
  for (const [key, rule] of LEGACY) {
    const text = localStorage.getItem(key);
    if (text !== null && rule(text, patch)) taken.push(key);
  }
  if (taken.length === 0) return;
  try {
    const r = await fetch(URL_PATH, {
      method: 'PATCH', headers: { 'Content-Type': 'application/merge-patch+json' }, body: JSON.stringify(patch),
    });
    if (!r.ok) return;
    cache = await r.json();
    for (const key of taken) localStorage.removeItem(key);
  } catch {
    // kept for the next page load
  }
}

export function loadPrefs() {
  if (loaded) return Promise.resolve(cache);
  if (loading) return loading;
  loading = (async () => {
    try {
      const r = await fetch(URL_PATH);
      if (r.status === 404) {
        fallback = true;
        cache = readFallback();
        loaded = true;
        return cache;
      }
      if (!r.ok) return {};
      cache = await r.json();
      loaded = true;
      await migrateLegacy();
      return cache;
    } catch {
      return {};
    } finally {
      loading = null;
    }
  })();
  return loading;
}

export function getPref(path, defaultValue) {
  let node = cache;
  for (const step of String(path).split('.')) {
    if (!isObject(node)) return defaultValue;
    node = node[step];
  }
  return node === null || node === undefined ? defaultValue : node;
}

export async function mergePrefs(patch) {
  await loadPrefs();
  if (!isObject(patch)) return cache ?? {};
  cache = applyPatch(cache ?? {}, structuredClone(patch));
  if (fallback) {
    try {
      fallbackStore().setItem(FALLBACK_KEY, JSON.stringify(cache));
    } catch {
      // storage full or blocked: the page keeps its copy
    }
    return cache;
  }
  try {
    const r = await fetch(URL_PATH, {
      method: 'PATCH', headers: { 'Content-Type': 'application/merge-patch+json' }, body: JSON.stringify(patch),
    });
    if (!r.ok) console.warn('preferences PATCH failed:', r.status);
    else cache = await r.json();
  } catch (e) {
    console.warn('preferences PATCH errored:', e);
  }
  return cache;
}

export function setPref(path, value) {
  const steps = String(path).split('.');
  const patch = {};
  let node = patch;
  steps.forEach((step, i) => {
    if (i === steps.length - 1) node[step] = value;
    else node = node[step] = {};
  });
  return mergePrefs(patch);
}
