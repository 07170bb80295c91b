// The audit log: entries filtered by entity, each opening its before and after images, and
// the rollback of a service to the state before a change.
import { css, html } from 'lit';
import { api } from '../api.js';
import { formatDate, t } from '../i18n.js';
import { prettyJSON } from './setup-bodies.js';
import { SetupView, setupStyles } from './setup-view.js';

const entities = ['site', 'proxy_node', 'dns_node', 'pool', 'proxy_host', 'certificate', 'acme_account', 'dns_provider', 'user', 'apikey', 'auth'];
const tableTime = { dateStyle: 'short', timeStyle: 'medium' };

class VyrAudit extends SetupView {
  static properties = { _entity: { state: true }, _entry: { state: true } };

  static styles = [
    setupStyles,
    css`
      tbody tr {
        cursor: pointer;
      }
      tbody tr:hover {
        background: var(--raised);
      }
      pre {
        margin: 0;
        padding: 0.6rem 0.8rem;
        background: var(--raised);
        border-radius: var(--radius-small);
        overflow: auto;
        max-height: 24rem;
        font-family: var(--mono);
        font-size: 0.85em;
        white-space: pre-wrap;
        overflow-wrap: anywhere;
      }
      .images {
        display: grid;
        grid-template-columns: 1fr 1fr;
        gap: 0.8rem;
      }
      dl {
        display: grid;
        grid-template-columns: max-content 1fr;
        gap: 0.2rem 1rem;
        margin: 0 0 0.8rem;
      }
      dt {
        color: var(--text-muted);
      }
      dd {
        margin: 0;
      }
      @media (max-width: 45rem) {
        .images {
          grid-template-columns: 1fr;
        }
      }
    `,
  ];

  constructor() {
    super();
    this._entity = '';
    this._entry = null;
  }

  async load() {
    return (await api.audit.list({ entity: this._entity })) || [];
  }

  filter(entity) {
    this._entity = entity;
    this._data = null;
    this.reload();
  }

  entityLabel(entry) {
    return t(`audit.entities.${entry.entity}`);
  }

  // The list's entry at once, then the whole entry with its images.
  async openEntry(entry) {
    this._error = '';
    this._entry = entry;
    try {
      const full = await api.audit.get(entry.id);
      if (this._entry?.id === entry.id && full) this._entry = full;
    } catch (err) {
      this._error = err.message;
    }
  }

  async rollback() {
    const entry = this._entry;
    if (!window.confirm(t('audit.confirm_rollback', { date: formatDate(entry.created_at) }))) return;
    const done = await this.change(() => api.audit.rollback(entry.id), { success: t('audit.the_service_was_rolled_back') });
    if (done.ok) this._entry = null;
  }

  dialog() {
    const e = this._entry;
    return html`<vyr-modal heading=${`${t(`audit.actions.${e.action}`)}: ${this.entityLabel(e)} #${e.entity_id ?? ''}`} @close=${() => (this._entry = null)}>
      ${this._error ? html`<div class="error-box" role="alert">${this._error}</div>` : ''}
      <dl>
        <dt>${t('audit.time')}</dt><dd>${formatDate(e.created_at)}</dd>
        <dt>${t('audit.user')}</dt><dd>${e.username || t('audit.unknown_user')}</dd>
        <dt>${t('audit.ip')}</dt><dd>${e.ip || t('audit.no_ip')}</dd>
      </dl>
      <div class="images">
        <div><h2>${t('audit.before')}</h2><pre>${prettyJSON(e.before_json)}</pre></div>
        <div><h2>${t('audit.after')}</h2><pre>${prettyJSON(e.after_json)}</pre></div>
      </div>
      ${e.entity === 'proxy_host' && e.before_json
        ? html`<div class="foot" style="margin-top:0.8rem">
            <button class="primary" type="button" ?disabled=${this._busy} @click=${() => this.rollback()}><vyr-icon name="reset" size="16"></vyr-icon>${t('audit.rollback')}</button>
          </div>`
        : ''}
    </vyr-modal>`;
  }

  render() {
    const entries = this._data;
    return html`<div class="head">
        <h1>${t('audit.title')}</h1><span class="spacer"></span>
        <label>${t('audit.entity_filter')}<select name="entity" @change=${(e) => this.filter(e.target.value)}>
            <option value="" ?selected=${this._entity === ''}>${t('audit.all_entities')}</option>
            ${entities.map((en) => html`<option value=${en} ?selected=${this._entity === en}>${t(`audit.entities.${en}`)}</option>`)}
          </select></label>
      </div>
      ${this._entry ? '' : this.boxes()}
      ${entries
        ? html`<div class="table-wrap"><table>
            <thead><tr><th>${t('audit.time')}</th><th>${t('audit.user')}</th><th>${t('audit.action')}</th><th>${t('audit.entity')}</th></tr></thead>
            <tbody>
              ${entries.map(
                (e) => html`<tr tabindex="0" @click=${() => this.openEntry(e)} @keydown=${(ev) => ev.key === 'Enter' && this.openEntry(e)}>
                  <td>${formatDate(e.created_at, tableTime)}</td>
                  <td class="wrap-anywhere"><bdi>${e.username || t('audit.unknown_user')}</bdi></td>
                  <td>${t(`audit.actions.${e.action}`)}</td>
                  <td>${this.entityLabel(e)} #${e.entity_id ?? ''}</td>
                </tr>`,
              )}
              ${entries.length ? '' : html`<tr><td colspan="4" class="empty">${t('audit.no_entries')}</td></tr>`}
            </tbody>
          </table></div>`
        : this.loading()}
      ${this._entry ? this.dialog() : ''}`;
  }
}
customElements.define('vyr-audit', VyrAudit);
