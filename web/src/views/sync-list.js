// The sync view's pure parts: counters per state and the visible rows.

export const syncStates = ['CONFLICT', 'PENDING', 'FAILED', 'DRIFT', 'SYNCED'];

// Rows per page of the view: the server sends one page at a time.
export const syncPageSize = 50;

export function stateCounts(objects) {
  const counts = Object.fromEntries(syncStates.map((s) => [s, 0]));
  for (const o of objects || []) if (Object.hasOwn(counts, o.state)) counts[o.state] += 1;
  return counts;
}

export const visibleObjects = (objects, hideSynced) => (objects || []).filter((o) => !hideSynced || o.state !== 'SYNCED');

// The counters from the server's summary.
export function summaryCounts(summary) {
  const s = summary || {};
  return { CONFLICT: s.conflicts || 0, PENDING: s.pending || 0, FAILED: s.errors || 0, DRIFT: s.drift || 0, SYNCED: s.synced || 0 };
}

// How many rows the list has: the unsynced ones while synced objects are hidden.
export function shownTotal(counts, hideSynced) {
  return syncStates.reduce((sum, s) => (hideSynced && s === 'SYNCED' ? sum : sum + counts[s]), 0);
}

export const syncPageCount = (total) => Math.max(1, Math.ceil(total / syncPageSize));

// The listing's query for one page, without the payloads the view does not show.
export function pageQuery(page, hideSynced) {
  return { unsynced: hideSynced ? '1' : '', offset: (page - 1) * syncPageSize, limit: syncPageSize, payload: '0' };
}
