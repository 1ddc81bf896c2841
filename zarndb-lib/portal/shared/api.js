// HTTP client of front-ends that load the shared modules without the portal
// shell: the bearer token from local storage, and a 401 that signs out.

const TOKEN_KEY = 'zarndb_token';
let baseUrl = '';

export function getBaseUrl() {
  return baseUrl;
}

export function setBaseUrl(url) {
  baseUrl = String(url ?? '').replace(/\/+$/, '');
}

export const AUTH = {
  get token() {
    return localStorage.getItem(TOKEN_KEY);
  },
  setToken(token) {
    localStorage.setItem(TOKEN_KEY, token);
  },
  clear() {
    localStorage.removeItem(TOKEN_KEY);
  },
  headers() {
    const token = this.token;
    return token ? { Authorization: `Bearer ${token}` } : {};
  },
};

export async function api(path, options = {}) {
  const headers = { ...AUTH.headers(), ...(options.headers ?? {}) };
  const response = await fetch(baseUrl + path, { ...options, headers });
  if (response.status === 401) {
    AUTH.clear();
    window.dispatchEvent(new CustomEvent('zarndb:unauthorized'));
    throw new Error('Unauthorized');
  }
  return response;
}
