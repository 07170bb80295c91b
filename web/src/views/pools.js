// The pools view: backend pools with their balancing, servers, health check and services,
// and the form to create, change or delete one.
import { html } from 'lit';
import { api } from '../api.js';
import { has, t } from '../i18n.js';
import { mayChange } from '../session.js';
import { sharedStyles } from '../shared-styles.js';
import '../elements/icon.js';
import { OpsView } from './ops-view.js';
import { opsStyles } from './ops-styles.js';
import { newPool, openPool } from './pool-body.js';
import './pool-form.js';

export const balanceText = (value) => (has(`pools.balance.${value}`) ? t(`pools.balance.${value}`) : value);

class VyrPools extends OpsView {
  static styles = [sharedStyles, opsStyles];

  async fetchData() {
    return (await api.pools.list()) || [];
  }

  row(pool, canChange) {
    const members = pool.members || [];
    return html`<tr>
      <td class="wrap-anywhere"><span class="name"><bdi>${pool.name}</bdi></span>${pool.description ? html`<div class="sub"><bdi>${pool.description}</bdi></div>` : ''}</td>
      <td>${balanceText(pool.balance)}</td>
      <td>
        ${t('pools.server_count', { count: members.length })}
        <div class="sub wrap-anywhere">${members.map((m, i) => html`${i ? ', ' : ''}<bdi>${m.name || m.address}</bdi> (<bdi>${m.address}</bdi>:${m.port})`)}</div>
      </td>
      <td class="hide-narrow">${pool.health_check ? html`<span class="mono">${pool.health_check_uri || '/'}</span>` : html`<span class="muted">${t('pools.check_off')}</span>`}</td>
      <td class="hide-narrow">${t('pools.service_count', { count: pool.host_count ?? 0 })}</td>
      <td>
        ${canChange
          ? html`<div class="actions">
              <button class="icon" type="button" title=${t('common.edit')} aria-label=${t('common.edit')} @click=${() => (this._form = openPool(pool))}><vyr-icon name="pencil"></vyr-icon></button>
              <button class="icon danger" type="button" title=${t('common.delete')} aria-label=${t('common.delete')}
                @click=${() => this.changeAfterAsking(t('pools.delete_pool', { name: pool.name }), () => api.pools.remove(pool.id))}><vyr-icon name="trash"></vyr-icon></button>
            </div>`
          : ''}
      </td>
    </tr>`;
  }

  render() {
    const canChange = mayChange();
    const create = canChange
      ? html`<button class="primary" type="button" @click=${() => (this._form = newPool())}><vyr-icon name="plus" size="16"></vyr-icon>${t('pools.new_pool')}</button>`
      : '';
    return html`${this.head(t('pools.title'), t('pools.lead'), create)}
      ${this.body(
        () => html`<div class="table-wrap">
          <table>
            <thead>
              <tr>
                <th>${t('pools.name')}</th>
                <th>${t('pools.balancing')}</th>
                <th>${t('pools.servers')}</th>
                <th class="hide-narrow">${t('pools.check')}</th>
                <th class="hide-narrow">${t('pools.services')}</th>
                <th><span class="visually-hidden">${t('common.actions')}</span></th>
              </tr>
            </thead>
            <tbody>
              ${this._data.map((pool) => this.row(pool, canChange))}
              ${this._data.length === 0 ? html`<tr><td colspan="6" class="empty">${t('pools.no_pools')}</td></tr>` : ''}
            </tbody>
          </table>
        </div>`,
      )}
      ${this._form ? html`<vyr-pool-form .form=${this._form} @close=${() => (this._form = null)} @saved=${() => this.saved()}></vyr-pool-form>` : ''}`;
  }
}
customElements.define('vyr-pools', VyrPools);
