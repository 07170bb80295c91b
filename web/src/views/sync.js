// The synchronisation view: every object VYR keeps on the nodes with its state, counters per
// state, retry of failed objects and takeover of conflicts. The counters come from the
// summary and the rows one page at a time from the server's listing (the unsynced ones while
// synced objects are hidden), loaded again every 10 s while the tab is shown.
import { html } from 'lit';
import { api } from '../api.js';
import { has, message, t } from '../i18n.js';
import { Poll } from '../poll.js';
import { mayChange } from '../session.js';
import { sharedStyles } from '../shared-styles.js';
import { OpsView } from './ops-view.js';
import { opsStyles } from './ops-styles.js';
import { pager, pagerStyles } from './pager.js';
import { pageQuery, shownTotal, summaryCounts, syncPageCount, syncStates } from './sync-list.js';

const refreshMs = 10000;
// Rows drawn with the view's first answer, a screen's worth; the rest of the page follows
// once they are painted, so the first rows need not wait for the layout of all of them.
const firstRows = 12;
const tone = { CONFLICT: 'error', PENDING: 'pending', FAILED: 'error', DRIFT: 'warning', SYNCED: 'synced' };
const orRaw = (key, raw) => (has(key) ? t(key) : raw);

class VyrSync extends OpsView {
  static properties = { _hideSynced: { state: true }, _page: { state: true }, _drawn: { state: true } };
  static styles = [sharedStyles, opsStyles, pagerStyles];

  constructor() {
    super();
    this._hideSynced = true;
    this._page = 1;
    this._drawn = Infinity;
    this._poll = new Poll(() => this.load({ refresh: true }), refreshMs);
  }

  connectedCallback() {
    super.connectedCallback();
    this._poll.start();
  }

  disconnectedCallback() {
    this._poll.stop();
    super.disconnectedCallback();
  }

  // One load at a time: the server serves each user one listing at once, so a change or a
  // page chosen while a poll runs waits for it.
  load(options) {
    const after = this._loading || Promise.resolve();
    const next = after.then(() => this.loadOnce(options));
    this._loading = next.finally(() => {
      if (this._loading === done) this._loading = undefined;
    });
    const done = this._loading;
    return next;
  }

  // One page and the summary; a page past the end (the list shrank) moves to the last page.
  // The page is asked first: on the view's first load its rows show as soon as it is there,
  // the counters and the pager when the summary follows. Later loads show both together.
  async loadOnce({ refresh = false } = {}) {
    const ticket = this._poll.begin();
    let data;
    let error = '';
    try {
      for (;;) {
        const hide = this._hideSynced;
        const page = this._page;
        const listed = api.sync.list(pageQuery(page, hide));
        const summarised = api.sync.summary();
        // Awaited after the page; should the page fail first, this refusal is not left unhandled.
        summarised.catch(() => {});
        const rows = (await listed) || [];
        if (!this._data && (rows.length > 0 || page === 1) && this._poll.part(ticket)) this.show({ counts: null, rows, hide, page });
        const counts = summaryCounts(await summarised);
        const last = syncPageCount(shownTotal(counts, hide));
        data = { counts, rows, hide, page };
        if (rows.length > 0 || page <= last || page === 1) break;
        this._page = last;
      }
    } catch (err) {
      error = err.message;
    }
    if (!this._poll.fresh(ticket)) return;
    if (error) this._error = error;
    else {
      this.show(data);
      if (!refresh || this._loadFailed) this._error = '';
    }
    this._loadFailed = !!error;
  }

  show(data) {
    if (!this._data) this._drawn = firstRows;
    this._data = data;
  }

  updated(changed) {
    super.updated?.(changed);
    if (this._drawn === Infinity || this._drawRest) return;
    // After the frame that paints the first rows.
    this._drawRest = requestAnimationFrame(() =>
      setTimeout(() => {
        this._drawRest = undefined;
        this._drawn = Infinity;
      }),
    );
  }

  showPage(page) {
    this._page = page;
    this.load();
  }

  setHideSynced(hide) {
    this._hideSynced = hide;
    this._page = 1;
    this.load();
  }

  approve(o) {
    return this.changeAfterAsking(t('sync.approve_confirm', { key: o.key, node: o.node_name || '—' }), () => api.sync.approve(o.id));
  }

  row(o, canChange) {
    return html`<tr>
      <td>
        <div>${orRaw(`sync.kinds.${o.kind}`, o.kind)}</div>
        <div class="mono sub wrap-anywhere"><bdi>${o.key}</bdi></div>
        ${o.deleting ? html`<span class="badge warning">${t('sync.being_removed')}</span>` : ''}
      </td>
      <td class="wrap-anywhere"><bdi>${o.node_name || '—'}</bdi></td>
      <td class="hide-narrow wrap-anywhere"><bdi>${o.site_name || '—'}</bdi></td>
      <td>
        <span class="badge ${tone[o.state] || ''}">${orRaw(`sync.states.${o.state}`, o.state)}</span>
        ${o.attempts > 1 ? html`<span class="sub">${t('sync.attempts', { count: o.attempts })}</span>` : ''}
        ${o.last_error ? html`<div class="error-text"><bdi>${message(o.last_error)}</bdi></div>` : ''}
      </td>
      <td>
        ${canChange && o.state === 'CONFLICT' ? html`<div class="actions"><button type="button" @click=${() => this.approve(o)}>${t('sync.approve')}</button></div>` : ''}
        ${canChange && o.state === 'FAILED' ? html`<div class="actions"><button type="button" @click=${() => this.change(() => api.sync.retry(o.id))}>${t('sync.retry')}</button></div>` : ''}
      </td>
    </tr>`;
  }

  render() {
    return html`${this.head(t('sync.title'), t('sync.lead'))}
      ${this.body(() => {
        const { counts, rows, hide, page } = this._data;
        const total = counts ? shownTotal(counts, hide) : 0;
        const canChange = mayChange();
        // Until the first summary is there the counters keep their place without a number.
        return html`<div class="counters">
            ${syncStates.map((s) => html`<div class="counter" data-state=${s}><strong>${counts ? counts[s] : '\u00a0'}</strong>${t(`sync.states.${s}`)}</div>`)}
          </div>
          ${counts?.CONFLICT ? html`<div class="warning-box">${t('sync.conflicts_waiting', { count: counts.CONFLICT })}</div>` : ''}
          <div class="toolbar">
            <label class="check"><input type="checkbox" .checked=${this._hideSynced} @change=${(e) => this.setHideSynced(e.target.checked)} />${t('sync.hide_synced')}</label>
          </div>
          <div class="table-wrap">
            <table>
              <thead>
                <tr>
                  <th>${t('sync.kind')}</th>
                  <th>${t('sync.node')}</th>
                  <th class="hide-narrow">${t('sync.site')}</th>
                  <th>${t('sync.state')}</th>
                  <th><span class="visually-hidden">${t('common.actions')}</span></th>
                </tr>
              </thead>
              <tbody>
                ${rows.slice(0, this._drawn).map((o) => this.row(o, canChange))}
                ${rows.length === 0
                  ? html`<tr><td colspan="5" class="empty">${hide ? t('sync.all_in_sync_no_pending') : t('sync.vyr_does_not_manage_anything')}</td></tr>`
                  : ''}
              </tbody>
            </table>
          </div>
          ${counts && (total > rows.length || page > 1) ? pager(t('sync.count', { count: total }), page, syncPageCount(total), (p) => this.showPage(p)) : ''}`;
      })}`;
  }
}
customElements.define('vyr-sync', VyrSync);
