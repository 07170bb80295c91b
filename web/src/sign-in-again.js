// The sign-in dialog after the session ended while a dialog held unsaved input: the same
// user signs in again over the page, which stays as it was, and the console goes on; signing
// out instead shows the login page.
import { css, html } from 'lit';
import { api } from './api.js';
import { VyrElement } from './base.js';
import { t } from './i18n.js';
import { currentUser, signedInAgain } from './session.js';
import { sharedStyles } from './shared-styles.js';
import './elements/modal.js';

class VyrSignInAgain extends VyrElement {
  static properties = {
    _busy: { state: true },
    _error: { state: true },
    _needsCode: { state: true },
  };

  static styles = [
    sharedStyles,
    css`
      vyr-modal {
        --modal-width: 28rem;
      }
      form {
        display: flex;
        flex-direction: column;
        gap: 0.8rem;
      }
      .foot {
        display: flex;
        gap: 0.5rem;
        justify-content: flex-end;
      }
    `,
  ];

  constructor() {
    super();
    this._busy = false;
    this._error = '';
    this._needsCode = false;
  }

  field(name) {
    return this.renderRoot.querySelector(`[name="${name}"]`);
  }

  async submit(event) {
    event.preventDefault();
    const username = currentUser()?.username || '';
    const code = this._needsCode ? this.field('code').value.trim() : '';
    this._busy = true;
    this._error = '';
    try {
      await api.auth.login(username, this.field('password').value, code);
      signedInAgain(true);
    } catch (err) {
      if (err.status === 401 && err.body && err.body.totp_required) {
        this._needsCode = true;
        this._error = err.body.message ? err.message : t('errors.auth.totp_required');
        await this.updateComplete;
        this.field('code')?.focus();
      } else if (err.status === 401) {
        this._error = t('login.wrong_username_or_password');
      } else {
        this._error = err.message;
      }
    } finally {
      this._busy = false;
    }
  }

  render() {
    const user = currentUser();
    return html`<vyr-modal heading=${t('login.sign_in_again')} locked>
      <form @submit=${(e) => this.submit(e)}>
        <p class="muted">${t('login.sign_in_again_hint')}</p>
        ${this._error ? html`<div class="error-box" role="alert">${this._error}</div>` : ''}
        <label>${t('login.username')}<input name="username" autocomplete="username" .value=${user?.username || ''} readonly /></label>
        <label>${t('login.password')}<input name="password" type="password" autocomplete="current-password" required autofocus /></label>
        ${this._needsCode
          ? html`<label>${t('login.code')}<input name="code" autocomplete="one-time-code" inputmode="text" /></label>`
          : ''}
        <div class="foot">
          <button type="button" @click=${() => signedInAgain(false)}>${t('nav.logout')}</button>
          <button class="primary" type="submit" ?disabled=${this._busy}>${this._busy ? t('common.one_moment') : t('login.sign_in')}</button>
        </div>
      </form>
    </vyr-modal>`;
  }
}
customElements.define('vyr-sign-in-again', VyrSignInAgain);
