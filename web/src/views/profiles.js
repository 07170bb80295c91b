// Performance profiles: named templates of backend options that the service form fills in.
import { html } from 'lit';
import { api } from '../api.js';
import { t } from '../i18n.js';
import { reuseChoices } from './backend-fields.js';
import { backendNumbers } from './host-body.js';
import { newProfile, profileBody } from './setup-bodies.js';
import { SetupView, setupStyles } from './setup-view.js';

class VyrProfiles extends SetupView {
  static styles = setupStyles;

  async load() {
    return (await api.profiles.list()) || [];
  }

  open(profile) {
    this._error = '';
    this._form = profile ? { ...newProfile(), ...structuredClone(profile) } : newProfile();
  }

  async remove(profile) {
    if (!window.confirm(t('profiles.delete_performance_profile', { name: profile.name }))) return;
    await this.change(() => api.profiles.remove(profile.id));
  }

  save(event) {
    const f = this._form;
    const body = profileBody(f);
    return this.submit(event, () => (f.id ? api.profiles.update(f.id, body, f.updated_at) : api.profiles.create(body)));
  }

  form() {
    const f = this._form;
    return html`<vyr-modal heading=${f.id ? t('profiles.edit_profile') : t('profiles.new_profile')} @close=${() => (this._form = null)}>
      ${this.dialogBoxes()}
      <form @submit=${(e) => this.save(e)}>
        ${this.text('name', t('common.name'), { required: true })}
        ${this.text('description', t('common.description'))}
        <div class="grid">${backendNumbers.map((n) => this.number(n, t(`backend.${n}`)))}</div>
        <div class="grid">
          ${this.select('http_reuse', t('backend.http_reuse'), reuseChoices())}
          ${this.text('cookie_name', t('backend.cookie_name'))}
        </div>
        <div class="row">
          ${this.check('redispatch', t('backend.redispatch'))}
          ${this.check('compression', t('hosts.compression'))}
          ${this.check('hash_consistent', t('backend.hash_consistent'))}
        </div>
        ${this.foot()}
      </form>
    </vyr-modal>`;
  }

  render() {
    const profiles = this._data;
    const yes = (v) => (v ? t('common.yes_lower') : t('common.no_lower'));
    return html`<div class="head">
        <h1>${t('profiles.title')}</h1><span class="spacer"></span>
        <button class="primary" type="button" @click=${() => this.open(null)}><vyr-icon name="plus" size="16"></vyr-icon>${t('profiles.new_profile')}</button>
      </div>
      ${this.boxes()}
      ${profiles
        ? html`<div class="table-wrap"><table>
            <thead><tr>
              <th>${t('common.name')}</th><th>${t('common.description')}</th><th>${t('backend.timeout_connect_ms')}</th>
              <th>${t('backend.timeout_server_ms')}</th><th>${t('backend.timeout_tunnel_ms')}</th><th>${t('backend.http_reuse')}</th>
              <th>${t('hosts.compression')}</th><th><span class="visually-hidden">${t('common.actions')}</span></th>
            </tr></thead>
            <tbody>
              ${profiles.map(
                (p) => html`<tr>
                  <td class="wrap-anywhere"><bdi>${p.name}</bdi></td>
                  <td class="wrap-anywhere"><bdi>${p.description}</bdi></td>
                  <td>${p.timeout_connect_ms}</td>
                  <td>${p.timeout_server_ms}</td>
                  <td>${p.timeout_tunnel_ms}</td>
                  <td>${p.http_reuse ? t(`backend.reuse.${p.http_reuse}`) : t('backend.reuse_default')}</td>
                  <td>${yes(p.compression)}</td>
                  <td><div class="actions">
                    ${this.iconButton('pencil', t('common.edit'), () => this.open(p))}
                    ${this.iconButton('trash', t('common.delete'), () => this.remove(p), { danger: true })}
                  </div></td>
                </tr>`,
              )}
              ${profiles.length ? '' : html`<tr><td colspan="8" class="empty">${t('profiles.no_profiles')}</td></tr>`}
            </tbody>
          </table></div>`
        : this.loading()}
      ${this._form ? this.form() : ''}`;
  }
}
customElements.define('vyr-profiles', VyrProfiles);
