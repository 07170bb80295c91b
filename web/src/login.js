// The sign-in page: user name and password, and the code field when two-factor sign-in asks.
import { css, html } from 'lit';
import { VyrElement } from './base.js';
import { t } from './i18n.js';
import { signInFrom } from './sign-in-attempt.js';
import { sharedStyles } from './shared-styles.js';
import './elements/language.js';
import './elements/version.js';

class VyrLogin extends VyrElement {
  static properties = {
    _busy: { state: true },
    _error: { state: true },
    _needsCode: { state: true },
    expired: { type: Boolean },
  };

  static styles = [
    sharedStyles,
    css`
      :host {
        box-sizing: border-box;
        min-height: 100vh;
        display: flex;
        align-items: center;
        justify-content: center;
        padding: 1rem;
      }
      .box {
        width: min(24rem, 100%);
        display: flex;
        flex-direction: column;
        gap: 1rem;
      }
      .top {
        display: flex;
        justify-content: flex-end;
      }
      form {
        display: flex;
        flex-direction: column;
        gap: 0.8rem;
      }
      .mark {
        display: flex;
        align-items: center;
        gap: 0.7rem;
      }
      .mark img {
        width: 44px;
        height: 44px;
      }
      .mark h1 {
        margin: 0;
      }
      button.primary {
        justify-content: center;
        padding: 0.5rem;
      }
      .error-box {
        margin: 0;
      }
      vyr-version {
        text-align: center;
      }
    `,
  ];

  constructor() {
    super();
    this._busy = false;
    this._error = '';
    this._needsCode = false;
    this.expired = false;
  }

  field(name) {
    return this.renderRoot.querySelector(`[name="${name}"]`);
  }

  async submit(event) {
    event.preventDefault();
    const username = this.field('username').value;
    const password = this.field('password').value;
    const user = await signInFrom(this, username, password);
    if (user) this.dispatchEvent(new CustomEvent('logged-in', { detail: user, bubbles: true, composed: true }));
  }

  render() {
    return html`<div class="box">
      <div class="top"><vyr-language></vyr-language></div>
      <div class="card">
        <form @submit=${(e) => this.submit(e)}>
          <div class="mark">
            <img src="/vyr-icon.svg" alt="" />
            <div>
              <h1>VYR</h1>
              <div class="muted">${t('login.subtitle')}</div>
            </div>
          </div>
          ${this.expired && !this._error ? html`<div class="warning-box" role="status">${t('login.session_expired')}</div>` : ''}
          ${this._error ? html`<div class="error-box" role="alert">${this._error}</div>` : ''}
          <label>${t('login.username')}<input name="username" autocomplete="username" required /></label>
          <label>${t('login.password')}<input name="password" type="password" autocomplete="current-password" required /></label>
          ${this._needsCode
            ? html`<label>${t('login.code')}<input name="code" autocomplete="one-time-code" inputmode="text" /></label>
                <div class="muted">${t('login.code_hint')}</div>`
            : ''}
          <button class="primary" type="submit" ?disabled=${this._busy}>
            ${this._busy ? t('common.one_moment') : t('login.sign_in')}
          </button>
        </form>
      </div>
      <vyr-version></vyr-version>
    </div>`;
  }
}
customElements.define('vyr-login', VyrLogin);
