// Users: the list with role and last sign-in, the form for new and changed users, and the
// deletion asked in a dialog. The default administrator keeps its role and stays active; the
// built-in system user is never changed, so it is offered no action (the server refuses them).
import { html } from 'lit';
import { api } from '../api.js';
import { formatDate, t } from '../i18n.js';
import { NarrowController } from '../narrow.js';
import { roleOf, userBody } from './setup-bodies.js';
import { SetupView, setupStyles } from './setup-view.js';

const roles = ['admin', 'manager', 'viewer'];
const roleBadge = { admin: 'accent', manager: 'success', viewer: '' };
const fullName = (u) => [u.first_name, u.last_name].filter(Boolean).join(' ');

class VyrUsers extends SetupView {
  static properties = { _deleting: { state: true } };

  static styles = setupStyles;

  constructor() {
    super();
    this._narrow = new NarrowController(this);
    this._deleting = null;
  }

  async load() {
    return (await api.users.list()) || [];
  }

  open(user) {
    this._error = '';
    this._form = user
      ? { id: user.id, updated_at: user.updated_at, username: user.username, first_name: user.first_name ?? '', last_name: user.last_name ?? '', email: user.email ?? '', role: roleOf(user), password: '', active: !!user.active }
      : { username: '', first_name: '', last_name: '', email: '', role: 'manager', password: '', active: true };
  }

  save(event) {
    const f = this._form;
    const body = userBody(f, !f.id);
    return this.submit(event, () => (f.id ? api.users.update(f.id, body, f.updated_at) : api.users.create(body)));
  }

  async remove() {
    const user = this._deleting;
    this._deleting = null;
    await this.change(() => api.users.remove(user.id));
  }

  form() {
    const f = this._form;
    const isNew = !f.id;
    const locked = f.username === 'admin' && !isNew;
    return html`<vyr-modal heading=${isNew ? t('users.new_user') : t('users.edit_user')} @close=${() => (this._form = null)}>
      ${this.dialogBoxes()}
      <form @submit=${(e) => this.save(e)}>
        ${isNew
          ? html`<label>${t('users.username')}<input
                name="username"
                required
                minlength="3"
                maxlength="32"
                pattern="[A-Za-z0-9_\\-]{3,32}"
                autocomplete="off"
                .value=${f.username}
                @input=${(e) => this.set('username', e.target.value)}
              /></label>`
          : html`<p><strong>${f.username}</strong></p>`}
        <div class="grid">
          ${this.text('first_name', t('account.first_name'))}
          ${this.text('last_name', t('account.last_name'))}
          ${this.text('email', t('users.email'), { type: 'email' })}
          ${this.select('role', t('users.role'), roles.map((r) => [r, t(`roles.${r}`)]), { disabled: locked })}
        </div>
        ${this.text('password', t('users.password'), {
          type: 'password',
          required: isNew,
          minlength: 10,
          placeholder: isNew ? '' : t('common.unchanged_if_empty'),
        })}
        ${this.check('active', t('users.active'), { disabled: locked })}
        ${locked ? html`<p class="hint">${t('users.the_default_administrator_always_keeps')}</p>` : ''}
        ${this.foot()}
      </form>
    </vyr-modal>`;
  }

  deleteDialog() {
    return html`<vyr-modal heading=${t('common.delete')} @close=${() => (this._deleting = null)}>
      <p>${t('users.delete_user', { name: this._deleting.username })}</p>
      <div class="foot">
        <button type="button" @click=${() => (this._deleting = null)}>${t('common.cancel')}</button>
        <button class="primary" type="button" @click=${() => this.remove()}>${t('common.delete')}</button>
      </div>
    </vyr-modal>`;
  }

  row(user) {
    const role = roleOf(user);
    const badges = html`<span class="badge ${roleBadge[role]}">${t(`roles.${role}`)}</span>`;
    const status = html`<span class="badge ${user.active ? 'success' : 'warning'}">${user.active ? t('users.active') : t('users.inactive')}</span>`;
    const narrow = this._narrow.narrow;
    return html`<tr>
      <td class="wrap-anywhere"><strong><bdi>${user.username}</bdi></strong>${narrow ? html`<div class="state-beside">${badges} ${status}</div>` : ''}</td>
      <td class="wrap-anywhere"><bdi>${fullName(user)}</bdi></td>
      <td class="wrap-anywhere"><bdi>${user.email}</bdi></td>
      ${narrow ? '' : html`<td>${badges}</td><td>${status}</td>`}
      <td>${user.last_login_at ? formatDate(user.last_login_at) : t('common.never')}</td>
      <td><div class="actions">
        ${user.is_system ? '' : this.iconButton('pencil', t('common.edit'), () => this.open(user))}
        ${user.is_system || user.username === 'admin' ? '' : this.iconButton('trash', t('common.delete'), () => (this._deleting = user), { danger: true })}
      </div></td>
    </tr>`;
  }

  render() {
    const users = this._data;
    return html`<div class="head">
        <h1>${t('users.title')}</h1><span class="spacer"></span>
        <button class="primary" type="button" @click=${() => this.open(null)}><vyr-icon name="plus" size="16"></vyr-icon>${t('users.new_user')}</button>
      </div>
      ${this.boxes()}
      ${users
        ? html`<div class="table-wrap"><table>
            <thead><tr>
              <th>${t('users.username')}</th><th>${t('users.name')}</th><th>${t('users.email')}</th>${this._narrow.narrow ? '' : html`<th>${t('users.role')}</th><th>${t('users.status')}</th>`}<th>${t('users.last_login')}</th><th><span class="visually-hidden">${t('common.actions')}</span></th>
            </tr></thead>
            <tbody>
              ${users.map((u) => this.row(u))}
              ${users.length ? '' : html`<tr><td colspan="7" class="empty">${t('users.no_users')}</td></tr>`}
            </tbody>
          </table></div>`
        : this.loading()}
      ${this._form ? this.form() : ''}
      ${this._deleting ? this.deleteDialog() : ''}`;
  }
}
customElements.define('vyr-users', VyrUsers);
