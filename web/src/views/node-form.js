// The node form: name, site, type, management address, for proxies the addresses, and the
// credentials (an existing node's password stays when the field is left empty).
import { html } from 'lit';
import { api } from '../api.js';
import { t } from '../i18n.js';
import { sharedStyles } from '../shared-styles.js';
import { OpsForm } from './ops-form.js';
import { opsStyles } from './ops-styles.js';
import { addressFields, nodeBody, nodeKinds, openNode, secondaryFields, showsSecondary } from './topology-body.js';

class VyrNodeForm extends OpsForm {
  static properties = { kind: { type: String }, _secondary: { state: true } };
  static styles = [sharedStyles, opsStyles];

  willUpdate(changed) {
    super.willUpdate(changed);
    if (changed.has('form') && this.form && this._secondary === undefined) this._secondary = showsSecondary(this.form);
  }

  submit() {
    const client = this.kind === 'dns' ? api.dnsNodes : api.proxyNodes;
    const body = nodeBody(this.kind, this.form);
    if (this.form.id === undefined) return client.create(body);
    // A node's `updated_at` moves with every status the reconciler saves: the form names the
    // `version` of what operators edit instead.
    return client.update(this.form.id, this.form.version ? { ...body, version: this.form.version } : body);
  }

  async fetchRecord() {
    const client = this.kind === 'dns' ? api.dnsNodes : api.proxyNodes;
    const node = (await client.list()).find((n) => n.id === this.form.id);
    if (!node) throw new Error(t('errors.api.not_found'));
    return openNode(this.kind, node);
  }

  addresses() {
    const open = this._secondary || showsSecondary(this.form);
    return html`<fieldset>
      <legend>${t('nodes.addresses')}</legend>
      <div class="grid">${addressFields.map((f) => this.text(f, t(`nodes.${f}`)))}</div>
      <details ?open=${open} @toggle=${(e) => (this._secondary = e.target.open)}>
        <summary>${t('nodes.secondary_addresses')}</summary>
        <div class="grid">
          ${secondaryFields.map((f) => this.text(f, t(`nodes.${f}`)))} ${this.check('failover_disabled', t('nodes.failover_disabled'))}
        </div>
      </details>
    </fieldset>`;
  }

  render() {
    if (!this.form) return html``;
    const traits = nodeKinds[this.kind] || nodeKinds.proxy;
    const isNew = this.form.id === undefined;
    return this.dialog(
      isNew ? t('nodes.new_node') : t('nodes.edit_node'),
      html`<div class="grid">
          ${this.text('name', t('nodes.name'), { required: true })}
          ${this.select('site_id', t('nodes.site'), [['', t('common.choose')], ...this.data.sites.map((s) => [s.id, s.name])], { numeric: true, required: true })}
          ${this.select('type', t('nodes.type'), traits.types.map((type) => [type, t(`nodes.types.${type}`)]))}
        </div>
        ${this.text('endpoint_url', t('nodes.endpoint'), { required: true, placeholder: t(traits.example) })}
        ${traits.addresses ? this.addresses() : ''}
        <div class="grid">
          ${this.text('username', t('nodes.username'))}
          ${this.text('password', t('nodes.password'), {
            type: 'password',
            required: isNew,
            autocomplete: 'new-password',
            hint: isNew ? '' : t('nodes.password_unchanged'),
          })}
          ${this.check('tls_verify', t('nodes.tls_verify'))}
        </div>`,
    );
  }
}
customElements.define('vyr-node-form', VyrNodeForm);
