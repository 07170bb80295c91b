// Backups: the automatic-backup settings, "back up now", the list of archives and the
// restore upload, after which the server restarts to apply it.
import { html } from 'lit';
import { api } from '../api.js';
import { formatDate, message, t } from '../i18n.js';
import { holds } from '../session.js';
import { backupBody, backupForm } from './setup-bodies.js';
import { SetupView, setupStyles } from './setup-view.js';
import { formatSize } from './sizes.js';

class VyrBackup extends SetupView {
  static properties = { _settings: { state: true }, _running: { state: true }, _file: { state: true }, _restorePassword: { state: true } };

  static styles = setupStyles;

  constructor() {
    super();
    this._settings = null;
    this._running = false;
    this._file = null;
    this._restorePassword = '';
  }

  async load() {
    const [settings, files] = await Promise.all([api.backup.settings(), api.backup.files()]);
    this._settings = backupForm(settings);
    return { settings, files: files || [] };
  }

  // The settings form stays on the page; the field helpers work on it.
  get values() {
    return this._settings;
  }

  set(field, value) {
    this._settings = { ...this._settings, [field]: value };
  }

  async save(event) {
    event.preventDefault();
    const done = await this.change(() => api.backup.save(backupBody(this._settings)), { reload: false, success: t('alerts.settings_saved') });
    if (done.ok) this._settings = backupForm(done.result);
  }

  async backUpNow() {
    this._running = true;
    try {
      await this.change(async () => {
        const file = await api.backup.now();
        this._message = t('backup.backup_is_ready', { name: file?.name ?? '', size: formatSize(file?.size) });
        return file;
      });
      // change() clears the boxes before the call; the message set inside it stays.
    } finally {
      this._running = false;
    }
  }

  async restore(event) {
    event.preventDefault();
    const file = this._file;
    if (!file || !window.confirm(t('backup.confirm_restore', { name: file.name }))) return;
    const bytes = await file.arrayBuffer();
    await this.change(() => api.backup.restore(bytes, this._restorePassword), { reload: false, success: t('hints.restore_restarting') });
  }

  settingsCard() {
    const s = this._settings;
    return html`<div class="card">
      <h2>${t('backup.settings')}</h2>
      <form @submit=${(e) => this.save(e)}>
        ${this.check('active', t('backup.active'))}
        <div class="grid">
          ${this.number('interval_hours', t('backup.interval_hours'), { min: 1 })}
          ${this.number('retention', t('backup.retention'), { min: 1 })}
          ${this.select('target', t('backup.target'), ['path', 'sftp'].map((k) => [k, t(`backup.targets.${k}`)]))}
        </div>
        ${s.target === 'sftp'
          ? html`<div class="grid">
                ${this.text('sftp_host', t('backup.sftp_host'))}
                ${this.number('sftp_port', t('backup.sftp_port'), { min: 1, max: 65535 })}
                ${this.text('sftp_user', t('backup.sftp_user'))}
                ${this.text('sftp_password', t('backup.sftp_password'), { type: 'password', placeholder: t('common.unchanged_if_empty') })}
                ${this.text('sftp_path', t('backup.sftp_path'))}
              </div>
              ${s.sftp_host_key ? html`<p class="hint mono wrap-anywhere">${t('backup.host_key', { key: s.sftp_host_key })}</p>` : ''}`
          : this.text('path', t('backup.path'), { placeholder: 'backups', hint: t('backup.path_hint') })}
        <p class=${s.password_set ? 'message-box' : 'warning-box'}>${s.password_set ? t('backup.key_included') : t('backup.key_not_included')}</p>
        ${this.text('backup_password', t('backup.backup_password'), { type: 'password', minlength: 12, placeholder: s.password_set ? t('backup.leave_unchanged') : '' })}
        ${s.password_set ? this.check('clear_backup_password', t('backup.clear_backup_password')) : ''}
        ${s.last_error ? html`<div class="error-box">${t('backup.last_failed', { error: message(s.last_error) })}</div>` : ''}
        <p class="hint">${t('backup.last_backup')}: ${formatDate(s.last_backup)}</p>
        ${holds('backup:write') ? html`<div class="foot"><button class="primary" type="submit" ?disabled=${this._busy}>${t('common.save')}</button></div>` : ''}
      </form>
    </div>`;
  }

  filesCard(files) {
    return html`<section>
      <div class="head"><h2>${t('backup.files')}</h2><span class="spacer"></span>
        ${holds('backup:write')
          ? html`<button class="primary" type="button" ?disabled=${this._running} @click=${() => this.backUpNow()}>
              <vyr-icon name="archive" size="16"></vyr-icon>${this._running ? t('backup.backing_up') : t('backup.now')}</button>`
          : ''}
      </div>
      <div class="table-wrap"><table>
        <thead><tr><th>${t('backup.file_name')}</th><th>${t('backup.file_size')}</th><th>${t('backup.file_created')}</th></tr></thead>
        <tbody>
          ${files.map((f) => html`<tr><td class="mono wrap-anywhere"><bdi>${f.name}</bdi></td><td>${formatSize(f.size)}</td><td>${formatDate(f.created)}</td></tr>`)}
          ${files.length ? '' : html`<tr><td colspan="3" class="empty">${t('backup.no_files')}</td></tr>`}
        </tbody>
      </table></div>
    </section>`;
  }

  restoreCard() {
    return html`<section class="card">
      <h2>${t('backup.restore')}</h2>
      <form @submit=${(e) => this.restore(e)}>
        <label>${t('backup.restore_file')}<input
            name="restore-file"
            type="file"
            accept=".tar.gz,.gz,application/gzip"
            @change=${(e) => (this._file = e.target.files?.[0] || null)}
          /></label>
        <label>${t('backup.restore_password')}<input
            name="restore-password"
            type="password"
            autocomplete="off"
            .value=${this._restorePassword}
            @input=${(e) => (this._restorePassword = e.target.value)}
          /></label>
        <div class="foot"><button class="primary" type="submit" ?disabled=${!this._file || this._busy}>${t('backup.restore')}</button></div>
      </form>
    </section>`;
  }

  render() {
    const d = this._data;
    return html`<h1>${t('backup.title')}</h1>
      ${this.boxes()}
      ${d && this._settings ? html`<div class="stack">${this.settingsCard()}${this.filesCard(d.files)}${holds('backup:write') ? this.restoreCard() : ''}</div>` : this.loading()}`;
  }
}
customElements.define('vyr-backup', VyrBackup);
