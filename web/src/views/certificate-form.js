// The certificate forms: an ACME certificate by DNS or HTTP challenge, or an uploaded pair.
import { html } from 'lit';
import { api } from '../api.js';
import { t } from '../i18n.js';
import { sharedStyles } from '../shared-styles.js';
import { certificateBody, isShortlived, keyTypes, proxyNodesWithPublicAddress, publicAddresses, uploadBody } from './certificate-body.js';
import { OpsForm } from './ops-form.js';
import { opsStyles } from './ops-styles.js';

class VyrCertificateForm extends OpsForm {
  static styles = [sharedStyles, opsStyles];

  submit() {
    if (this.form.upload) return api.certificates.upload(uploadBody(this.form));
    return api.certificates.create(certificateBody(this.form));
  }

  uploadFields() {
    return html`${this.text('name', t('certificates.name'), { required: true })}
      ${this.area('cert_pem', t('certificates.cert_pem'), { rows: 7, placeholder: '-----BEGIN CERTIFICATE-----' })}
      ${this.area('key_pem', t('certificates.key_pem'), { rows: 5, placeholder: '-----BEGIN PRIVATE KEY-----' })}`;
  }

  acmeFields() {
    const f = this.form;
    const d = this.data;
    const choose = [['', t('common.choose')]];
    const http = f.challenge === 'http';
    return html`${this.text('name', t('certificates.name'), { required: true })}
      ${this.area('domains', t('certificates.domains'), { rows: 3, placeholder: 'example.com\nwww.example.com', hint: t('certificates.domains_hint') })}
      <div class="grid">
        ${this.select('acme_account_id', t('certificates.acme_account'), [...choose, ...d.acmeAccounts.map((a) => [a.id, a.name])], { numeric: true })}
        ${http
          ? this.select('http_proxy_node_id', t('certificates.proxy_node'), [...choose, ...proxyNodesWithPublicAddress(d.proxyNodes).map((n) => [n.id, `${n.name} (${publicAddresses(n).join(', ')})`])], { numeric: true })
          : this.select('dns_provider_credential_id', t('certificates.dns_provider'), [...choose, ...d.dnsProviders.map((p) => [p.id, p.name])], { numeric: true })}
        ${this.select('key_type', t('certificates.key_type'), keyTypes.map((k) => [k, k]))}
        ${this.text('profile', t('certificates.profile'))}
        ${this.number('lifetime_days', t('certificates.lifetime_days'), { min: 0, max: 365 })}
        ${this.check('auto_renew', t('certificates.auto_renew'))}
        ${isShortlived(f.profile) ? this.check('shortlived_acknowledged', t('certificates.shortlived_ack')) : ''}
      </div>
      ${http ? html`<div class="warning-box">${t('certificates.proxy_node_notice')}</div>` : ''}`;
  }

  render() {
    if (!this.form) return html``;
    if (this.form.upload) return this.dialog(t('certificates.upload_certificate'), this.uploadFields());
    return this.dialog(this.form.challenge === 'http' ? t('certificates.new_http') : t('certificates.new_dns'), this.acmeFields());
  }
}
customElements.define('vyr-certificate-form', VyrCertificateForm);
