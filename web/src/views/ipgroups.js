// Access lists: networks and basic-authentication users. Passwords never come back from the
// server; a user row left without a password keeps the stored one.
import { css, html } from 'lit';
import { api } from '../api.js';
import { t } from '../i18n.js';
import { authModes, decodeList, ipGroupBody, modeOf } from './setup-bodies.js';
import { SetupView, setupStyles } from './setup-view.js';

const usesNetworks = (mode) => mode !== 'basic_only';
const usesUsers = (mode) => mode !== 'ip_only';

class VyrIpGroups extends SetupView {
  static styles = [
    setupStyles,
    css`
      fieldset {
        display: flex;
        flex-direction: column;
        gap: 0.5rem;
        margin: 0;
      }
      .user-row {
        display: grid;
        grid-template-columns: 1fr 1fr auto;
        gap: 0.4rem;
        align-items: end;
      }
    `,
  ];

  async load() {
    return (await api.ipGroups.list()) || [];
  }

  open(group) {
    this._error = '';
    if (!group) {
      this._form = { name: '', auth_mode: 'ip_only', cidrs: '', users: [] };
      return;
    }
    this._form = {
      id: group.id,
      updated_at: group.updated_at,
      name: group.name,
      auth_mode: modeOf(group.auth_mode),
      cidrs: decodeList(group.cidrs).join('\n'),
      users: decodeList(group.basic_auth_users).map((u) => ({ username: u.username ?? '', password: '', stored: true })),
    };
  }

  async remove(group) {
    if (!window.confirm(t('ipgroups.delete_access_list', { name: group.name }))) return;
    await this.change(() => api.ipGroups.remove(group.id));
  }

  save(event) {
    const f = this._form;
    const body = ipGroupBody(f);
    return this.submit(event, () => (f.id ? api.ipGroups.update(f.id, body, f.updated_at) : api.ipGroups.create(body)));
  }

  setUser(index, field, value) {
    this.set('users', this._form.users.map((u, i) => (i === index ? { ...u, [field]: value } : u)));
  }

  form() {
    const f = this._form;
    return html`<vyr-modal heading=${f.id ? t('ipgroups.edit_group') : t('ipgroups.new_group')} @close=${() => (this._form = null)}>
      ${this.dialogBoxes()}
      <form @submit=${(e) => this.save(e)}>
        ${this.text('name', t('ipgroups.name'), { required: true })}
        ${this.select('auth_mode', t('ipgroups.mode'), authModes.map((m) => [m, t(`ipgroups.modes.${m}.label`)]))}
        <p class="hint">${t(`ipgroups.modes.${f.auth_mode}.description`)}</p>
        ${usesNetworks(f.auth_mode)
          ? html`<label>${t('ipgroups.networks')}<textarea name="cidrs" rows="5" .value=${f.cidrs} @input=${(e) => this.set('cidrs', e.target.value)}></textarea>
              <span class="hint">${t('ipgroups.networks_hint')}</span></label>`
          : ''}
        ${usesUsers(f.auth_mode)
          ? html`<fieldset class="card">
              <legend>${t('ipgroups.users')}</legend>
              ${f.users.map(
                (u, index) => html`<div class="user-row">
                  <label>${t('common.username')}<input
                      name="username"
                      autocomplete="off"
                      .value=${u.username}
                      @input=${(e) => this.setUser(index, 'username', e.target.value)}
                    /></label>
                  <label>${t('common.password')}<input
                      name="password"
                      type="password"
                      autocomplete="new-password"
                      placeholder=${u.stored ? t('common.unchanged_if_empty') : ''}
                      .value=${u.password}
                      @input=${(e) => this.setUser(index, 'password', e.target.value)}
                    /></label>
                  ${this.iconButton('trash', t('common.remove'), () => this.set('users', f.users.filter((_, i) => i !== index)), { danger: true })}
                </div>`,
              )}
              <div><button type="button" @click=${() => this.set('users', [...f.users, { username: '', password: '' }])}>
                <vyr-icon name="plus" size="16"></vyr-icon>${t('ipgroups.add_user')}</button></div>
            </fieldset>`
          : ''}
        ${this.foot()}
      </form>
    </vyr-modal>`;
  }

  row(group) {
    const mode = modeOf(group.auth_mode);
    const users = decodeList(group.basic_auth_users).map((u) => u.username);
    return html`<tr>
      <td class="wrap-anywhere"><bdi>${group.name}</bdi></td>
      <td><span class="badge accent" title=${t(`ipgroups.modes.${mode}.description`)}>${t(`ipgroups.modes.${mode}.label`)}</span></td>
      <td class="mono wrap-anywhere">${decodeList(group.cidrs).join(', ')}</td>
      <td class="wrap-anywhere">${users.join(', ')}</td>
      <td><div class="actions">
        ${this.iconButton('pencil', t('common.edit'), () => this.open(group))}
        ${this.iconButton('trash', t('common.delete'), () => this.remove(group), { danger: true })}
      </div></td>
    </tr>`;
  }

  render() {
    const groups = this._data;
    return html`<div class="head">
        <h1>${t('ipgroups.title')}</h1><span class="spacer"></span>
        <button class="primary" type="button" @click=${() => this.open(null)}><vyr-icon name="plus" size="16"></vyr-icon>${t('ipgroups.new_group')}</button>
      </div>
      ${this.boxes()}
      ${groups
        ? html`<div class="table-wrap"><table>
            <thead><tr><th>${t('ipgroups.name')}</th><th>${t('ipgroups.mode')}</th><th>${t('ipgroups.networks')}</th><th>${t('ipgroups.users')}</th><th><span class="visually-hidden">${t('common.actions')}</span></th></tr></thead>
            <tbody>
              ${groups.map((g) => this.row(g))}
              ${groups.length ? '' : html`<tr><td colspan="5" class="empty">${t('ipgroups.no_groups')}</td></tr>`}
            </tbody>
          </table></div>`
        : this.loading()}
      ${this._form ? this.form() : ''}`;
  }
}
customElements.define('vyr-ipgroups', VyrIpGroups);
