// The pool form: name, balancing, health check, backend protocol, the server rows and the
// backend options.
import { css, html } from 'lit';
import { api } from '../api.js';
import { t } from '../i18n.js';
import { sharedStyles } from '../shared-styles.js';
import '../elements/icon.js';
import { reuseChoices } from './backend-fields.js';
import { backendNumbers } from './host-body.js';
import { OpsForm } from './ops-form.js';
import { opsStyles } from './ops-styles.js';
import { newMember, openPool, poolBody } from './pool-body.js';

const balances = ['roundrobin', 'leastconn', 'source'];

class VyrPoolForm extends OpsForm {
  static styles = [
    sharedStyles,
    opsStyles,
    css`
      .member {
        display: grid;
        grid-template-columns: 1.2fr 1.4fr 6rem 6rem 9rem;
        gap: 0.4rem 0.6rem;
        align-items: end;
        padding-bottom: 0.7rem;
        border-bottom: 1px solid var(--line-muted);
      }
      .member .flags {
        grid-column: 1 / -1;
        display: flex;
        gap: 1rem;
        align-items: center;
      }
      @media (max-width: 45rem) {
        .member {
          grid-template-columns: 1fr 1fr;
        }
      }
    `,
  ];

  setMember(index, change) {
    this.set('members', this.form.members.map((m, i) => (i === index ? { ...m, ...change } : m)));
  }

  member(m, i) {
    const field = (name, label, type = 'text') => html`<label>${label}<input
        type=${type}
        min=${type === 'number' ? 0 : ''}
        .value=${String(m[name] ?? '')}
        @input=${(e) => this.setMember(i, { [name]: type === 'number' && e.target.value !== '' ? Number(e.target.value) : e.target.value })}
      /></label>`;
    const flag = (name, label) => html`<label class="check"><input type="checkbox" .checked=${!!m[name]} @change=${(e) => this.setMember(i, { [name]: e.target.checked })} />${label}</label>`;
    return html`<div class="member" data-member=${i}>
      ${field('name', t('pools.member_name'))} ${field('address', t('pools.member_address'))}
      ${field('port', t('pools.member_port'), 'number')} ${field('weight', t('pools.member_weight'), 'number')}
      ${field('maxconn', t('pools.member_maxconn'), 'number')}
      <div class="flags">
        ${flag('backup', t('pools.member_backup'))} ${flag('maintenance', t('pools.member_maintenance'))}
        <span class="spacer"></span>
        <button class="icon danger" type="button" title=${t('common.remove')} aria-label=${t('common.remove')}
          @click=${() => this.set('members', this.form.members.filter((_, j) => j !== i))}><vyr-icon name="trash" size="16"></vyr-icon></button>
      </div>
    </div>`;
  }

  submit() {
    const body = poolBody(this.form);
    return this.form.id === undefined ? api.pools.create(body) : api.pools.update(this.form.id, body, this.form.updated_at);
  }

  async fetchRecord() {
    return openPool(await api.pools.get(this.form.id));
  }

  render() {
    if (!this.form) return html``;
    const f = this.form;
    const heading = f.id === undefined ? t('pools.new_pool') : t('pools.edit_pool');
    return this.dialog(
      heading,
      html`<div class="grid">
          ${this.text('name', t('pools.name'), { required: true })} ${this.text('description', t('pools.description'))}
          ${this.select('balance', t('pools.balancing'), balances.map((b) => [b, t(`pools.balance.${b}`)]))}
          ${this.select('backend_protocol', t('pools.backend_protocol'), [['http', 'http'], ['https', 'https']])}
        </div>
        <div class="grid">
          ${this.check('health_check', t('pools.health_check'))}
          ${f.health_check ? this.text('health_check_uri', t('pools.health_check_uri'), { placeholder: '/health' }) : ''}
          ${f.backend_protocol === 'https' ? this.check('backend_tls_verify', t('pools.backend_tls_verify')) : ''}
        </div>
        <fieldset>
          <legend>${t('pools.members')}</legend>
          ${f.members.map((m, i) => this.member(m, i))}
          <div class="row">
            <button type="button" @click=${() => this.set('members', [...f.members, newMember()])}><vyr-icon name="plus" size="16"></vyr-icon>${t('pools.add_server')}</button>
          </div>
        </fieldset>
        <fieldset>
          <legend>${t('hosts.tabs.performance')}</legend>
          <div class="grid">
            ${backendNumbers.map((field) => this.number(field, t(`backend.${field}`)))}
            ${this.select('http_reuse', t('backend.http_reuse'), reuseChoices())}
            ${this.text('cookie_name', t('backend.cookie_name'))}
            ${this.check('redispatch', t('backend.redispatch'))} ${this.check('hash_consistent', t('backend.hash_consistent'))}
            ${this.check('compression', t('hosts.compression'))}
          </div>
        </fieldset>`,
    );
  }
}
customElements.define('vyr-pool-form', VyrPoolForm);
