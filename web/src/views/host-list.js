// The services list's pure parts: filtering, pages, the sites column and the latency class.

export const pageSize = 20;

export function filterServices(hosts, filters, pools) {
  const search = (filters.search || '').trim().toLowerCase();
  const poolName = new Map((pools || []).map((p) => [p.id, String(p.name || '').toLowerCase()]));
  return hosts.filter((host) => {
    if (search) {
      const texts = [host.hostname, ...(host.aliases || []), host.target_address, poolName.get(host.pool_id)];
      if (!texts.some((text) => String(text || '').toLowerCase().includes(search))) return false;
    }
    if (filters.site) {
      const siteId = Number(filters.site);
      const ids = host.all_sites ? null : host.site_ids || (host.sites || []).map((s) => s.id);
      if (ids && ids.length && !ids.includes(siteId)) return false;
    }
    if (filters.access === 'public' && host.ip_group_id) return false;
    if (filters.access === 'protected' && !host.ip_group_id) return false;
    if (String(filters.access || '').startsWith('group:') && host.ip_group_id !== Number(filters.access.slice(6))) return false;
    if (filters.state === 'active' && !host.enabled) return false;
    if (filters.state === 'disabled' && host.enabled) return false;
    return true;
  });
}

export function pageCount(total) {
  return Math.max(1, Math.ceil(total / pageSize));
}

export function clampPage(page, total) {
  return Math.min(Math.max(1, page), pageCount(total));
}

export function pageOf(items, page) {
  const start = (clampPage(page, items.length) - 1) * pageSize;
  return items.slice(start, start + pageSize);
}

// The server's state per host and site (site, else node name; counted over the host's own
// objects only) by host id, so that each row of the list finds its own in one step.
export function groupSiteStates(hostSites) {
  const byHost = new Map();
  for (const entry of hostSites || []) {
    const groups = byHost.get(entry.host_id) || [];
    groups.push({ name: entry.site || '—', state: entry.state });
    byHost.set(entry.host_id, groups);
  }
  return byHost;
}

// One service's sites: [{ name, state: 'error' | 'pending' | 'synced' }], empty when nothing is distributed.
export function siteStates(grouped, hostId) {
  return grouped.get(hostId) || [];
}

export function latencyClass(ms) {
  if (ms < 50) return 'fast';
  if (ms < 200) return 'medium';
  return 'slow';
}
