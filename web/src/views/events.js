// The events view: failovers, certificate warnings and node problems, unconfirmed ones by
// default, with confirmation; loaded again 15 s after every load.
import { html } from 'lit';
import { api } from '../api.js';
import { formatDate, has, message, t } from '../i18n.js';
import { mayChange } from '../session.js';
import { sharedStyles } from '../shared-styles.js';
import { OpsView } from './ops-view.js';
import { opsStyles } from './ops-styles.js';

const refreshMs = 15000;

class VyrEvents extends OpsView {
  static properties = { _pendingOnly: { state: true } };
  static styles = [sharedStyles, opsStyles];

  constructor() {
    super();
    this._pendingOnly = true;
  }

  async fetchData() {
    return (await api.events.list(this._pendingOnly ? { pending: '1' } : {})) || [];
  }

  loaded() {
    this.armTimer(refreshMs);
  }

  filter(on) {
    this._pendingOnly = on;
    this.load();
  }

  row(event, canChange) {
    const type = `events.types.${event.type}`;
    return html`<tr class=${event.confirmed ? 'done' : ''}>
      <td>${formatDate(event.created_at, { dateStyle: 'short', timeStyle: 'short' })}</td>
      <td>${has(type) ? t(type) : event.type}</td>
      <td class="hide-narrow wrap-anywhere"><bdi>${event.site_name || '—'}</bdi></td>
      <td class="wrap-anywhere"><bdi>${message(event.message)}</bdi></td>
      <td>
        <div class="actions">
          ${event.confirmed
            ? html`<span class="muted">${t('events.confirmed')}</span>`
            : canChange
              ? html`<button type="button" @click=${() => this.change(() => api.events.confirm(event.id))}>${t('events.confirm')}</button>`
              : ''}
        </div>
      </td>
    </tr>`;
  }

  render() {
    return html`${this.head(t('events.title'), t('events.lead'))}
      <div class="toolbar">
        <label class="check"><input type="checkbox" .checked=${this._pendingOnly} @change=${(e) => this.filter(e.target.checked)} />${t('events.unconfirmed_only')}</label>
      </div>
      ${this.body(
        () => html`<div class="table-wrap">
          <table>
            <thead>
              <tr>
                <th>${t('events.time')}</th>
                <th>${t('events.type')}</th>
                <th class="hide-narrow">${t('events.site')}</th>
                <th>${t('events.message')}</th>
                <th><span class="visually-hidden">${t('common.actions')}</span></th>
              </tr>
            </thead>
            <tbody>
              ${this._data.map((e) => this.row(e, mayChange()))}
              ${this._data.length === 0
                ? html`<tr><td colspan="5" class="empty">${this._pendingOnly ? t('events.no_open_incidents_all_quiet') : t('events.no_events_recorded_yet')}</td></tr>`
                : ''}
            </tbody>
          </table>
        </div>`,
      )}`;
  }
}
customElements.define('vyr-events', VyrEvents);
