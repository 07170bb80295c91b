// The DNS-records view: what every DNS node holds right now, VYR's own records marked, and
// a line for each node that did not answer; filtered by name and shown a page at a time.
import { css, html } from 'lit';
import { api } from '../api.js';
import { message, t } from '../i18n.js';
import { sharedStyles } from '../shared-styles.js';
import '../elements/icon.js';
import { OpsView } from './ops-view.js';
import { opsStyles } from './ops-styles.js';
import { pager, pagerStyles } from './pager.js';
import { filterRecords } from './records-list.js';
import { clampPage, pageCount, pageOf } from './host-list.js';

class VyrRecords extends OpsView {
  static properties = { _managedOnly: { state: true }, _search: { state: true }, _page: { state: true } };

  static styles = [
    sharedStyles,
    opsStyles,
    pagerStyles,
    css`
      .product {
        display: inline-block;
        font-size: 0.7em;
        font-weight: 700;
        letter-spacing: 0.05em;
        border-radius: 4px;
        padding: 0 0.3rem;
        margin-left: 0.4rem;
        background: var(--accent-muted);
        color: var(--accent);
        vertical-align: middle;
      }
      .value {
        overflow-wrap: anywhere;
      }
      .toolbar input[type='search'] {
        flex: 1 1 14rem;
        max-width: 24rem;
      }
    `,
  ];

  constructor() {
    super();
    this._managedOnly = true;
    this._search = '';
    this._page = 1;
  }

  async fetchData() {
    const answer = (await api.dnsRecords.list()) || {};
    return { records: answer.records || [], errors: answer.errors || [] };
  }

  ttl(record) {
    if (record.ttl_seconds === undefined || record.ttl_seconds === null) return '—';
    return html`${record.ttl_seconds} s${record.ttl_effective ? '' : html` <span class="muted">${t('records.server_wide')}</span>`}`;
  }

  emptyText() {
    if (this._search.trim()) return t('records.no_match');
    return this._managedOnly ? t('records.vyr_does_not_manage_any') : t('records.there_are_no_records_on');
  }

  render() {
    const reload = html`<button type="button" @click=${() => this.load()}><vyr-icon name="reset" size="16"></vyr-icon>${t('common.reload')}</button>`;
    return html`${this.head(t('records.title'), t('records.lead'), reload)}
      ${this.body(() => {
        const { records, errors } = this._data;
        const matching = filterRecords(records, this._managedOnly, this._search);
        const page = clampPage(this._page, matching.length);
        const shown = pageOf(matching, page);
        return html`${errors.map(
            (e) => html`<div class="error-box" role="alert">${t('records.does_not_respond', { node_name: e.node_name, error: message(e.error) })}</div>`,
          )}
          <div class="toolbar">
            <input
              type="search"
              aria-label=${t('records.filter_name')}
              placeholder=${t('records.filter_name')}
              .value=${this._search}
              @input=${(e) => {
                this._search = e.target.value;
                this._page = 1;
              }}
            />
            <label class="check"
              ><input
                type="checkbox"
                .checked=${this._managedOnly}
                @change=${(e) => {
                  this._managedOnly = e.target.checked;
                  this._page = 1;
                }}
              />${t('records.only_managed_by_vyr')}</label
            >
          </div>
          <div class="table-wrap">
            <table>
              <thead>
                <tr>
                  <th>${t('records.name')}</th>
                  <th>${t('records.type')}</th>
                  <th>${t('records.value')}</th>
                  <th class="hide-narrow">${t('records.ttl')}</th>
                  <th>${t('records.resolver')}</th>
                  <th class="hide-narrow">${t('records.site')}</th>
                </tr>
              </thead>
              <tbody>
                ${shown.map(
                  (r) => html`<tr>
                    <td class="wrap-anywhere"><bdi class="mono">${r.name}</bdi>${r.managed ? html`<span class="product" title=${t('records.managed')}>VYR</span>` : ''}</td>
                    <td>${r.type}</td>
                    <td class="mono value"><bdi>${r.value}</bdi></td>
                    <td class="hide-narrow">${this.ttl(r)}</td>
                    <td class="wrap-anywhere"><bdi>${r.node_name}</bdi></td>
                    <td class="hide-narrow wrap-anywhere"><bdi>${r.site_name || '—'}</bdi></td>
                  </tr>`,
                )}
                ${shown.length === 0 ? html`<tr><td colspan="6" class="empty">${this.emptyText()}</td></tr>` : ''}
              </tbody>
            </table>
          </div>
          ${pager(t('records.count', { count: matching.length }), page, pageCount(matching.length), (p) => (this._page = p))}`;
      })}`;
  }
}
customElements.define('vyr-records', VyrRecords);
