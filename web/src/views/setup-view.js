// The common ground of the setup and administration views: loading on attach, the error and
// message boxes, a form held in `_form`, and field helpers bound to it.
import { css, html } from 'lit';
import { changedMeanwhile } from '../api.js';
import { VyrElement } from '../base.js';
import { t } from '../i18n.js';
import { sharedStyles } from '../shared-styles.js';
import '../elements/icon.js';
import '../elements/modal.js';
import { FormFields } from './form-fields.js';
import { formError } from './stale.js';

export const setupStyles = [
  sharedStyles,
  css`
    .head {
      display: flex;
      align-items: flex-end;
      gap: 1rem;
      margin-bottom: 1rem;
      flex-wrap: wrap;
    }
    h1 {
      margin-bottom: 1rem;
    }
    .head h1 {
      margin-bottom: 0.2rem;
    }
    .stack {
      display: flex;
      flex-direction: column;
      gap: 1.5rem;
    }
    .stack .head {
      margin-bottom: 0.6rem;
    }
    form p,
    .card p {
      margin: 0;
    }
    form {
      display: flex;
      flex-direction: column;
      gap: 0.9rem;
    }
    .foot {
      display: flex;
      gap: 0.5rem;
      justify-content: flex-end;
    }
    .cards {
      display: grid;
      grid-template-columns: repeat(auto-fill, minmax(22rem, 1fr));
      gap: 1rem;
    }
    .card form {
      gap: 0.7rem;
    }
    .hint {
      font-size: 0.88em;
      color: var(--text-muted);
    }
    .wrap-anywhere {
      overflow-wrap: anywhere;
    }
  `,
];

export class SetupView extends FormFields(VyrElement) {
  static properties = {
    _data: { state: true },
    _error: { state: true },
    _message: { state: true },
    _form: { state: true },
    _busy: { state: true },
    _stale: { state: true },
  };

  constructor() {
    super();
    this._data = null;
    this._error = '';
    this._message = '';
    this._form = null;
    this._busy = false;
  }

  connectedCallback() {
    super.connectedCallback();
    this.reload();
  }

  // The view's data; a failure shows its text in the error box. Only the latest of loads that
  // overlap is shown: an earlier one answering last (a list before its filter changed) is dropped.
  async reload() {
    const mine = (this._loads = (this._loads || 0) + 1);
    try {
      const data = await this.load();
      if (mine !== this._loads) return;
      this._data = data;
      this._error = '';
    } catch (err) {
      if (mine === this._loads) this._error = err.message;
    }
  }

  // Runs one change: clears the boxes, shows a failure, and reloads after a success.
  async change(action, { reload = true, success = '' } = {}) {
    this._busy = true;
    this._error = '';
    this._message = '';
    this._stale = false;
    try {
      const result = await action();
      if (success) this._message = success;
      if (reload) await this.reload();
      return { ok: true, result };
    } catch (err) {
      this._error = err.message;
      this._stale = changedMeanwhile(err);
      return { ok: false };
    } finally {
      this._busy = false;
    }
  }

  // The open form's submit: its own errors stay inside the dialog.
  async submit(event, action) {
    event.preventDefault();
    const done = await this.change(action);
    if (done.ok) this._form = null;
  }

  // The page's boxes; while a dialog is open its own box shows the errors.
  boxes() {
    if (this._form) return '';
    return this.dialogBoxes();
  }

  // The stored record of the open form in the freshly loaded data (a list of records by default).
  storedRecord(data, form) {
    return Array.isArray(data) ? data.find((r) => r.id === form.id) : undefined;
  }

  // A save refused as changed meanwhile: the list is loaded again and the stored record opened
  // in place of the refused form.
  async reopenForm() {
    const form = this._form;
    await this.reload();
    const fresh = this._data && this.storedRecord(this._data, form);
    this._stale = false;
    if (this._error) return;
    if (fresh) this.open(fresh, form);
    else this._form = null;
  }

  dialogBoxes() {
    return html`${formError(this._error, this._stale && this._form ? () => this.reopenForm() : null)}
    ${this._message ? html`<div class="message-box" role="status">${this._message}</div>` : ''}`;
  }

  loading() {
    return this._error ? '' : html`<p class="muted">${t('common.loading')}</p>`;
  }

  // The values the field helpers show and change: the open dialog's form by default.
  get values() {
    return this._form;
  }

  set(field, value) {
    this._form = { ...this._form, [field]: value };
  }

  // Save and cancel at the foot of a dialog form.
  foot(label = t('common.save')) {
    return html`<div class="foot">
      <button type="button" @click=${() => (this._form = null)}>${t('common.cancel')}</button>
      <button class="primary" type="submit" ?disabled=${this._busy}>${this._busy ? t('common.one_moment') : label}</button>
    </div>`;
  }

  iconButton(icon, label, action, { danger = false } = {}) {
    return html`<button class="icon ${danger ? 'danger' : ''}" type="button" title=${label} aria-label=${label} @click=${action}>
      <vyr-icon name=${icon}></vyr-icon>
    </button>`;
  }
}
