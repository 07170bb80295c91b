// The common pattern of the operations views: load on attach, the loading text, the error box
// above the content, changes that reload the list, and a single timer that stops on detach.
import { html } from 'lit';
import { VyrElement } from '../base.js';
import { t } from '../i18n.js';

export class OpsView extends VyrElement {
  static properties = {
    _data: { state: true },
    _error: { state: true },
    _notice: { state: true },
    _form: { state: true },
  };

  constructor() {
    super();
    this._data = null;
    this._error = '';
    this._notice = '';
    this._form = null;
  }

  connectedCallback() {
    super.connectedCallback();
    this._attached = true;
    this.load();
  }

  disconnectedCallback() {
    this._attached = false;
    this.stopTimer();
    super.disconnectedCallback();
  }

  // The view's data; a rejected promise shows its error.
  fetchData() {
    return Promise.resolve(null);
  }

  // Called after every load, successful or not (the views arm their timers here).
  loaded() {}

  // Only the newest load's answer counts, so a slow answer to an older filter is dropped. A
  // `refresh` clears only an error that a load showed, not the failure of a change.
  async load({ refresh = false } = {}) {
    const seq = (this._loads = (this._loads || 0) + 1);
    let data;
    let error = '';
    try {
      data = await this.fetchData();
    } catch (err) {
      error = err.message;
    }
    if (seq !== this._loads) return;
    if (error) this._error = error;
    else {
      this._data = data;
      if (!refresh || this._loadFailed) this._error = '';
    }
    this._loadFailed = !!error;
    if (this._attached) this.loaded();
  }

  // One timer per view: arming replaces the one before, and nothing runs once detached.
  armTimer(ms) {
    this.stopTimer();
    if (this._attached) this._timer = setTimeout(() => this.load(), ms);
  }

  // The next refresh in `ms`; while the tab is hidden it waits for another `ms`.
  armRefresh(ms) {
    this.stopTimer();
    if (this._attached) this._timer = setTimeout(() => (document.hidden ? this.armRefresh(ms) : this.load({ refresh: true })), ms);
  }

  stopTimer() {
    clearTimeout(this._timer);
    this._timer = undefined;
  }

  // A change: on success the list is loaded again, on failure its error is shown.
  async change(call, notice = '') {
    try {
      await call();
    } catch (err) {
      this._notice = '';
      this._error = err.message;
      return false;
    }
    await this.load();
    this._notice = notice;
    return true;
  }

  async changeAfterAsking(question, call) {
    if (!window.confirm(question)) return false;
    return this.change(call);
  }

  async saved() {
    this._form = null;
    await this.load();
  }

  head(title, lead, actions = '') {
    return html`<div class="head">
        <div>
          <h1>${title}</h1>
          <p class="lead">${lead}</p>
        </div>
        <span class="spacer"></span>
        <div class="row">${actions}</div>
      </div>
      ${this._error ? html`<div class="error-box" role="alert">${this._error}</div>` : ''}
      ${this._notice ? html`<div class="message-box" role="status">${this._notice}</div>` : ''}`;
  }

  // The content once data is there; the loading text until the first answer.
  body(content) {
    if (this._data === null) return this._error ? '' : html`<p class="muted">${t('common.loading')}</p>`;
    return content();
  }
}
