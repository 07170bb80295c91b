// The certificates view: ACME and uploaded certificates with their state and expiry, the
// ACME and upload forms, order or renewal, and deletion. While any certificate is pending
// the list is loaded again every 5 s.
import { html } from 'lit';
import { api } from '../api.js';
import { formatDate, has, message, t } from '../i18n.js';
import { NarrowController } from '../narrow.js';
import { mayChange } from '../session.js';
import { sharedStyles } from '../shared-styles.js';
import '../elements/icon.js';
import { anyPending, domainsOf, newCertificate, soonDays, sourceKey, statusStyle } from './certificate-body.js';
import './certificate-form.js';
import { OpsView } from './ops-view.js';
import { opsStyles } from './ops-styles.js';

const pendingRefreshMs = 5000;

class VyrCertificates extends OpsView {
  static styles = [sharedStyles, opsStyles];

  constructor() {
    super();
    this._narrow = new NarrowController(this);
  }

  async fetchData() {
    const [certificates, acmeAccounts, dnsProviders, proxyNodes] = await Promise.all([
      api.certificates.list(),
      api.acmeAccounts.list(),
      api.dnsProviders.list(),
      api.proxyNodes.list().catch(() => []),
    ]);
    return {
      certificates: certificates || [],
      acmeAccounts: acmeAccounts || [],
      dnsProviders: dnsProviders || [],
      proxyNodes: proxyNodes || [],
    };
  }

  loaded() {
    if (anyPending(this._data?.certificates)) this.armTimer(pendingRefreshMs);
    else this.stopTimer();
  }

  order(cert) {
    if (cert.status === 'active') {
      return this.changeAfterAsking(t('certificates.force_renewal_of_certificate_the', { name: cert.name }), () => api.certificates.renew(cert.id));
    }
    return this.change(() => api.certificates.order(cert.id));
  }

  status(cert) {
    const key = `certificates.states.${cert.status}`;
    return html`<span class="badge ${statusStyle(cert.status)}">${has(key) ? t(key) : cert.status}</span>
      ${cert.last_error ? html`<div class="error-text">${message(cert.last_error)}</div>` : ''}`;
  }

  expiry(cert) {
    if (!cert.not_after) return html`<span class="muted">—</span>`;
    const days = cert.days_left ?? 0;
    return html`<span class=${days < soonDays ? 'soon' : ''}>${formatDate(cert.not_after, { dateStyle: 'medium' })}
      <div class="sub">${t('certificates.days_left', { count: days })}</div></span>`;
  }

  row(cert, canChange) {
    return html`<tr>
      <td class="name wrap-anywhere">
        <bdi>${cert.name}</bdi>
        ${this._narrow.narrow ? html`<div class="state-beside">${this.status(cert)} ${this.expiry(cert)}</div>` : ''}
      </td>
      <td class="mono wrap-anywhere">${domainsOf(cert).map((d) => html`<div><bdi>${d}</bdi></div>`)}</td>
      <td class="hide-narrow">${t(sourceKey(cert))}</td>
      ${this._narrow.narrow ? '' : html`<td>${this.status(cert)}</td><td>${this.expiry(cert)}</td>`}
      <td class="hide-narrow">${cert.host_count ?? 0}</td>
      <td>
        ${canChange
          ? html`<div class="actions">
              ${cert.source === 'acme'
                ? html`<button type="button" @click=${() => this.order(cert)}>${cert.status === 'active' ? t('certificates.renew') : t('certificates.order')}</button>`
                : ''}
              <button class="icon danger" type="button" title=${t('common.delete')} aria-label=${t('common.delete')}
                @click=${() => this.changeAfterAsking(t('certificates.delete_certificate', { name: cert.name }), () => api.certificates.remove(cert.id))}><vyr-icon name="trash"></vyr-icon></button>
            </div>`
          : ''}
      </td>
    </tr>`;
  }

  render() {
    const canChange = mayChange() && this._data;
    const actions = canChange
      ? html`<button class="primary" type="button" @click=${() => (this._form = newCertificate('dns'))}><vyr-icon name="plus" size="16"></vyr-icon>${t('certificates.new_dns')}</button>
          <button class="primary" type="button" @click=${() => (this._form = newCertificate('http'))}><vyr-icon name="plus" size="16"></vyr-icon>${t('certificates.new_http')}</button>
          <button type="button" @click=${() => (this._form = { upload: true, name: '', cert_pem: '', key_pem: '' })}><vyr-icon name="archive" size="16"></vyr-icon>${t('certificates.upload_certificate')}</button>`
      : '';
    return html`${this.head(t('certificates.title'), t('certificates.lead'), actions)}
      ${this.body(
        () => html`<div class="table-wrap">
          <table>
            <thead>
              <tr>
                <th>${t('certificates.name')}</th>
                <th>${t('certificates.domains')}</th>
                <th class="hide-narrow">${t('certificates.source')}</th>
                ${this._narrow.narrow ? '' : html`<th>${t('certificates.status')}</th><th>${t('certificates.expiry')}</th>`}
                <th class="hide-narrow">${t('certificates.services')}</th>
                <th><span class="visually-hidden">${t('common.actions')}</span></th>
              </tr>
            </thead>
            <tbody>
              ${this._data.certificates.map((c) => this.row(c, mayChange()))}
              ${this._data.certificates.length === 0 ? html`<tr><td colspan="7" class="empty">${t('certificates.no_certificates')}</td></tr>` : ''}
            </tbody>
          </table>
        </div>`,
      )}
      ${this._form
        ? html`<vyr-certificate-form .form=${this._form} .data=${this._data} @close=${() => (this._form = null)} @saved=${() => this.saved()}></vyr-certificate-form>`
        : ''}`;
  }
}
customElements.define('vyr-certificates', VyrCertificates);
