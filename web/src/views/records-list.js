// The DNS-record view's pure part: the records the switch and the name filter leave.

export function filterRecords(records, managedOnly, search) {
  const text = String(search || '')
    .trim()
    .toLowerCase();
  return (records || []).filter((r) => (!managedOnly || r.managed) && (!text || String(r.name || '').toLowerCase().includes(text)));
}
