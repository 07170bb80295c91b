// The proxy-node and DNS-node views (by `kind`): the nodes with their state, addresses or TTL
// and service; administrators create, change, maintain, clean up and delete them, and whoever
// may change nodes tests the connection.
import { html } from 'lit';
import { api } from '../api.js';
import { message, t } from '../i18n.js';
import { NarrowController } from '../narrow.js';
import { holds, isAdmin } from '../session.js';
import { sharedStyles } from '../shared-styles.js';
import '../elements/icon.js';
import '../elements/status.js';
import './node-form.js';
import { OpsView } from './ops-view.js';
import { opsStyles } from './ops-styles.js';
import { newNode, nodeKinds, nodeTTL, openNode, shortTypeNames } from './topology-body.js';

const clientOf = (kind) => (kind === 'dns' ? api.dnsNodes : api.proxyNodes);
// Node states change with every reconciler cycle: the list follows the other views' rhythm.
const refreshMs = 10000;

class VyrNodes extends OpsView {
  static properties = { kind: { type: String } };
  static styles = [sharedStyles, opsStyles];

  constructor() {
    super();
    this._narrow = new NarrowController(this);
    this.kind = 'proxy';
  }

  get traits() {
    return nodeKinds[this.kind] || nodeKinds.proxy;
  }

  willUpdate(changed) {
    // Another kind is another list: nothing of the old one stays on screen.
    if (changed.has('kind') && this._attached && this._kindLoaded !== undefined && this._kindLoaded !== this.kind) {
      this._data = null;
      this._form = null;
      this._notice = '';
      this.load();
    }
  }

  loaded() {
    this.armRefresh(refreshMs);
  }

  async fetchData() {
    this._kindLoaded = this.kind;
    const [nodes, sites] = await Promise.all([clientOf(this.kind).list(), api.sites.list()]);
    return { nodes: nodes || [], sites: sites || [] };
  }

  async test(node) {
    let failure = '';
    try {
      await clientOf(this.kind).test(node.id);
    } catch (err) {
      failure = err.message;
    }
    await this.load();
    if (failure) {
      this._notice = '';
      this._error = `${node.name}: ${failure}`;
    } else {
      this._notice = t('nodes.test_ok', { name: node.name });
    }
  }

  addresses(node) {
    const advertised = [node.advertised_ipv4, node.advertised_ipv6].filter(Boolean);
    const published = [
      [node.public_ipv4, 'nodes.public_ipv4'],
      [node.public_ipv6, 'nodes.public_ipv6'],
    ].filter(([address]) => address);
    return html`${advertised.map((a) => html`<div class="mono">${a}</div>`)}
      ${published.map(([a, key]) => html`<div class="mono sub" title=${t(key)}>${a}</div>`)}
      ${advertised.length + published.length === 0 ? html`<span class="muted">—</span>` : ''}`;
  }

  ttl(node) {
    const ttl = nodeTTL(node);
    return ttl ? t(ttl.key, ttl.params) : '—';
  }

  state(node) {
    return html`<vyr-status .state=${node.status} .heading=${node.last_error || ''}></vyr-status>
      ${node.last_error && node.status !== 'HEALTHY' ? html`<div class="error-text"><bdi>${message(node.last_error)}</bdi></div>` : ''}`;
  }

  row(node, admin, mayTest) {
    const site = this._data.sites.find((s) => s.id === node.site_id);
    const proxy = this.traits.addresses;
    const narrow = this._narrow.narrow;
    return html`<tr>
      <td class="wrap-anywhere">
        <span class="name"><bdi>${node.name}</bdi></span>
        ${narrow ? html`<div class="state-beside">${this.state(node)}</div>` : ''}
        ${node.maintenance_mode ? html`<span class="badge warning">${t('nodes.maintenance')}</span>` : ''}
        ${proxy && node.base_config_ok === false && node.base_config_hint ? html`<div class="error-text">${message(node.base_config_hint)}</div>` : ''}
      </td>
      <td class="wrap-anywhere"><bdi>${site ? site.name : '—'}</bdi></td>
      <td class="mono hide-narrow wrap-anywhere"><bdi>${node.endpoint_url}</bdi></td>
      <td class="hide-narrow">${proxy ? this.addresses(node) : this.ttl(node)}</td>
      <td class="hide-narrow">${shortTypeNames[node.type] || node.type}${node.service_version ? html` <span class="sub">${node.service_version}</span>` : ''}</td>
      ${narrow ? '' : html`<td>${this.state(node)}</td>`}
      <td>
        <div class="actions">
          ${mayTest
            ? html`<button class="icon" type="button" title=${t('nodes.test')} aria-label=${t('nodes.test')} @click=${() => this.test(node)}><vyr-icon name="pulse"></vyr-icon></button>`
            : ''}
          ${admin && proxy
            ? html`<button class="icon" type="button" title=${node.maintenance_mode ? t('nodes.maintenance_off') : t('nodes.maintenance_on')}
                aria-label=${node.maintenance_mode ? t('nodes.maintenance_off') : t('nodes.maintenance_on')}
                @click=${() => this.change(() => api.proxyNodes.maintenance(node.id, !node.maintenance_mode))}><vyr-icon name=${node.maintenance_mode ? 'open' : 'maintenance'}></vyr-icon></button>`
            : ''}
          ${admin
            ? html`<button class="icon" type="button" title=${t('nodes.cleanup')} aria-label=${t('nodes.cleanup')}
                  @click=${() => this.changeAfterAsking(t('nodes.confirm_cleanup', { name: node.name }), () => clientOf(this.kind).cleanup(node.id))}><vyr-icon name="broom"></vyr-icon></button>
                <button class="icon" type="button" title=${t('common.edit')} aria-label=${t('common.edit')} @click=${() => (this._form = openNode(this.kind, node))}><vyr-icon name="pencil"></vyr-icon></button>
                <button class="icon danger" type="button" title=${t('common.delete')} aria-label=${t('common.delete')}
                  @click=${() => this.changeAfterAsking(t('nodes.delete_node', { name: node.name }), () => clientOf(this.kind).remove(node.id))}><vyr-icon name="trash"></vyr-icon></button>`
            : ''}
        </div>
      </td>
    </tr>`;
  }

  render() {
    const traits = this.traits;
    const admin = isAdmin();
    const noSites = this._data && this._data.sites.length === 0;
    const create = admin
      ? html`<button class="primary" type="button" ?disabled=${!this._data || noSites} @click=${() => (this._form = newNode(this.kind))}><vyr-icon name="plus" size="16"></vyr-icon>${t('nodes.new_node')}</button>`
      : '';
    return html`${this.head(t(traits.title), t(traits.lead), create)}
      ${this.body(
        () => html`${noSites ? html`<div class="warning-box">${t('nodes.a_node_always_belongs_to')}</div>` : ''}
          <div class="table-wrap">
            <table>
              <thead>
                <tr>
                  <th>${t('nodes.name')}</th>
                  <th>${t('nodes.site')}</th>
                  <th class="hide-narrow">${t('nodes.endpoint')}</th>
                  <th class="hide-narrow">${traits.addresses ? t('nodes.addresses') : t('nodes.ttl')}</th>
                  <th class="hide-narrow">${t('nodes.service')}</th>
                  ${this._narrow.narrow ? '' : html`<th>${t('nodes.state')}</th>`}
                  <th><span class="visually-hidden">${t('common.actions')}</span></th>
                </tr>
              </thead>
              <tbody>
                ${this._data.nodes.map((node) => this.row(node, admin, holds('nodes:write')))}
                ${this._data.nodes.length === 0 ? html`<tr><td colspan="7" class="empty">${t('nodes.no_nodes')}</td></tr>` : ''}
              </tbody>
            </table>
          </div>`,
      )}
      ${this._form
        ? html`<vyr-node-form .kind=${this.kind} .form=${this._form} .data=${this._data} @close=${() => (this._form = null)} @saved=${() => this.saved()}></vyr-node-form>`
        : ''}`;
  }
}
customElements.define('vyr-nodes', VyrNodes);
