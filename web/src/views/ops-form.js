// The base of the operations views' forms: a dialog with a form, the field helpers on
// `form`, and a save that shows its error inside the dialog and announces success.
import { html } from 'lit';
import { VyrElement } from '../base.js';
import { t } from '../i18n.js';
import '../elements/modal.js';
import { FormFields } from './form-fields.js';

export class OpsForm extends FormFields(VyrElement) {
  static properties = {
    form: { attribute: false },
    data: { attribute: false },
    _error: { state: true },
    _busy: { state: true },
  };

  constructor() {
    super();
    this._error = '';
    this._busy = false;
  }

  get values() {
    return this.form;
  }

  set(field, value) {
    this.form = { ...this.form, [field]: value };
  }

  close() {
    this.dispatchEvent(new CustomEvent('close', { bubbles: true, composed: true }));
  }

  // The call that stores the form; its answer is not needed.
  submit() {
    return Promise.resolve();
  }

  async save(event) {
    event.preventDefault();
    this._busy = true;
    this._error = '';
    try {
      await this.submit();
      this.dispatchEvent(new CustomEvent('saved', { bubbles: true, composed: true }));
    } catch (err) {
      this._error = err.message;
    } finally {
      this._busy = false;
    }
  }

  dialog(heading, fields) {
    return html`<vyr-modal heading=${heading}>
      <form @submit=${(e) => this.save(e)}>
        ${this._error ? html`<div class="error-box" role="alert">${this._error}</div>` : ''}
        ${fields}
        <div class="foot">
          <button type="button" @click=${() => this.close()}>${t('common.cancel')}</button>
          <button class="primary" type="submit" ?disabled=${this._busy}>${this._busy ? t('common.one_moment') : t('common.save')}</button>
        </div>
      </form>
    </vyr-modal>`;
  }
}
