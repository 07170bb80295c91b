// The service form's data: a new service's defaults, a stored service opened for editing, and
// the body the API takes on save. What the form does not show travels through unchanged.

export const backendNumbers = [
  'timeout_connect_ms',
  'timeout_server_ms',
  'timeout_queue_ms',
  'timeout_http_request_ms',
  'timeout_keep_alive_ms',
  'timeout_tunnel_ms',
  'retries',
  'check_interval_ms',
  'check_fall',
  'check_rise',
];

// The host's feature switches (the server's host features group): off for a new service, sent
// as booleans.
export const featureSwitches = ['http3', 'grpc', 'sse', 'cache_enabled', 'tracing_enabled'];

// The cache time the form offers once the cache is switched on.
const formCacheTTLSeconds = 60;

const securityFields = ['waf_enabled', 'waf_mode', 'waf_sqli', 'waf_xss', 'waf_lfi', 'waf_scanners', 'geoblock_enabled', 'geoblock_mode', 'geocountries', 'security_headers', 'force_https', 'hsts'];

export function newService() {
  return {
    id: undefined,
    names: [],
    enabled: true,
    custom_port: 0,
    force_https: true,
    hsts: false,
    security_headers: false,
    dns_enabled: true,
    target_kind: 'single',
    pool_id: null,
    target_address: '',
    target_port: 80,
    backend_protocol: 'http',
    backend_tls_mode: '',
    pinned_pem: '',
    site_ids: [],
    headers: [],
    path_rules: [],
    http2: true,
    ...Object.fromEntries(featureSwitches.map((n) => [n, false])),
    websocket: false,
    compression: false,
    cache_ttl_seconds: formCacheTTLSeconds,
    waf_enabled: false,
    waf_mode: 'block',
    waf_sqli: false,
    waf_xss: false,
    waf_lfi: false,
    waf_scanners: false,
    geoblock_enabled: false,
    geoblock_mode: 'block',
    geocountries: '',
    security_profile_id: null,
    error_profile_id: null,
    ip_group_id: null,
    certificate_id: null,
    rate_limit_per_10s: 0,
    redispatch: false,
    http_reuse: '',
    cookie_name: '',
    hash_consistent: false,
    ...Object.fromEntries(backendNumbers.map((n) => [n, 0])),
    overrides: [],
    dns_ttl_seconds: 0,
  };
}

const siteIdsOf = (host) => {
  if (host.all_sites) return [];
  if (Array.isArray(host.site_ids)) return [...host.site_ids];
  return (host.sites || []).map((site) => site.id);
};

// A stored service as the form edits it: its names as one list, its sites as ids.
export function openService(host) {
  const form = { ...newService(), ...structuredClone(host) };
  form.names = [host.hostname, ...(host.aliases || [])].filter(Boolean);
  form.site_ids = siteIdsOf(host);
  form.target_kind = host.pool_id ? 'pool' : 'single';
  form.headers = (host.headers || []).map((h) => ({ ...h }));
  form.path_rules = (host.path_rules || host.paths || []).map((r) => ({ ...r }));
  form.geocountries = host.geocountries ?? '';
  form.overrides = (host.overrides || []).map((o) => ({ site_id: o.site_id, ipv4: o.ipv4 ?? '', ipv6: o.ipv6 ?? '' }));
  form.dns_ttl_seconds = host.dns_ttl_seconds ?? 0;
  return form;
}

// A copy for a new service: everything but its identity and names.
export function duplicateService(host) {
  const form = openService(host);
  form.id = undefined;
  form.hostname = '';
  form.names = [];
  return form;
}

// The security profile's settings, written over the form's.
export function applySecurityProfile(form, profile) {
  const next = { ...form, security_profile_id: profile.id };
  for (const field of securityFields) if (profile[field] !== undefined) next[field] = profile[field];
  next.geocountries = profile.geocountries ?? '';
  return next;
}

// The performance profile's backend options; a rate limit only when the profile sets one.
export function applyPerformanceProfile(form, profile) {
  const next = { ...form };
  for (const field of [...backendNumbers, 'redispatch', 'http_reuse', 'compression']) {
    if (profile[field] !== undefined) next[field] = profile[field];
  }
  if (profile.rate_limit_per_10s) next.rate_limit_per_10s = profile.rate_limit_per_10s;
  return next;
}

const number = (value, fallback = 0) => {
  if (value === '' || value === null || value === undefined) return fallback;
  const n = Number(value);
  return Number.isFinite(n) ? n : fallback;
};
const idOrNull = (value) => (value === '' || value === null || value === undefined ? null : Number(value));
const trim = (value) => String(value ?? '').trim();

// Members of a stored service that describe it rather than take input, and the form's own
// working members: neither is sent.
const recordOnly = new Set([
  'id', 'created_at', 'updated_at', 'protocol', 'all_sites', 'sites', 'security_profile', 'certificate', 'ip_group',
  'pinned_cn', 'pinned_issuer', 'pinned_serial', 'pinned_not_after', 'pinned_fetched_at',
]);
const formOnly = new Set(['names', 'target_kind']);

// Members that only a single target takes; with a pool the server stores none of them.
export const singleTargetMembers = ['target_address', 'target_port', 'backend_protocol', 'backend_tls_mode', 'pinned_pem'];

// The body of a save: every input member the loaded service carries (so that one this form
// does not know is sent back as it came, never dropped and so reset), then the form's values.
export function serviceBody(form, certificateId = form.certificate_id) {
  const [hostname, ...aliases] = form.names;
  const carried = Object.fromEntries(
    Object.entries(form)
      .filter(([member]) => !recordOnly.has(member) && !formOnly.has(member))
      .map(([member, value]) => [member, structuredClone(value)]),
  );
  const body = {
    ...carried,
    hostname,
    aliases,
    headers: form.headers
      .filter((h) => trim(h.name) !== '')
      .map((h) => ({ direction: h.direction, name: h.name, value: h.value })),
    path_rules: form.path_rules.filter((r) => trim(r.path) !== '').map(pathRuleBody),
    enabled: form.id === undefined ? true : !!form.enabled,
    dns_enabled: !!form.dns_enabled,
    force_https: !!form.force_https,
    hsts: !!form.hsts,
    security_headers: !!form.security_headers,
    websocket: !!form.websocket,
    http2: !!form.http2,
    ...Object.fromEntries(featureSwitches.map((n) => [n, !!form[n]])),
    cache_ttl_seconds: number(form.cache_ttl_seconds, formCacheTTLSeconds),
    security_profile_id: idOrNull(form.security_profile_id),
    error_profile_id: idOrNull(form.error_profile_id),
    waf_enabled: !!form.waf_enabled,
    waf_mode: form.waf_mode || 'block',
    waf_sqli: !!form.waf_sqli,
    waf_xss: !!form.waf_xss,
    waf_lfi: !!form.waf_lfi,
    waf_scanners: !!form.waf_scanners,
    geoblock_enabled: !!form.geoblock_enabled,
    geoblock_mode: form.geoblock_mode || 'block',
    // The record's and the API's member name.
    geocountries: trim(form.geocountries),
    site_ids: [...form.site_ids],
    custom_port: number(form.custom_port),
    ip_group_id: idOrNull(form.ip_group_id),
    certificate_id: idOrNull(certificateId),
    rate_limit_per_10s: number(form.rate_limit_per_10s),
    // Not shown in the form: sent back as loaded, so that an edit does not clear them.
    overrides: (form.overrides || []).map((o) => ({ site_id: o.site_id, ipv4: o.ipv4, ipv6: o.ipv6 })),
    dns_ttl_seconds: number(form.dns_ttl_seconds),
  };
  if (form.target_kind === 'pool' && idOrNull(form.pool_id) !== null) {
    body.pool_id = idOrNull(form.pool_id);
    for (const member of [...singleTargetMembers, ...Object.keys(backendOptionsBody(form))]) delete body[member];
    return body;
  }
  return Object.assign(body, {
    pool_id: null,
    target_address: trim(form.target_address),
    target_port: number(form.target_port),
    backend_protocol: form.backend_protocol || 'http',
    backend_tls_mode: form.backend_tls_mode || '',
    pinned_pem: form.pinned_pem || '',
    ...backendOptionsBody(form),
  });
}

// The backend options as services and pools send them: empty choices and numbers become
// their defaults.
export function backendOptionsBody(form) {
  const body = {
    redispatch: !!form.redispatch,
    http_reuse: form.http_reuse || '',
    compression: !!form.compression,
    cookie_name: trim(form.cookie_name),
    hash_consistent: !!form.hash_consistent,
  };
  for (const field of backendNumbers) body[field] = number(form[field]);
  return body;
}

function pathRuleBody(rule) {
  const out = { match: rule.match || 'prefix', path: rule.path, action: rule.action };
  if (rule.action === 'deny') out.status = number(rule.status, 403);
  if (rule.action === 'redirect') {
    out.status = number(rule.status, 302);
    out.location = rule.location || '';
  }
  if (rule.action === 'restrict') out.ip_group_id = idOrNull(rule.ip_group_id);
  return out;
}

export const newPathRule = () => ({ match: 'prefix', path: '', action: 'deny', status: 403 });

// A changed action starts with that action's default status.
export function withAction(rule, action) {
  const next = { ...rule, action };
  if (action === 'deny') next.status = 403;
  else if (action === 'redirect') next.status = 302;
  else delete next.status;
  return next;
}

export const headerPresets = [
  { id: 'x-forwarded-for', direction: 'request', name: 'X-Forwarded-For', value: '%[src]' },
  { id: 'x-forwarded-proto', direction: 'request', name: 'X-Forwarded-Proto', value: 'https' },
  { id: 'x-forwarded-port', direction: 'request', name: 'X-Forwarded-Port', value: '443' },
  { id: 'x-forwarded-host', direction: 'request', name: 'X-Forwarded-Host', value: '%[req.hdr(host)]' },
  { id: 'x-real-ip', direction: 'request', name: 'X-Real-IP', value: '%[src]' },
  { id: 'csp', direction: 'response', name: 'Content-Security-Policy', value: "default-src 'self'" },
  { id: 'cors', direction: 'response', name: 'Access-Control-Allow-Origin', value: '*' },
  { id: 'permissions', direction: 'response', name: 'Permissions-Policy', value: 'camera=(), microphone=(), geolocation=()' },
];
