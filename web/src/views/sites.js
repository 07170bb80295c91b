// The sites view: locations with their node counts and failover state; administrators
// create, change, switch back and delete them.
import { html } from 'lit';
import { api } from '../api.js';
import { formatDate, t } from '../i18n.js';
import { isAdmin } from '../session.js';
import { sharedStyles } from '../shared-styles.js';
import '../elements/icon.js';
import { OpsView } from './ops-view.js';
import { OpsForm } from './ops-form.js';
import { opsStyles } from './ops-styles.js';
import { newSite, openSite, siteBody } from './topology-body.js';

class VyrSites extends OpsView {
  static styles = [sharedStyles, opsStyles];

  async fetchData() {
    return (await api.sites.list()) || [];
  }

  row(site, admin) {
    return html`<tr>
      <td class="wrap-anywhere">
        <span class="name"><bdi>${site.name}</bdi></span>
        ${site.failover_active
          ? html`<span class="badge warning">${t('sites.failover_active_since', { date: formatDate(site.failover_since, { dateStyle: 'short', timeStyle: 'short' }) })}</span>`
          : ''}
      </td>
      <td class="hide-narrow wrap-anywhere"><bdi>${site.description || '—'}</bdi></td>
      <td>
        <div>${t('sites.proxy_nodes', { count: site.proxy_node_count ?? 0 })}</div>
        <div>${t('sites.dns_nodes', { count: site.dns_node_count ?? 0 })}</div>
      </td>
      <td>
        ${admin
          ? html`<div class="actions">
              ${site.failover_active ? html`<button type="button" @click=${() => this.change(() => api.sites.failback(site.id))}>${t('sites.failback')}</button>` : ''}
              <button class="icon" type="button" title=${t('common.edit')} aria-label=${t('common.edit')} @click=${() => (this._form = openSite(site))}><vyr-icon name="pencil"></vyr-icon></button>
              <button class="icon danger" type="button" title=${t('common.delete')} aria-label=${t('common.delete')}
                @click=${() => this.changeAfterAsking(t('sites.delete_site', { name: site.name }), () => api.sites.remove(site.id))}><vyr-icon name="trash"></vyr-icon></button>
            </div>`
          : ''}
      </td>
    </tr>`;
  }

  render() {
    const admin = isAdmin();
    const create = admin
      ? html`<button class="primary" type="button" @click=${() => (this._form = newSite())}><vyr-icon name="plus" size="16"></vyr-icon>${t('sites.new_site')}</button>`
      : '';
    return html`${this.head(t('sites.title'), t('sites.lead'), create)}
      ${this.body(
        () => html`<div class="table-wrap">
          <table>
            <thead>
              <tr>
                <th>${t('sites.name')}</th>
                <th class="hide-narrow">${t('sites.description')}</th>
                <th>${t('sites.nodes')}</th>
                <th><span class="visually-hidden">${t('common.actions')}</span></th>
              </tr>
            </thead>
            <tbody>
              ${this._data.map((site) => this.row(site, admin))}
              ${this._data.length === 0 ? html`<tr><td colspan="4" class="empty">${t('sites.no_sites')}</td></tr>` : ''}
            </tbody>
          </table>
        </div>`,
      )}
      ${this._form
        ? html`<vyr-site-form .form=${this._form} .data=${this._data || []} @close=${() => (this._form = null)} @saved=${() => this.saved()}></vyr-site-form>`
        : ''}`;
  }
}
customElements.define('vyr-sites', VyrSites);

class VyrSiteForm extends OpsForm {
  static styles = [sharedStyles, opsStyles];

  submit() {
    const body = siteBody(this.form);
    return this.form.id === undefined ? api.sites.create(body) : api.sites.update(this.form.id, body, this.form.updated_at);
  }

  async fetchRecord() {
    return openSite(await api.sites.get(this.form.id));
  }

  render() {
    if (!this.form) return html``;
    const others = (this.data || []).filter((s) => s.id !== this.form.id);
    return this.dialog(
      this.form.id === undefined ? t('sites.new_site') : t('sites.edit_site'),
      html`<div class="grid">
          ${this.text('name', t('sites.name'), { required: true })} ${this.text('description', t('sites.description'))}
        </div>
        <div class="grid">
          ${this.select('failover_mode', t('sites.failover_mode'), ['active_active', 'active_passive'].map((m) => [m, t(`sites.modes.${m}`)]))}
          ${this.number('failover_threshold_seconds', t('sites.threshold'), { min: 5, max: 3600 })}
          ${this.number('grace_period_seconds', t('sites.grace'), { min: 0, max: 86400 })}
          ${this.select('emergency_site_id', t('sites.emergency_site'), [['', t('sites.no_emergency_site')], ...others.map((s) => [s.id, s.name])], { numeric: true })}
        </div>`,
    );
  }
}
customElements.define('vyr-site-form', VyrSiteForm);
