// Alert settings (mail and webhook), the test alert, the metrics hint and the configuration
// export.
import { html } from 'lit';
import { api } from '../api.js';
import { catalogs, languages, t } from '../i18n.js';
import { holds } from '../session.js';
import { alertBody, alertForm } from './setup-bodies.js';
import { SetupView, setupStyles } from './setup-view.js';

class VyrAlerts extends SetupView {
  static properties = { _settings: { state: true }, _sending: { state: true } };

  static styles = setupStyles;

  constructor() {
    super();
    this._settings = null;
    this._sending = false;
  }

  async load() {
    const settings = await api.settings.alerts();
    this._settings = alertForm(settings, languages());
    return settings;
  }

  get values() {
    return this._settings;
  }

  set(field, value) {
    this._settings = { ...this._settings, [field]: value };
  }

  async save(event) {
    event.preventDefault();
    const done = await this.change(() => api.settings.saveAlerts(alertBody(this._settings)), { reload: false, success: t('alerts.settings_saved') });
    if (done.ok) this._settings = alertForm(done.result, languages());
  }

  async sendTest() {
    this._sending = true;
    try {
      await this.change(() => api.settings.testAlert(), { reload: false, success: t('alerts.test_alert_sent') });
    } finally {
      this._sending = false;
    }
  }

  render() {
    const s = this._settings;
    if (!s) return html`<h1>${t('alerts.title')}</h1>${this.boxes()}${this.loading()}`;
    return html`<h1>${t('alerts.title')}</h1>
      ${this.boxes()}
      <div class="stack">
      <form class="card" @submit=${(e) => this.save(e)}>
        <h2>${t('alerts.email')}</h2>
        ${this.check('smtp_enabled', t('alerts.smtp_enabled'))}
        <div class="grid">
          ${this.text('smtp_host', t('alerts.smtp_host'))}
          ${this.number('smtp_port', t('alerts.smtp_port'), { min: 1, max: 65535 })}
          ${this.text('smtp_user', t('alerts.smtp_user'))}
          ${this.text('smtp_password', t('alerts.smtp_password'), { type: 'password', placeholder: t('common.unchanged_if_empty') })}
          ${this.text('smtp_from', t('alerts.smtp_from'))}
          ${this.text('smtp_to', t('alerts.smtp_to'))}
        </div>
        <h2>${t('alerts.webhook')}</h2>
        ${this.check('webhook_enabled', t('alerts.webhook_enabled'))}
        <div class="grid">
          ${this.text('webhook_url', t('alerts.webhook_url'), { placeholder: 'https://' })}
          ${this.text('webhook_token', t('alerts.webhook_token'), { type: 'password', placeholder: t('common.unchanged_if_empty') })}
          ${this.select('language', t('alerts.language'), languages().map((code) => [code, catalogs[code]._meta.name]))}
        </div>
        ${holds('settings:write')
          ? html`<div class="foot">
              <button type="button" ?disabled=${this._sending} @click=${() => this.sendTest()}>
                <vyr-icon name="bell" size="16"></vyr-icon>${this._sending ? t('alerts.sending') : t('alerts.send_test')}</button>
              <button class="primary" type="submit" ?disabled=${this._busy}>${t('common.save')}</button>
            </div>`
          : ''}
      </form>
      <p class="hint">${t('alerts.metrics_hint')}</p>
      <section class="card">
        <h2>${t('alerts.export')}</h2>
        <p class="hint">${t('alerts.export_hint')}</p>
        <button type="button" @click=${() => this.change(() => api.settings.export(), { reload: false })}>
          <vyr-icon name="archive" size="16"></vyr-icon>${t('alerts.download_export')}</button>
      </section>
      </div>`;
  }
}
customElements.define('vyr-alerts', VyrAlerts);
