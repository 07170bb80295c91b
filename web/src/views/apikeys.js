// API keys: the list with revocation, and the create form whose answer shows the new key once.
import { css, html } from 'lit';
import { api } from '../api.js';
import { formatDate, t } from '../i18n.js';
import { apiKeyBody, apiKeyState } from './setup-bodies.js';
import { SetupView, setupStyles } from './setup-view.js';

const validities = [0, 30, 90, 365];

class VyrApiKeys extends SetupView {
  static properties = { _revoking: { state: true }, _created: { state: true }, _copied: { state: true } };

  static styles = [
    setupStyles,
    css`
      .key {
        font-family: var(--mono);
        overflow-wrap: anywhere;
        padding: 0.6rem 0.8rem;
        background: var(--raised);
        border-radius: var(--radius-small);
      }
    `,
  ];

  constructor() {
    super();
    this._revoking = null;
    this._created = null;
    this._copied = false;
  }

  disconnectedCallback() {
    clearTimeout(this._copyTimer);
    this._created = null;
    super.disconnectedCallback();
  }

  async load() {
    return (await api.apiKeys.list()) || [];
  }

  async save(event) {
    event.preventDefault();
    const done = await this.change(() => api.apiKeys.create(apiKeyBody(this._form)));
    if (done.ok) {
      this._form = null;
      this._created = done.result;
      this._copied = false;
    }
  }

  async revoke() {
    const key = this._revoking;
    this._revoking = null;
    await this.change(() => api.apiKeys.revoke(key.id));
  }

  async copy() {
    try {
      await navigator.clipboard.writeText(this._created.key);
      this._copied = true;
      clearTimeout(this._copyTimer);
      this._copyTimer = setTimeout(() => (this._copied = false), 2500);
    } catch {
      this._error = t('common.copy_failed');
    }
  }

  form() {
    return html`<vyr-modal heading=${t('apikeys.new_key')} @close=${() => (this._form = null)}>
      ${this.dialogBoxes()}
      <form @submit=${(e) => this.save(e)}>
        ${this.text('name', t('apikeys.name'), { required: true })}
        ${this.select('scope', t('apikeys.scope'), ['readwrite', 'read'].map((s) => [s, t(`apikeys.scopes.${s}`)]))}
        ${this.select('expires_in_days', t('apikeys.validity'), validities.map((d) => [d, d === 0 ? t('apikeys.unlimited') : t('apikeys.days', { count: d })]))}
        ${this.foot(t('common.create'))}
      </form>
    </vyr-modal>`;
  }

  createdDialog() {
    // Shown once and never again: only its own button closes it, not Escape or a stray click.
    return html`<vyr-modal heading=${t('apikeys.key_created')} locked>
      <p class="warning-box">${t('apikeys.key_once')}</p>
      <div class="key" aria-label=${t('apikeys.key_created')}>${this._created.key}</div>
      <p class="hint">${t('apikeys.header_usage', { header: 'X-API-Key' })}</p>
      <div class="foot">
        <button type="button" @click=${() => this.copy()}><vyr-icon name="copy" size="16"></vyr-icon>${this._copied ? t('apikeys.copied') : t('common.copy')}</button>
        <button class="primary" type="button" @click=${() => (this._created = null)}>${t('common.close')}</button>
      </div>
    </vyr-modal>`;
  }

  revokeDialog() {
    return html`<vyr-modal heading=${t('apikeys.revoke')} @close=${() => (this._revoking = null)}>
      <p>${t('apikeys.revoke_confirm', { name: this._revoking.name })}</p>
      <div class="foot">
        <button type="button" @click=${() => (this._revoking = null)}>${t('common.cancel')}</button>
        <button class="primary" type="button" @click=${() => this.revoke()}>${t('apikeys.revoke')}</button>
      </div>
    </vyr-modal>`;
  }

  row(key) {
    const state = apiKeyState(key);
    const badge = { active: 'success', revoked: 'error', expired: 'warning' }[state];
    return html`<tr>
      <td class="wrap-anywhere"><bdi>${key.name}</bdi></td>
      <td class="mono">${key.prefix}</td>
      <td>${t(`apikeys.scopes.${key.scope === 'read' ? 'read' : 'readwrite'}`)}</td>
      <td><span class="badge ${badge}">${t(`apikeys.states.${state}`)}</span></td>
      <td>${formatDate(key.created_at)}</td>
      <td>${key.expires_at ? formatDate(key.expires_at) : t('apikeys.unlimited')}</td>
      <td>${key.last_used_at ? formatDate(key.last_used_at) : t('apikeys.never')}</td>
      <td><div class="actions">
        ${state === 'active' ? html`<button class="danger" type="button" @click=${() => (this._revoking = key)}>${t('apikeys.revoke')}</button>` : ''}
      </div></td>
    </tr>`;
  }

  render() {
    const keys = this._data;
    return html`<div class="head">
        <div><h1>${t('apikeys.title')}</h1><p class="lead">${t('apikeys.lead')}</p></div>
        <span class="spacer"></span>
        <button class="primary" type="button" @click=${() => (this._form = { name: '', scope: 'readwrite', expires_in_days: 90 })}>
          <vyr-icon name="plus" size="16"></vyr-icon>${t('apikeys.new_key')}</button>
      </div>
      ${this.boxes()}
      ${keys
        ? html`<div class="table-wrap"><table>
            <thead><tr>
              <th>${t('apikeys.name')}</th><th>${t('apikeys.prefix')}</th><th>${t('apikeys.scope')}</th><th>${t('apikeys.status')}</th>
              <th>${t('apikeys.created')}</th><th>${t('apikeys.valid_until')}</th><th>${t('apikeys.last_used')}</th><th><span class="visually-hidden">${t('common.actions')}</span></th>
            </tr></thead>
            <tbody>
              ${keys.map((k) => this.row(k))}
              ${keys.length ? '' : html`<tr><td colspan="8" class="empty">${t('apikeys.no_keys')}</td></tr>`}
            </tbody>
          </table></div>`
        : this.loading()}
      ${this._form ? this.form() : ''}
      ${this._created ? this.createdDialog() : ''}
      ${this._revoking ? this.revokeDialog() : ''}`;
  }
}
customElements.define('vyr-apikeys', VyrApiKeys);
