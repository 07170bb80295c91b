// Sites and nodes as their forms hold them and as the API takes them, and the node columns
// that need more than a field.

export function newSite() {
  return {
    id: undefined,
    name: '',
    description: '',
    failover_mode: 'active_active',
    failover_threshold_seconds: 30,
    grace_period_seconds: 300,
    emergency_site_id: null,
  };
}

export const openSite = (site) => ({ ...newSite(), ...site });

const trim = (value) => String(value ?? '').trim();
const idOrNull = (value) => (value === '' || value === null || value === undefined ? null : Number(value));

export function siteBody(form) {
  return {
    name: trim(form.name),
    description: trim(form.description),
    failover_mode: form.failover_mode || 'active_active',
    failover_threshold_seconds: Number(form.failover_threshold_seconds),
    grace_period_seconds: Number(form.grace_period_seconds),
    emergency_site_id: idOrNull(form.emergency_site_id),
  };
}

// Every node type: its code, the node kind it serves and the short name the node list shows,
// in the order the form offers them (the server's order of its type check).
const nodeTypes = [
  { code: 'haproxy', kind: 'proxy', short: 'HAProxy' },
  { code: 'mikrotik_routeros', kind: 'dns', short: 'RouterOS' },
  { code: 'adguard_home', kind: 'dns', short: 'AdGuard Home' },
];
const typesOf = (kind) => nodeTypes.filter((type) => type.kind === kind).map((type) => type.code);

// What differs between the two node kinds: the types offered, the example address, and
// whether the node has addresses of its own.
export const nodeKinds = {
  proxy: { types: typesOf('proxy'), example: 'nodes.endpoint_example_proxy', addresses: true, title: 'nodes.proxy_title', lead: 'nodes.proxy_lead' },
  dns: { types: typesOf('dns'), example: 'nodes.endpoint_example_dns', addresses: false, title: 'nodes.dns_title', lead: 'nodes.dns_lead' },
};

export const shortTypeNames = Object.fromEntries(nodeTypes.map((type) => [type.code, type.short]));

export const addressFields = ['advertised_ipv4', 'advertised_ipv6', 'public_ipv4', 'public_ipv6'];
export const secondaryFields = ['advertised_ipv4_secondary', 'advertised_ipv6_secondary'];

export function newNode(kind) {
  return {
    id: undefined,
    site_id: null,
    name: '',
    type: nodeKinds[kind].types[0],
    endpoint_url: '',
    username: '',
    password: '',
    tls_verify: true,
    ...Object.fromEntries([...addressFields, ...secondaryFields].map((f) => [f, ''])),
    failover_disabled: false,
  };
}

export function openNode(kind, node) {
  const form = { ...newNode(kind), ...node, password: '' };
  for (const f of [...addressFields, ...secondaryFields]) form[f] = node[f] ?? '';
  return form;
}

// The second addresses are shown once any address is set, or when one of them is.
export const showsSecondary = (form) =>
  [...addressFields, ...secondaryFields].some((f) => trim(form[f]) !== '') || !!form.failover_disabled;

export function nodeBody(kind, form) {
  const body = {
    site_id: idOrNull(form.site_id),
    name: trim(form.name),
    type: form.type,
    endpoint_url: trim(form.endpoint_url),
    tls_verify: !!form.tls_verify,
    username: form.username ?? '',
    password: form.password ?? '',
  };
  if (!nodeKinds[kind].addresses) return body;
  for (const f of [...addressFields, ...secondaryFields]) body[f] = trim(form[f]);
  body.failover_disabled = !!form.failover_disabled;
  return body;
}

// The TTL column of a DNS node: a catalogue text with its parameters, or null for "—".
export function nodeTTL(node) {
  if (node.status === 'UNKNOWN') return null;
  if (node.ttl_per_record) return { key: 'nodes.ttl_per_record' };
  if (node.server_ttl_seconds) return { key: 'nodes.ttl_server_wide', params: { seconds: node.server_ttl_seconds } };
  return null;
}
