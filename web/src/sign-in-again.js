// The sign-in dialog after the session ended while a dialog held unsaved input: the same
// user signs in again over the page, which stays as it was, and the console goes on; signing
// out instead shows the login page.
import { css, html } from 'lit';
import { VyrElement } from './base.js';
import { t } from './i18n.js';
import { currentUser, signedInAgain } from './session.js';
import { signInFrom } from './sign-in-attempt.js';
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
    if (await signInFrom(this, username, this.field('password').value)) signedInAgain(true);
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
