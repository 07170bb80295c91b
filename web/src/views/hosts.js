// The services view: the published services with their state per site and their backend
// latency, filters, pages of 20, and the form to create, change, duplicate or delete one.
import { css, html } from 'lit';
import { api } from '../api.js';
import { VyrElement } from '../base.js';
import { t } from '../i18n.js';
import { mayChange } from '../session.js';
import { sharedStyles } from '../shared-styles.js';
import '../elements/icon.js';
import './host-form.js';
import { duplicateService, newService, openService } from './host-body.js';
import { clampPage, filterServices, groupSiteStates, latencyClass, pageCount, pageOf, siteStates } from './host-list.js';
import { Poll } from '../poll.js';

const refreshMs = 10000;

// Lists whose failure leaves them empty; any other failure fails the whole load.
const optional = (promise, empty) => promise.catch(() => empty);
// Lists whose routes may not answer yet on this server: an unknown endpoint counts as empty.
const whenAnswered = (promise) =>
  promise.catch((err) => {
    if (err.status === 404) return [];
    throw err;
  });

class VyrHosts extends VyrElement {
  static properties = {
    _data: { state: true },
    _error: { state: true },
    _filters: { state: true },
    _page: { state: true },
    _form: { state: true },
  };

  static styles = [
    sharedStyles,
    css`
      .head {
        display: flex;
        align-items: flex-end;
        gap: 1rem;
        margin-bottom: 1rem;
        flex-wrap: wrap;
      }
      .filters {
        display: flex;
        gap: 0.5rem;
        flex-wrap: wrap;
        margin-bottom: 0.9rem;
        align-items: center;
      }
      .filters input[type='search'] {
        flex: 1 1 14rem;
      }
      .filters select {
        max-width: 14rem;
      }
      .sites .badge {
        white-space: normal;
        overflow-wrap: anywhere;
      }
      .host {
        font-weight: 600;
        color: var(--text);
        text-decoration: none;
      }
      .host:hover {
        color: var(--accent);
      }
      .aliases {
        font-size: 0.85em;
        color: var(--text-muted);
      }
      .sites {
        display: flex;
        flex-wrap: wrap;
        gap: 0.3rem 0.5rem;
        align-items: center;
      }
      .latency.fast {
        color: var(--success);
      }
      .latency.medium {
        color: var(--warning);
      }
      .latency.slow,
      .latency.down {
        color: var(--error);
      }
      .pager {
        display: flex;
        align-items: center;
        gap: 0.6rem;
        justify-content: flex-end;
        margin-top: 0.8rem;
      }
      @media (max-width: 45rem) {
        .hide-narrow {
          display: none;
        }
      }
    `,
  ];

  constructor() {
    super();
    this._data = null;
    this._error = '';
    this._filters = { search: '', site: '', access: '', state: '' };
    this._page = 1;
    this._form = null;
    this._poll = new Poll(() => this.load(), refreshMs);
  }

  connectedCallback() {
    super.connectedCallback();
    this.load();
    this._poll.start();
  }

  disconnectedCallback() {
    this._poll.stop();
    super.disconnectedCallback();
  }

  // Every list at once; the rows show when the lists they need are there, and the sites and
  // latency columns fill in when their slower answers follow. A change reloads at once, the
  // poll only when no load is running, and an answer older than the one shown is dropped.
  async load() {
    const ticket = this._poll.begin();
    // The lists are asked first: the browser opens few connections per server, and the slower
    // answers would hold them while the lists wait.
    const lists = this.loadLists();
    const later = Promise.allSettled([api.sync.hostSites(), optional(api.hosts.metrics(), {})]);
    const { data, error } = await lists;
    if (this._poll.part(ticket)) this.show(data, error);
    const [hostSites, metrics] = await later;
    if (!this._poll.fresh(ticket) || error) return;
    if (hostSites.status === 'rejected') {
      this._error = hostSites.reason.message;
      return;
    }
    this._data = {
      ...this._data,
      siteStates: groupSiteStates(hostSites.value),
      siteStatesOf: new Set(data.hosts.map((h) => h.id)),
      metrics: metrics.value || {},
    };
  }

  // The lists the rows, the filters and the form need; until the sites and latency answers of
  // this load are there, the ones shown before stay (none on the first load).
  async loadLists() {
    try {
      const [hosts, pools, sites, ipGroups, certificates, acmeAccounts, dnsProviders, profiles, securityProfiles, proxyNodes, errorProfiles] =
        await Promise.all([
          api.hosts.list(),
          api.pools.list(),
          api.sites.list(),
          api.ipGroups.list(),
          whenAnswered(api.certificates.list()),
          whenAnswered(api.acmeAccounts.list()),
          whenAnswered(api.dnsProviders.list()),
          optional(api.profiles.list(), []),
          optional(api.securityProfiles.list(), []),
          optional(api.proxyNodes.list(), []),
          optional(api.errorProfiles.list(), []),
        ]);
      const data = {
        hosts: hosts || [],
        pools: pools || [],
        sites: sites || [],
        ipGroups: ipGroups || [],
        certificates: certificates || [],
        siteStates: this._data ? this._data.siteStates : null,
        siteStatesOf: this._data ? this._data.siteStatesOf : new Set(),
        acmeAccounts: acmeAccounts || [],
        dnsProviders: dnsProviders || [],
        profiles: profiles || [],
        securityProfiles: securityProfiles || [],
        metrics: this._data ? this._data.metrics : {},
        proxyNodes: proxyNodes || [],
        errorProfiles: errorProfiles || [],
      };
      return { data, error: '' };
    } catch (err) {
      return { data: null, error: err.message };
    }
  }

  show(data, error) {
    if (error) this._error = error;
    else {
      this._data = data;
      this._error = '';
    }
  }

  setFilter(name, value) {
    this._filters = { ...this._filters, [name]: value };
    this._page = 1;
  }

  resetFilters() {
    this._filters = { search: '', site: '', access: '', state: '' };
    this._page = 1;
  }

  async remove(host) {
    if (!window.confirm(t('hosts.delete_service', { hostname: host.hostname }))) return;
    try {
      await api.hosts.remove(host.id);
      this._error = '';
      await this.load();
    } catch (err) {
      this._error = err.message;
    }
  }

  async saved() {
    this._form = null;
    await this.load();
  }

  link(host) {
    const secure = host.certificate_id || host.force_https;
    const port = host.custom_port ? `:${host.custom_port}` : '';
    return `${secure ? 'https' : 'http'}://${host.hostname}${port}`;
  }

  target(host) {
    if (host.pool_id) {
      const pool = this._data.pools.find((p) => p.id === host.pool_id);
      return html`<span class="muted">${t('hosts.pool')}</span> <bdi>${pool ? pool.name : `#${host.pool_id}`}</bdi>`;
    }
    return html`<span class="mono"><bdi>${host.target_address}</bdi>:${host.target_port}</span>`;
  }

  access(host) {
    if (!host.ip_group_id) return html`<span class="muted">${t('hosts.public_2')}</span>`;
    const group = this._data.ipGroups.find((g) => g.id === host.ip_group_id);
    return html`<span class="badge accent"><bdi>${group ? group.name : `#${host.ip_group_id}`}</bdi></span>`;
  }

  sites(host) {
    return html`<div class="sites">
      ${this.siteBadges(host)}
      ${host.all_sites ? html`<span class="badge">${t('hosts.all_sites_2')}</span>` : ''}
    </div>`;
  }

  // A service the last sites answer did not cover yet gets a dash, not "nothing distributed".
  siteBadges(host) {
    if (!this._data.siteStatesOf.has(host.id)) return html`<span class="muted">—</span>`;
    const groups = siteStates(this._data.siteStates, host.id);
    const label = { synced: t('hosts.site_synced'), pending: t('hosts.site_pending'), error: t('hosts.site_error') };
    return html`${groups.length === 0 ? html`<span class="muted">${t('hosts.nothing_distributed_yet')}</span>` : ''}
      ${groups.map((g) => html`<span class="badge ${g.state}" title=${label[g.state]}><bdi>${g.name}</bdi> · ${label[g.state]}</span>`)}`;
  }

  latency(host) {
    const m = this._data.metrics[host.id] || this._data.metrics[String(host.id)];
    if (m && m.status === 'DOWN') return html`<span class="latency down">${t('hosts.backend_down')}</span>`;
    if (!m || !m.requests) return html`<span class="muted">—</span>`;
    const server = m.rtime_ms ?? 0;
    const title = t('hosts.latency_tooltip', {
      server,
      connect: m.ctime_ms ?? 0,
      queue: m.qtime_ms ?? 0,
      total: m.ttime_ms ?? 0,
      requests: m.requests,
      status: m.status || 'UP',
    });
    return html`<span class="latency ${latencyClass(server)}" title=${title}>${server} ms</span>`;
  }

  row(host, canChange) {
    const portSuffix = host.custom_port ? `:${host.custom_port}` : '';
    return html`<tr>
      <td class="wrap-anywhere">
        <a class="host" href=${this.link(host)} target="_blank" rel="noopener noreferrer"><bdi>${host.hostname}</bdi>${portSuffix}</a>
        ${host.custom_port ? html`<span class="badge">${t('hosts.port_badge', { port: host.custom_port })}</span>` : ''}
        ${host.enabled ? '' : html`<span class="badge warning">${t('hosts.disabled')}</span>`}
        ${(host.aliases || []).length
          ? html`<div class="aliases">${host.aliases.map((a, i) => html`${i ? ', ' : ''}<bdi>${a}</bdi>${portSuffix}`)}</div>`
          : ''}
      </td>
      <td class="hide-narrow wrap-anywhere">${this.target(host)}</td>
      <td class="hide-narrow">${this.access(host)}</td>
      <td>${this.sites(host)}</td>
      <td class="hide-narrow">${this.latency(host)}</td>
      <td>
        ${canChange
          ? html`<div class="actions">
              <button class="icon" type="button" title=${t('common.edit')} aria-label=${t('common.edit')} @click=${() => (this._form = openService(host))}>
                <vyr-icon name="pencil"></vyr-icon>
              </button>
              <button class="icon" type="button" title=${t('common.duplicate')} aria-label=${t('common.duplicate')} @click=${() => (this._form = duplicateService(host))}>
                <vyr-icon name="copy"></vyr-icon>
              </button>
              <button class="icon danger" type="button" title=${t('common.delete')} aria-label=${t('common.delete')} @click=${() => this.remove(host)}>
                <vyr-icon name="trash"></vyr-icon>
              </button>
            </div>`
          : ''}
      </td>
    </tr>`;
  }

  filters() {
    const f = this._filters;
    const d = this._data;
    return html`<div class="filters">
      <input type="search" aria-label=${t('hosts.search')} placeholder=${t('hosts.search')} .value=${f.search} @input=${(e) => this.setFilter('search', e.target.value)} />
      <select aria-label=${t('hosts.filter_site')} .value=${f.site} @change=${(e) => this.setFilter('site', e.target.value)}>
        <option value="">${t('hosts.all_sites')}</option>
        ${d.sites.map((s) => html`<option value=${String(s.id)} ?selected=${f.site === String(s.id)}>${s.name}</option>`)}
      </select>
      <select aria-label=${t('hosts.filter_access')} .value=${f.access} @change=${(e) => this.setFilter('access', e.target.value)}>
        <option value="">${t('hosts.any_access')}</option>
        <option value="public">${t('hosts.public')}</option>
        <option value="protected">${t('hosts.protected')}</option>
        ${d.ipGroups.map((g) => html`<option value=${`group:${g.id}`} ?selected=${f.access === `group:${g.id}`}>${g.name}</option>`)}
      </select>
      <select aria-label=${t('hosts.filter_state')} .value=${f.state} @change=${(e) => this.setFilter('state', e.target.value)}>
        <option value="">${t('hosts.any_state')}</option>
        <option value="active">${t('hosts.active')}</option>
        <option value="disabled">${t('hosts.disabled')}</option>
      </select>
      <button type="button" @click=${() => this.resetFilters()}><vyr-icon name="reset" size="16"></vyr-icon>${t('common.reset')}</button>
    </div>`;
  }

  render() {
    const canChange = mayChange();
    const head = html`<div class="head">
      <div>
        <h1>${t('hosts.title')}</h1>
        <p class="lead">${t('hosts.lead')}</p>
      </div>
      <span class="spacer"></span>
      ${canChange && this._data
        ? html`<button class="primary" type="button" @click=${() => (this._form = newService())}>
            <vyr-icon name="plus" size="16"></vyr-icon>${t('hosts.new_service')}
          </button>`
        : ''}
    </div>`;
    const error = this._error ? html`<div class="error-box" role="alert">${this._error}</div>` : '';
    if (!this._data) return html`${head}${error}${this._error ? '' : html`<p class="muted">${t('common.loading')}</p>`}`;

    const matching = filterServices(this._data.hosts, this._filters, this._data.pools);
    const page = clampPage(this._page, matching.length);
    const pages = pageCount(matching.length);
    const rows = pageOf(matching, page);
    return html`${head}${error}${this.filters()}
      <div class="table-wrap">
        <table>
          <thead>
            <tr>
              <th>${t('hosts.hostname')}</th>
              <th class="hide-narrow">${t('hosts.target')}</th>
              <th class="hide-narrow">${t('hosts.access')}</th>
              <th>${t('hosts.sites')}</th>
              <th class="hide-narrow">${t('hosts.latency')}</th>
              <th><span class="visually-hidden">${t('common.actions')}</span></th>
            </tr>
          </thead>
          <tbody>
            ${rows.map((host) => this.row(host, canChange))}
            ${rows.length === 0
              ? html`<tr><td colspan="6" class="empty">${this._data.hosts.length ? t('hosts.no_match') : t('hosts.no_services_yet')}</td></tr>`
              : ''}
          </tbody>
        </table>
      </div>
      <div class="pager">
        <span class="muted">${t('hosts.count', { count: matching.length })}</span>
        <button type="button" ?disabled=${page <= 1} @click=${() => (this._page = page - 1)}>${t('common.previous')}</button>
        <span>${t('common.page_of', { page, pages })}</span>
        <button type="button" ?disabled=${page >= pages} @click=${() => (this._page = page + 1)}>${t('common.next')}</button>
      </div>
      ${this._form
        ? html`<vyr-host-form
            .form=${this._form}
            .data=${this._data}
            @close=${() => (this._form = null)}
            @saved=${() => this.saved()}
          ></vyr-host-form>`
        : ''}`;
  }
}
customElements.define('vyr-hosts', VyrHosts);
