// The certificate forms' bodies and the list's derived columns: source, status style, expiry.

export const keyTypes = ['ec256', 'ec384', 'rsa2048', 'rsa4096', 'rsa8192'];

// The days left below which an expiry is highlighted.
export const soonDays = 21;

export function newCertificate(challenge) {
  return {
    challenge,
    name: '',
    domains: '',
    acme_account_id: '',
    dns_provider_credential_id: '',
    http_proxy_node_id: '',
    key_type: 'ec256',
    profile: '',
    shortlived_acknowledged: false,
    lifetime_days: '',
    auto_renew: true,
  };
}

export const domainLines = (text) =>
  String(text ?? '')
    .split('\n')
    .map((line) => line.trim())
    .filter(Boolean);

export const isShortlived = (profile) => String(profile ?? '').trim().toLowerCase() === 'shortlived';

const idOrNull = (value) => (value === '' || value === null || value === undefined ? null : Number(value));

export function certificateBody(form) {
  const http = form.challenge === 'http';
  return {
    name: String(form.name ?? '').trim(),
    domains: domainLines(form.domains),
    acme_account_id: idOrNull(form.acme_account_id),
    challenge: http ? 'http' : 'dns',
    ...(http ? { http_proxy_node_id: idOrNull(form.http_proxy_node_id) } : { dns_provider_credential_id: idOrNull(form.dns_provider_credential_id) }),
    key_type: form.key_type,
    profile: String(form.profile ?? '').trim(),
    lifetime_days: Number(form.lifetime_days) || 0,
    auto_renew: !!form.auto_renew,
    shortlived_acknowledged: isShortlived(form.profile) && !!form.shortlived_acknowledged,
  };
}

export const uploadBody = (form) => ({ name: String(form.name ?? '').trim(), cert_pem: form.cert_pem ?? '', key_pem: form.key_pem ?? '' });

export function sourceKey(cert) {
  if (cert.source !== 'acme') return 'certificates.upload';
  return cert.challenge === 'http' ? 'certificates.challenge_http' : 'certificates.challenge_dns';
}

const statusStyles = { pending: 'pending', active: 'synced', error: 'error', expired: 'error' };
export const statusStyle = (status) => statusStyles[status] || '';

export const anyPending = (certs) => (certs || []).some((c) => c.status === 'pending');

// The domains of a listed certificate: the decoded list, else the stored text.
export function domainsOf(cert) {
  if (Array.isArray(cert.domains_list)) return cert.domains_list;
  if (Array.isArray(cert.domains)) return cert.domains;
  try {
    const parsed = JSON.parse(cert.domains);
    return Array.isArray(parsed) ? parsed.map(String) : [];
  } catch {
    return cert.domains ? [String(cert.domains)] : [];
  }
}

export const publicAddresses = (node) => [node.public_ipv4, node.public_ipv6].filter(Boolean);

export const proxyNodesWithPublicAddress = (nodes) => (nodes || []).filter((n) => publicAddresses(n).length > 0);
