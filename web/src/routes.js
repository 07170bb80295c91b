// The console's hash routes: navigation entries, the settings tabs and the view of each route.
export const mainEntries = [
  { id: 'hosts', icon: 'globe' },
  { id: 'pools', icon: 'server' },
  { id: 'records', icon: 'dns' },
  { id: 'certificates', icon: 'certificate' },
  { id: 'sync', icon: 'pulse' },
  { id: 'events', icon: 'bell' },
];

export const setupEntries = [
  { id: 'sites', icon: 'location' },
  { id: 'proxies', icon: 'proxy' },
  { id: 'resolvers', icon: 'dns' },
  { id: 'users', icon: 'group', adminOnly: true },
  { id: 'audit', icon: 'log' },
  { id: 'settings', icon: 'cog' },
];

export const settingsTabs = [
  { id: 'acme' },
  { id: 'ip-groups' },
  { id: 'profiles' },
  { id: 'apikeys', adminOnly: true },
  { id: 'error-pages' },
  { id: 'backup' },
  { id: 'alerts' },
];

// Route → element (and properties); users and API keys are for administrators only.
export const views = {
  pools: { tag: 'vyr-pools' },
  records: { tag: 'vyr-records' },
  sites: { tag: 'vyr-sites' },
  proxies: { tag: 'vyr-nodes', props: { kind: 'proxy' } },
  resolvers: { tag: 'vyr-nodes', props: { kind: 'dns' } },
  sync: { tag: 'vyr-sync' },
  certificates: { tag: 'vyr-certificates' },
  events: { tag: 'vyr-events' },
  acme: { tag: 'vyr-acme' },
  'ip-groups': { tag: 'vyr-ipgroups' },
  'access-lists': { tag: 'vyr-ipgroups' },
  profiles: { tag: 'vyr-profiles' },
  audit: { tag: 'vyr-audit' },
  'error-pages': { tag: 'vyr-errorpages' },
  backup: { tag: 'vyr-backup' },
  alerts: { tag: 'vyr-alerts' },
  users: { tag: 'vyr-users', adminOnly: true },
  apikeys: { tag: 'vyr-apikeys', adminOnly: true },
  account: { tag: 'vyr-account' },
  hosts: { tag: 'vyr-hosts' },
};

const settingsIds = new Set(settingsTabs.map((tab) => tab.id).concat(['access-lists']));

// The route of a location fragment: empty means the services view, "settings" its first tab.
export function routeOf(fragment) {
  const route = String(fragment || '').replace(/^#/, '');
  if (route === '') return 'hosts';
  if (route === 'settings') return settingsTabs[0].id;
  return route;
}

export function isSettingsRoute(route) {
  return settingsIds.has(route);
}

export function viewOf(route) {
  return Object.hasOwn(views, route) ? views[route] : views.hosts;
}

// The navigation entry a route lights up; a route that names no view shows the services view.
export function entryOf(route) {
  if (isSettingsRoute(route)) return 'settings';
  return Object.hasOwn(views, route) ? route : 'hosts';
}
