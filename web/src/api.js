// The client of the HTTP API under /api/v1: JSON calls, the restore upload and the export
// download, with errors as values carrying a translated text, the status and the answer.
import { unsavedInputOpen } from './dialogs.js';
import { message, t } from './i18n.js';
import { clearToken, signInAgain, storeToken, token } from './session.js';

const base = '/api/v1';

export class ApiError extends Error {
  constructor(text, status, body) {
    super(text);
    this.status = status;
    this.body = body;
  }
}

function authHeaders(headers = {}) {
  const bearer = token();
  return bearer ? { ...headers, Authorization: `Bearer ${bearer}` } : headers;
}

function parse(text) {
  if (!text) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function errorFor(status, body) {
  const text = body && body.message ? message(body.message) : t('errors.client.status', { status });
  return new ApiError(text, status, body);
}

async function send(path, init) {
  try {
    return await fetch(base + path, init);
  } catch {
    throw new ApiError(t('errors.client.unreachable'), 0, undefined);
  }
}

export async function request(method, path, body) {
  const used = token();
  const headers = authHeaders(body === undefined ? {} : { 'Content-Type': 'application/json' });
  const response = await send(path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = parse(await response.text());
  if (response.status === 401) {
    if (!path.startsWith('/auth/login')) {
      // Signed in again meanwhile: the call goes out once more with the new token.
      if (used && token() && token() !== used) return request(method, path, body);
      // An ended session must not take unsaved input with it: sign in in place, then go on.
      if (used && unsavedInputOpen() && (await signInAgain())) return request(method, path, body);
      clearToken();
      window.dispatchEvent(new CustomEvent('vyr-logged-out', { detail: { expired: !!used } }));
    }
    const text = answer && answer.message ? message(answer.message) : t('errors.client.session_expired');
    throw new ApiError(text, 401, answer);
  }
  if (response.status === 204) return undefined;
  if (response.status < 200 || response.status > 299) throw errorFor(response.status, answer);
  return answer;
}

export async function upload(path, bytes, extraHeaders = {}) {
  const response = await send(path, {
    method: 'POST',
    headers: authHeaders({ ...extraHeaders, 'Content-Type': 'application/octet-stream' }),
    body: bytes,
  });
  const answer = parse(await response.text());
  if (response.status === 204) return undefined;
  if (response.status < 200 || response.status > 299) throw errorFor(response.status, answer);
  return answer;
}

export async function download(path, fileName) {
  const response = await send(path, { method: 'GET', headers: authHeaders() });
  if (response.status < 200 || response.status > 299) throw errorFor(response.status, parse(await response.text()));
  const url = URL.createObjectURL(await response.blob());
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

const query = (params) => {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  const s = q.toString();
  return s ? `?${s}` : '';
};

const record = (collection, id) => `${collection}/${id}`;

// A save refused because the record was changed by someone else after the form loaded it.
export const changedMeanwhile = (err) => err?.status === 409 && err.body?.message?.key === 'errors.api.changed_meanwhile';

function crud(collection, { get = false } = {}) {
  const ops = {
    list: () => request('GET', collection),
    create: (body) => request('POST', collection, body),
    // `version` is the `updated_at` the form loaded: the server refuses the save when the
    // stored record is another, so that nobody's change is overwritten unseen.
    update: (id, body, version) => request('PUT', record(collection, id), version ? { ...body, updated_at: version } : body),
    remove: (id) => request('DELETE', record(collection, id)),
  };
  if (get) ops.get = (id) => request('GET', record(collection, id));
  return ops;
}

export const api = {
  auth: {
    async login(username, password, code) {
      const answer = await request('POST', '/auth/login', { username, password, code });
      storeToken(answer.token);
      return answer.user;
    },
    me: () => request('GET', '/auth/me'),
    logout: () => clearToken(),
  },
  account: {
    get: () => request('GET', '/account'),
    updateProfile: (body) => request('PUT', '/account', body),
    setLanguage: (language) => request('PUT', '/account/language', { language }),
    password: (current_password, new_password) =>
      request('PUT', '/account/password', { current_password, new_password }),
    startTwoFactor: (password) => request('POST', '/account/2fa/start', { password }),
    confirmTwoFactor: (code) => request('POST', '/account/2fa/confirm', { code }),
    disableTwoFactor: (password) => request('POST', '/account/2fa/disable', { password }),
    renewRecoveryCodes: (password) => request('POST', '/account/2fa/recovery-codes', { password }),
  },
  sites: { ...crud('/sites', { get: true }), failback: (id) => request('POST', `${record('/sites', id)}/failback`) },
  proxyNodes: {
    ...crud('/proxy-nodes'),
    test: (id) => request('POST', `${record('/proxy-nodes', id)}/test`),
    maintenance: (id, active) => request('POST', `${record('/proxy-nodes', id)}/maintenance`, { active }),
    cleanup: (id) => request('POST', `${record('/proxy-nodes', id)}/cleanup`),
  },
  dnsNodes: {
    ...crud('/dns-nodes'),
    test: (id) => request('POST', `${record('/dns-nodes', id)}/test`),
    cleanup: (id) => request('POST', `${record('/dns-nodes', id)}/cleanup`),
  },
  pools: crud('/pools', { get: true }),
  hosts: {
    ...crud('/hosts', { get: true }),
    metrics: () => request('GET', '/hosts/metrics'),
    fetchCertificate: (body) => request('POST', '/hosts/fetch-certificate', body),
  },
  dnsRecords: { list: () => request('GET', '/dns-records') },
  events: {
    list: (params) => request('GET', `/events${query(params)}`),
    confirm: (id) => request('POST', `${record('/events', id)}/confirm`),
  },
  certificates: {
    ...crud('/certificates'),
    order: (id) => request('POST', `${record('/certificates', id)}/order`),
    renew: (id) => request('POST', `${record('/certificates', id)}/renew`),
    upload: (body) => request('POST', '/certificates/upload', body),
  },
  acmeAccounts: crud('/acme-accounts'),
  dnsProviders: { ...crud('/dns-providers'), catalog: () => request('GET', '/dns-providers/catalog') },
  sync: {
    list: (params) => request('GET', `/sync${query(params)}`),
    summary: () => request('GET', '/sync/summary'),
    hostSites: () => request('GET', '/sync/hosts'),
    retry: (id) => request('POST', `${record('/sync', id)}/retry`),
    approve: (id) => request('POST', `${record('/sync', id)}/approve`),
  },
  system: { info: () => request('GET', '/system/info') },
  audit: {
    list: (params) => request('GET', `/audit${query(params)}`),
    get: (id) => request('GET', record('/audit', id)),
    rollback: (id) => request('POST', `${record('/audit', id)}/rollback`),
  },
  ipGroups: crud('/ip-groups', { get: true }),
  profiles: crud('/profiles', { get: true }),
  securityProfiles: crud('/security-profiles', { get: true }),
  errorProfiles: crud('/error-profiles', { get: true }),
  backup: {
    settings: () => request('GET', '/backup'),
    save: (body) => request('PUT', '/backup', body),
    files: () => request('GET', '/backup/files'),
    now: () => request('POST', '/backup/now'),
    restore: (bytes, password) =>
      upload('/backup/restore', bytes, password ? { 'X-Backup-Password': password } : {}),
  },
  users: {
    ...crud('/users', { get: true }),
    updateRoles: (id, roles) => request('PUT', `${record('/users', id)}/roles`, { roles }),
    roles: () => request('GET', '/roles'),
  },
  apiKeys: {
    list: () => request('GET', '/apikeys'),
    create: (body) => request('POST', '/apikeys', body),
    revoke: (id) => request('DELETE', record('/apikeys', id)),
  },
  settings: {
    alerts: () => request('GET', '/settings/alerts'),
    saveAlerts: (body) => request('PUT', '/settings/alerts', body),
    testAlert: () => request('POST', '/settings/alerts/test'),
    export: () => download('/settings/export', 'vyr-export.json'),
  },
};
