// The base of the operations views' forms: a dialog with a form, the field helpers on
// `form`, and a save that shows its error inside the dialog and announces success.
import { html } from 'lit';
import { VyrElement } from '../base.js';
import { changedMeanwhile } from '../api.js';
import { t } from '../i18n.js';
import '../elements/modal.js';
import { FormFields } from './form-fields.js';
import { formError } from './stale.js';

export class OpsForm extends FormFields(VyrElement) {
  static properties = {
    form: { attribute: false },
    data: { attribute: false },
    _error: { state: true },
    _busy: { state: true },
    _stale: { state: true },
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

  // The stored record as a fresh form, for a save refused because it changed meanwhile.
  fetchRecord() {
    return Promise.resolve(this.form);
  }

  async reloadRecord() {
    try {
      this.form = await this.fetchRecord();
      this._error = '';
      this._stale = false;
    } catch (err) {
      this._error = err.message;
    }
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
      this._stale = changedMeanwhile(err);
    } finally {
      this._busy = false;
    }
  }

  dialog(heading, fields) {
    return html`<vyr-modal heading=${heading}>
      <form @submit=${(e) => this.save(e)}>
        ${formError(this._error, this._stale ? () => this.reloadRecord() : null)}
        ${fields}
        <div class="foot">
          <button type="button" @click=${() => this.close()}>${t('common.cancel')}</button>
          <button class="primary" type="submit" ?disabled=${this._busy}>${this._busy ? t('common.one_moment') : t('common.save')}</button>
        </div>
      </form>
    </vyr-modal>`;
  }
}
