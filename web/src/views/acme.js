// ACME accounts and DNS-provider credentials: two tables with their forms; providers come
// from the server's catalogue or, as "other", with a free text of variables.
import { html } from 'lit';
import { api } from '../api.js';
import { has, t } from '../i18n.js';
import { acmeAccountBody, providerBody } from './setup-bodies.js';
import { SetupView, setupStyles } from './setup-view.js';

const fieldLabel = (field) => (has(`providers.fields.${field.env_name}`) ? t(`providers.fields.${field.env_name}`) : field.label || field.env_name);

class VyrAcme extends SetupView {
  static styles = setupStyles;

  async load() {
    const [accounts, providers, catalog] = await Promise.all([api.acmeAccounts.list(), api.dnsProviders.list(), api.dnsProviders.catalog()]);
    return { accounts: accounts || [], providers: providers || [], catalog: catalog || [] };
  }

  openAccount(account) {
    this._error = '';
    this._form = account
      ? { kind: 'account', id: account.id, updated_at: account.updated_at, name: account.name, directory_url: account.directory_url ?? '', email: account.email ?? '', eab_kid: account.eab_kid ?? '', eab_hmac: '' }
      : { kind: 'account', name: '', directory_url: '', email: '', eab_kid: '', eab_hmac: '' };
  }

  openProvider(provider) {
    this._error = '';
    if (!provider) {
      const first = this._data.catalog[0];
      this._form = { kind: 'provider', name: '', provider: first ? first.code : 'other', custom_code: '', variables: '', values: {} };
      return;
    }
    const known = this._data.catalog.some((p) => p.code === provider.provider);
    this._form = {
      kind: 'provider',
      id: provider.id,
      updated_at: provider.updated_at,
      name: provider.name,
      provider: known ? provider.provider : 'other',
      custom_code: known ? '' : provider.provider,
      variables: '',
      values: {},
      populated: provider.populated_variables || [],
    };
  }

  storedRecord(data, form) {
    return (form.kind === 'account' ? data.accounts : data.providers).find((r) => r.id === form.id);
  }

  open(record, form) {
    if (form.kind === 'account') this.openAccount(record);
    else this.openProvider(record);
  }

  async removeAccount(account) {
    if (!window.confirm(t('acme.delete_acme_account', { name: account.name }))) return;
    await this.change(() => api.acmeAccounts.remove(account.id));
  }

  async removeProvider(provider) {
    if (!window.confirm(t('acme.delete_dns_provider', { name: provider.name }))) return;
    await this.change(() => api.dnsProviders.remove(provider.id));
  }

  saveAccount(event) {
    const f = this._form;
    const body = acmeAccountBody(f);
    return this.submit(event, () => (f.id ? api.acmeAccounts.update(f.id, body, f.updated_at) : api.acmeAccounts.create(body)));
  }

  saveProvider(event) {
    const f = this._form;
    const body = providerBody(f, this._data.catalog, !f.id);
    return this.submit(event, () => (f.id ? api.dnsProviders.update(f.id, body, f.updated_at) : api.dnsProviders.create(body)));
  }

  accountForm() {
    const f = this._form;
    return html`<vyr-modal heading=${f.id ? t('acme.edit_account') : t('acme.new_account')} @close=${() => (this._form = null)}>
      ${this.dialogBoxes()}
      <form @submit=${(e) => this.saveAccount(e)}>
        ${this.text('name', t('acme.name'), { required: true })}
        ${this.text('directory_url', t('acme.directory_url'), { placeholder: 'https://', hint: t('acme.directory_hint') })}
        ${this.text('email', t('acme.email'), { type: 'email' })}
        <div class="grid">
          ${this.text('eab_kid', t('acme.eab_kid'))}
          ${this.text('eab_hmac', t('acme.eab_hmac'), { type: 'password', placeholder: f.id ? t('common.unchanged_if_empty') : '' })}
        </div>
        ${this.foot()}
      </form>
    </vyr-modal>`;
  }

  providerFields() {
    const f = this._form;
    if (f.provider === 'other') {
      return html`${this.text('custom_code', t('acme.provider_code'), { required: true })}
        <label>${t('acme.variables')}<textarea
            name="variables"
            rows="6"
            .value=${f.variables}
            @input=${(e) => this.set('variables', e.target.value)}
          ></textarea><span class="hint">${t('acme.variables_hint')}</span></label>
        ${f.populated?.length ? html`<p class="hint">${f.populated.join(', ')} · ${t('common.unchanged_if_empty')}</p>` : ''}`;
    }
    const entry = this._data.catalog.find((p) => p.code === f.provider);
    return html`<div class="grid">
      ${(entry?.fields || []).map(
        (field) => html`<label>${fieldLabel(field)}<input
            name=${field.env_name}
            type=${field.secret ? 'password' : 'text'}
            autocomplete="off"
            placeholder=${f.id ? t('common.unchanged_if_empty') : ''}
            .value=${f.values[field.env_name] ?? ''}
            @input=${(e) => this.set('values', { ...f.values, [field.env_name]: e.target.value })}
          /><span class="hint mono">${field.env_name}</span></label>`,
      )}
    </div>`;
  }

  providerForm() {
    const f = this._form;
    const choices = [...this._data.catalog.map((p) => [p.code, p.name]), ['other', t('acme.other_provider')]];
    return html`<vyr-modal heading=${f.id ? t('acme.edit_provider') : t('acme.new_provider')} @close=${() => (this._form = null)}>
      ${this.dialogBoxes()}
      <form @submit=${(e) => this.saveProvider(e)}>
        ${this.text('name', t('acme.name'), { required: true })}
        <label>${t('acme.provider')}<select name="provider" @change=${(e) => (this._form = { ...f, provider: e.target.value, values: {} })}>
            ${choices.map(([code, name]) => html`<option value=${code} ?selected=${code === f.provider}>${name}</option>`)}
          </select></label>
        ${this.providerFields()}
        ${this.foot()}
      </form>
    </vyr-modal>`;
  }

  accountsTable(accounts) {
    return html`<section>
      <div class="head"><h2>${t('acme.accounts')}</h2><span class="spacer"></span>
        <button class="primary" type="button" @click=${() => this.openAccount(null)}><vyr-icon name="plus" size="16"></vyr-icon>${t('acme.new_account')}</button>
      </div>
      <div class="table-wrap"><table>
        <thead><tr><th>${t('acme.name')}</th><th>${t('acme.email')}</th><th>${t('acme.registered')}</th><th>${t('acme.certificates')}</th><th><span class="visually-hidden">${t('common.actions')}</span></th></tr></thead>
        <tbody>
          ${accounts.map(
            (a) => html`<tr>
              <td class="wrap-anywhere"><bdi>${a.name}</bdi></td>
              <td class="wrap-anywhere"><bdi>${a.email}</bdi></td>
              <td>${a.registered ? t('common.yes_lower') : t('common.no_lower')}</td>
              <td>${a.certificate_count ?? 0}</td>
              <td><div class="actions">
                ${this.iconButton('pencil', t('common.edit'), () => this.openAccount(a))}
                ${this.iconButton('trash', t('common.delete'), () => this.removeAccount(a), { danger: true })}
              </div></td>
            </tr>`,
          )}
          ${accounts.length ? '' : html`<tr><td colspan="5" class="empty">${t('acme.no_accounts')}</td></tr>`}
        </tbody>
      </table></div>
    </section>`;
  }

  providersTable(providers) {
    return html`<section>
      <div class="head"><h2>${t('acme.providers')}</h2><span class="spacer"></span>
        <button class="primary" type="button" @click=${() => this.openProvider(null)}><vyr-icon name="plus" size="16"></vyr-icon>${t('acme.new_provider')}</button>
      </div>
      <div class="table-wrap"><table>
        <thead><tr><th>${t('acme.name')}</th><th>${t('acme.provider')}</th><th>${t('acme.variables')}</th><th>${t('acme.certificates')}</th><th><span class="visually-hidden">${t('common.actions')}</span></th></tr></thead>
        <tbody>
          ${providers.map(
            (p) => html`<tr>
              <td class="wrap-anywhere"><bdi>${p.name}</bdi></td>
              <td class="mono">${p.provider}</td>
              <td class="mono wrap-anywhere">${(p.populated_variables || []).join(', ')}</td>
              <td>${p.certificate_count ?? 0}</td>
              <td><div class="actions">
                ${this.iconButton('pencil', t('common.edit'), () => this.openProvider(p))}
                ${this.iconButton('trash', t('common.delete'), () => this.removeProvider(p), { danger: true })}
              </div></td>
            </tr>`,
          )}
          ${providers.length ? '' : html`<tr><td colspan="5" class="empty">${t('acme.no_providers')}</td></tr>`}
        </tbody>
      </table></div>
    </section>`;
  }

  render() {
    const d = this._data;
    return html`<h1>${t('acme.title')}</h1>
      ${this.boxes()}
      ${d ? html`<div class="stack">${this.accountsTable(d.accounts)}${this.providersTable(d.providers)}</div>` : this.loading()}
      ${this._form?.kind === 'account' ? this.accountForm() : ''}
      ${this._form?.kind === 'provider' ? this.providerForm() : ''}`;
  }
}
customElements.define('vyr-acme', VyrAcme);
