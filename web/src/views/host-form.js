// The five-tab service form inside a dialog: names, target, sites; headers; path rules;
// security; performance. A new certificate is ordered first when the form asks for one.
import { css, html } from 'lit';
import { api, changedMeanwhile } from '../api.js';
import { VyrElement } from '../base.js';
import { formatDate, t } from '../i18n.js';
import { fieldsetStyles, sharedStyles } from '../shared-styles.js';
import '../elements/icon.js';
import '../elements/modal.js';
import '../elements/tabs.js';
import { reuseChoices } from './backend-fields.js';
import { keyTypes, newCertificate, proxyNodesWithPublicAddress, publicAddresses } from './certificate-body.js';
import { FormFields } from './form-fields.js';
import { addNames } from './host-names.js';
import { formError } from './stale.js';
import {
  applyPerformanceProfile,
  applySecurityProfile,
  backendNumbers,
  headerPresets,
  newPathRule,
  openService,
  serviceBody,
  withAction,
} from './host-body.js';

const tabs = ['overview', 'header', 'paths', 'security', 'performance'];
const denyStatuses = [403, 404, 410, 500];
const redirectStatuses = [301, 302, 307, 308];


class VyrHostForm extends FormFields(VyrElement) {
  static properties = {
    form: { attribute: false },
    data: { attribute: false },
    _tab: { state: true },
    _error: { state: true },
    _busy: { state: true },
    _certChoice: { state: true },
    _cert: { state: true },
    _editing: { state: true },
    _copied: { state: true },
    _touched: { state: true },
    _stale: { state: true },
  };

  static styles = [
    sharedStyles,
    fieldsetStyles,
    css`
      form {
        display: flex;
        flex-direction: column;
        gap: 1rem;
      }
      section {
        display: flex;
        flex-direction: column;
        gap: 0.9rem;
        padding-top: 0.4rem;
      }
      section[hidden] {
        display: none;
      }
      .names {
        display: flex;
        flex-wrap: wrap;
        gap: 0.35rem;
        align-items: center;
        border: 1px solid var(--line);
        border-radius: var(--radius-small);
        padding: 0.3rem;
        background: var(--surface);
      }
      .names input {
        border: none;
        flex: 1 1 12rem;
        outline: none;
      }
      /* The entry has no frame of its own: the box around the names shows where the focus is. */
      .names:focus-within {
        outline: 2px solid var(--accent);
        outline-offset: 1px;
        border-color: var(--accent);
      }
      .pill {
        display: inline-flex;
        align-items: center;
        gap: 0.25rem;
        background: var(--accent-muted);
        color: var(--accent);
        border-radius: 999px;
        padding: 0.05rem 0.3rem 0.05rem 0.65rem;
        cursor: text;
      }
      .pill.first {
        font-weight: 700;
      }
      .pill button {
        border: none;
        background: none;
        color: inherit;
        padding: 0 0.2rem;
        font-size: 1rem;
        line-height: 1;
      }
      .pill input {
        border: none;
        background: transparent;
        color: inherit;
        font: inherit;
        width: 14rem;
      }
      .rule,
      .header-row {
        display: grid;
        gap: 0.4rem;
        align-items: center;
      }
      .header-row {
        grid-template-columns: 8rem 1fr 1.4fr auto;
      }
      .rule {
        grid-template-columns: 6.5rem 1fr 7rem 1fr auto;
      }
      .presets {
        display: flex;
        flex-wrap: wrap;
        gap: 0.3rem;
      }
      .presets button {
        font-size: 0.82em;
        padding: 0.15rem 0.5rem;
      }
      .foot {
        display: flex;
        gap: 0.5rem;
        justify-content: flex-end;
      }
      .pin {
        font-size: 0.9em;
      }
      @media (max-width: 45rem) {
        .header-row,
        .rule {
          grid-template-columns: 1fr;
        }
      }
    `,
  ];

  constructor() {
    super();
    this._tab = 'overview';
    this._error = '';
    this._busy = false;
    this._certChoice = '';
    this._cert = newCertificate();
    this._editing = -1;
    this._copied = '';
  }

  willUpdate(changed) {
    super.willUpdate(changed);
    if (changed.has('form') && this.form && !this._opened) {
      this._opened = true;
      this._certChoice = this.form.certificate_id ? String(this.form.certificate_id) : '';
    }
  }

  get values() {
    return this.form;
  }

  set(field, value) {
    this._touched = true;
    this.form = { ...this.form, [field]: value };
    // The missing-name error goes once a name is there.
    if (field === 'names' && value.length && this._nameMissing) {
      this._nameMissing = false;
      this._error = '';
    }
  }

  // --- names ---
  addTyped(input) {
    if (!input.value.trim()) return;
    this.set('names', addNames(this.form.names, input.value));
    input.value = '';
  }

  nameKey(event) {
    const input = event.target;
    if (event.key === 'Enter' || event.key === ',') {
      event.preventDefault();
      this.addTyped(input);
    } else if (event.key === 'Backspace' && input.value === '' && this.form.names.length) {
      this.set('names', this.form.names.slice(0, -1));
    }
  }

  namePaste(event) {
    event.preventDefault();
    const text = event.clipboardData?.getData('text') ?? '';
    this.set('names', addNames(this.form.names, `${event.target.value} ${text}`));
    event.target.value = '';
  }

  editPill(index, event) {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      this._editing = -1;
    } else if (event.key === 'Enter') {
      event.preventDefault();
      this.keepPill(index, event.target.value);
    }
  }

  keepPill(index, value) {
    if (this._editing !== index) return;
    const others = this.form.names.filter((_, i) => i !== index);
    const replaced = addNames([], value).filter((name) => !others.includes(name));
    const names = [...this.form.names.slice(0, index), ...replaced, ...this.form.names.slice(index + 1)];
    this._editing = -1;
    this.set('names', names);
  }

  async startEdit(index) {
    this._editing = index;
    await this.updateComplete;
    const input = this.renderRoot.querySelector('.pill input');
    input?.focus();
    input?.select();
  }

  names() {
    return html`<label>${t('hosts.names')}
      <div class="names">
        ${this.form.names.map((name, index) =>
          this._editing === index
            ? html`<span class="pill ${index === 0 ? 'first' : ''}">
                <input
                  aria-label=${t('hosts.edit_name')}
                  .value=${name}
                  @keydown=${(e) => this.editPill(index, e)}
                  @blur=${(e) => this.keepPill(index, e.target.value)}
                />
              </span>`
            : html`<span
                class="pill ${index === 0 ? 'first' : ''}"
                tabindex="0"
                title=${t('hosts.edit_name')}
                @click=${() => this.startEdit(index)}
                @dblclick=${() => this.startEdit(index)}
                @keydown=${(e) => {
                  if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === 'F2')) {
                    e.preventDefault();
                    this.startEdit(index);
                  }
                }}
              >
                <bdi>${name}</bdi>
                <button type="button" aria-label=${t('hosts.remove_name', { name })} @click=${(e) => {
                  e.stopPropagation();
                  this.set('names', this.form.names.filter((_, i) => i !== index));
                }}>×</button>
              </span>`,
        )}
        <input
          name="name-entry"
          aria-label=${t('hosts.add_name')}
          placeholder=${this.form.names.length ? t('hosts.add_alias') : t('hosts.name_placeholder')}
          @keydown=${(e) => this.nameKey(e)}
          @paste=${(e) => this.namePaste(e)}
          @blur=${(e) => this.addTyped(e.target)}
        />
      </div>
      <span class="muted">${t('hosts.names_hint')}</span>
    </label>`;
  }

  // --- overview ---
  overview() {
    const f = this.form;
    const d = this.data;
    const custom = Number(f.custom_port) > 0;
    const chosenSites = f.site_ids.length ? d.sites.filter((s) => f.site_ids.includes(s.id)) : d.sites;
    const siteIds = new Set(chosenSites.map((s) => s.id));
    const nodes = d.proxyNodes.filter((n) => f.site_ids.length === 0 || siteIds.has(n.site_id));
    const addresses = nodes.flatMap((n) => publicAddresses(n).map((a) => ({ node: n.name, address: a })));
    return html`
      ${this.names()}
      <fieldset>
        <legend>${t('hosts.inbound_port')}</legend>
        <div class="row">
          <label class="check"><input type="radio" name="port-mode" .checked=${!custom} @change=${() => this.set('custom_port', 0)} />${t('hosts.default_ports')}</label>
          <label class="check"><input type="radio" name="port-mode" .checked=${custom} @change=${() => this.set('custom_port', 8443)} />${t('hosts.custom_port')}</label>
          ${custom ? this.number('custom_port', t('hosts.port'), { min: 1, max: 65535 }) : ''}
        </div>
        ${custom ? html`<div class="warning-box">${t('hosts.custom_port_warning', { port: f.custom_port })}</div>` : ''}
      </fieldset>
      ${f.id !== undefined ? this.check('enabled', t('hosts.enabled')) : ''}
      <fieldset>
        <legend>${t('hosts.target')}</legend>
        <div class="row">
          <label class="check"><input type="radio" name="target-kind" .checked=${f.target_kind === 'pool'} @change=${() => this.set('target_kind', 'pool')} />${t('hosts.target_pool')}</label>
          <label class="check"><input type="radio" name="target-kind" .checked=${f.target_kind !== 'pool'} @change=${() => this.set('target_kind', 'single')} />${t('hosts.target_single')}</label>
        </div>
        ${f.target_kind === 'pool' ? this.poolTarget() : this.singleTarget()}
      </fieldset>
      <fieldset>
        <legend>${t('hosts.sites')}</legend>
        <div class="row">
          <label class="check"><input type="checkbox" .checked=${f.site_ids.length === 0} @change=${() => this.set('site_ids', [])} />${t('hosts.all_sites')}</label>
          ${d.sites.map(
            (site) => html`<label class="check"><input
                type="checkbox"
                .checked=${f.site_ids.includes(site.id)}
                @change=${(e) => {
                  const ids = e.target.checked ? [...f.site_ids, site.id] : f.site_ids.filter((id) => id !== site.id);
                  this.set('site_ids', ids);
                }}
              /><bdi>${site.name}</bdi></label>`,
          )}
        </div>
        ${this.check('dns_enabled', t('hosts.dns_enabled'))}
        ${addresses.length
          ? html`<div>
              <div class="muted">${t('hosts.public_addresses')}</div>
              ${addresses.map(
                (a) => html`<div class="row"><span class="mono">${a.address}</span><span class="muted">${a.node}</span>
                  <button class="icon" type="button" title=${t('common.copy')} aria-label=${t('common.copy')} @click=${() => this.copy(a.address)}><vyr-icon name="copy" size="14"></vyr-icon></button>
                  ${this._copied === a.address ? html`<span class="muted">${t('common.copied')}</span>` : ''}</div>`,
              )}
            </div>`
          : ''}
      </fieldset>
      ${d.errorProfiles.length
        ? this.select('error_profile_id', t('hosts.error_profile'), [['', t('hosts.standard_error_pages')], ...d.errorProfiles.map((p) => [p.id, p.name])], { numeric: true })
        : ''}
    `;
  }

  async copy(text) {
    try {
      await navigator.clipboard.writeText(text);
      this._copied = text;
    } catch {
      this._copied = '';
    }
  }

  poolTarget() {
    return this.select('pool_id', t('hosts.pool'), [['', t('hosts.choose_pool')], ...this.data.pools.map((p) => [p.id, p.name])], { numeric: true });
  }

  singleTarget() {
    const f = this.form;
    return html`<div class="grid">
        ${this.select('backend_protocol', t('hosts.protocol'), [['http', 'http'], ['https', 'https']])}
        ${this.text('target_address', t('hosts.address'), { placeholder: '10.0.0.10' })}
        ${this.number('target_port', t('hosts.port'), { min: 1, max: 65535 })}
        ${f.backend_protocol === 'https'
          ? this.select('backend_tls_mode', t('hosts.tls_verification'), [['', t('hosts.tls_none')], ['system', t('hosts.tls_system')], ['pinned', t('hosts.tls_pinned')]])
          : ''}
      </div>
      ${f.backend_protocol === 'https' && f.backend_tls_mode === 'pinned' ? this.pinned() : ''}`;
  }

  pinned() {
    const f = this.form;
    return html`<div class="card pin">
      ${f.pinned_cn || f.pinned_pem
        ? html`<div>${t('hosts.pinned_cn')}: <strong>${f.pinned_cn || '—'}</strong></div>
            <div>${t('hosts.pinned_issuer')}: ${f.pinned_issuer || '—'}</div>
            <div>${t('hosts.pinned_serial')}: <span class="mono">${f.pinned_serial || '—'}</span></div>
            <div>${t('hosts.pinned_not_after')}: ${f.pinned_not_after ? formatDate(f.pinned_not_after) : '—'}</div>`
        : html`<div class="muted">${t('hosts.no_pinned_certificate')}</div>`}
      <div class="row" style="margin-top:.5rem">
        <button type="button" ?disabled=${this._busy} @click=${() => this.fetchCertificate()}><vyr-icon name="lock" size="16"></vyr-icon>${t('hosts.fetch_certificate')}</button>
      </div>
    </div>`;
  }

  async fetchCertificate() {
    this._busy = true;
    this._error = '';
    try {
      const answer = await api.hosts.fetchCertificate({
        target_address: String(this.form.target_address || '').trim(),
        target_port: Number(this.form.target_port) || 443,
      });
      const pinned = Object.fromEntries(Object.entries(answer || {}).filter(([key]) => key.startsWith('pinned_')));
      this.form = { ...this.form, ...pinned };
    } catch (err) {
      this._error = err.message;
    } finally {
      this._busy = false;
    }
  }

  // --- header ---
  header() {
    const f = this.form;
    return html`
      <div class="grid">
        ${this.check('http2', t('hosts.http2'))} ${this.check('http3', t('hosts.http3'))} ${this.check('grpc', t('hosts.grpc'))}
        ${this.check('websocket', t('hosts.websocket'))} ${this.check('sse', t('hosts.sse'))} ${this.check('compression', t('hosts.compression'))}
        ${this.check('tracing_enabled', t('hosts.tracing'))} ${this.check('cache_enabled', t('hosts.cache'))}
        ${f.cache_enabled ? this.number('cache_ttl_seconds', t('hosts.cache_ttl'), { min: 1 }) : ''}
      </div>
      <fieldset>
        <legend>${t('hosts.headers')}</legend>
        ${f.headers.length === 0 ? html`<div class="muted">${t('hosts.no_headers')}</div>` : ''}
        ${f.headers.map(
          (h, i) => html`<div class="header-row">
            <select aria-label=${t('hosts.header_direction')} @change=${(e) => this.setRow('headers', i, { direction: e.target.value })}>
              <option value="request" ?selected=${h.direction === 'request'}>${t('hosts.request')}</option>
              <option value="response" ?selected=${h.direction === 'response'}>${t('hosts.response')}</option>
            </select>
            <input aria-label=${t('hosts.header_name')} placeholder=${t('hosts.header_name')} .value=${h.name} @input=${(e) => this.setRow('headers', i, { name: e.target.value })} />
            <input aria-label=${t('hosts.header_value')} placeholder=${t('hosts.header_value')} .value=${h.value} @input=${(e) => this.setRow('headers', i, { value: e.target.value })} />
            <button class="icon danger" type="button" title=${t('common.remove')} aria-label=${t('common.remove')} @click=${() => this.removeRow('headers', i)}><vyr-icon name="trash" size="16"></vyr-icon></button>
          </div>`,
        )}
        <div class="row">
          <button type="button" @click=${() => this.set('headers', [...f.headers, { direction: 'response', name: '', value: '' }])}>
            <vyr-icon name="plus" size="16"></vyr-icon>${t('hosts.add_header')}
          </button>
        </div>
        <div class="presets" aria-label=${t('hosts.presets')}>
          ${headerPresets.map(
            (p) => html`<button type="button" title=${`${p.name}: ${p.value}`} @click=${() => this.set('headers', [...f.headers, { direction: p.direction, name: p.name, value: p.value }])}>
              + ${t(`hosts.presets_list.${p.id.replace(/-/g, '_')}`)}
            </button>`,
          )}
        </div>
      </fieldset>
    `;
  }

  setRow(list, index, change) {
    this.set(list, this.form[list].map((row, i) => (i === index ? { ...row, ...change } : row)));
  }

  removeRow(list, index) {
    this.set(list, this.form[list].filter((_, i) => i !== index));
  }

  moveRow(list, index, by) {
    const rows = [...this.form[list]];
    const target = index + by;
    if (target < 0 || target >= rows.length) return;
    [rows[index], rows[target]] = [rows[target], rows[index]];
    this.set(list, rows);
  }

  // --- paths ---
  paths() {
    const f = this.form;
    return html`<fieldset>
      <legend>${t('hosts.path_rules')}</legend>
      <div class="muted">${t('paths.order_hint')}</div>
      ${f.path_rules.length === 0 ? html`<div class="muted">${t('paths.no_rules')}</div>` : ''}
      ${f.path_rules.map((rule, i) => this.pathRule(rule, i, f.path_rules.length))}
      <div class="row">
        <button type="button" @click=${() => this.set('path_rules', [...f.path_rules, newPathRule()])}><vyr-icon name="plus" size="16"></vyr-icon>${t('paths.add_rule')}</button>
      </div>
    </fieldset>`;
  }

  pathRule(rule, i, count) {
    const statuses = rule.action === 'redirect' ? redirectStatuses : denyStatuses;
    return html`<div class="rule" data-rule=${i}>
      <select aria-label=${t('paths.match')} @change=${(e) => this.setRow('path_rules', i, { match: e.target.value })}>
        ${['prefix', 'exact', 'regex'].map((m) => html`<option value=${m} ?selected=${rule.match === m}>${t(`paths.matches.${m}`)}</option>`)}
      </select>
      <input aria-label=${t('paths.path')} placeholder="/admin" .value=${rule.path} @input=${(e) => this.setRow('path_rules', i, { path: e.target.value })} />
      <select aria-label=${t('paths.action')} @change=${(e) => this.set('path_rules', this.form.path_rules.map((r, j) => (j === i ? withAction(r, e.target.value) : r)))}>
        ${['deny', 'restrict', 'redirect'].map((a) => html`<option value=${a} ?selected=${rule.action === a}>${t(`paths.actions.${a}`)}</option>`)}
      </select>
      <div class="row">
        ${rule.action === 'restrict'
          ? html`<select aria-label=${t('paths.ip_group')} @change=${(e) => this.setRow('path_rules', i, { ip_group_id: e.target.value ? Number(e.target.value) : null })}>
              <option value="">${t('paths.choose_ip_group')}</option>
              ${this.data.ipGroups.map((g) => html`<option value=${String(g.id)} ?selected=${rule.ip_group_id === g.id}>${g.name}</option>`)}
            </select>`
          : html`${rule.action === 'redirect'
                ? html`<input aria-label=${t('paths.location')} placeholder="https://example.com/" .value=${rule.location || ''} @input=${(e) => this.setRow('path_rules', i, { location: e.target.value })} />`
                : ''}
              <select aria-label=${t('paths.status')} @change=${(e) => this.setRow('path_rules', i, { status: Number(e.target.value) })}>
                ${statuses.map((s) => html`<option value=${String(s)} ?selected=${Number(rule.status) === s}>${s}</option>`)}
              </select>`}
      </div>
      <div class="actions">
        <button class="icon" type="button" ?disabled=${i === 0} title=${t('common.move_up')} aria-label=${t('common.move_up')} @click=${() => this.moveRow('path_rules', i, -1)}>↑</button>
        <button class="icon" type="button" ?disabled=${i === count - 1} title=${t('common.move_down')} aria-label=${t('common.move_down')} @click=${() => this.moveRow('path_rules', i, 1)}>↓</button>
        <button class="icon danger" type="button" title=${t('common.remove')} aria-label=${t('common.remove')} @click=${() => this.removeRow('path_rules', i)}><vyr-icon name="trash" size="16"></vyr-icon></button>
      </div>
    </div>`;
  }

  // --- security ---
  chooseSecurityProfile(value) {
    if (!value) {
      this.set('security_profile_id', null);
      return;
    }
    const profile = this.data.securityProfiles.find((p) => String(p.id) === value);
    if (profile) this.form = applySecurityProfile(this.form, profile);
  }

  security() {
    const f = this.form;
    const d = this.data;
    return html`
      <label>${t('hosts.security_profile')}<select name="security_profile_id" @change=${(e) => this.chooseSecurityProfile(e.target.value)}>
          <option value="">${t('hosts.no_profile')}</option>
          ${d.securityProfiles.map((p) => html`<option value=${String(p.id)} ?selected=${f.security_profile_id === p.id}>${p.name}</option>`)}
        </select></label>
      <fieldset>
        <legend>${t('hosts.waf')}</legend>
        ${this.check('waf_enabled', t('hosts.waf_enabled'))}
        <div class="grid">
          ${this.select('waf_mode', t('hosts.waf_mode'), [['block', t('hosts.waf_modes.block')], ['log', t('hosts.waf_modes.log')]])}
          ${this.check('waf_sqli', t('hosts.waf_sqli'))} ${this.check('waf_xss', t('hosts.waf_xss'))}
          ${this.check('waf_lfi', t('hosts.waf_lfi'))} ${this.check('waf_scanners', t('hosts.waf_scanners'))}
        </div>
      </fieldset>
      <fieldset>
        <legend>${t('hosts.geoblock')}</legend>
        ${this.check('geoblock_enabled', t('hosts.geoblock_enabled'))}
        <div class="grid">
          ${this.select('geoblock_mode', t('hosts.geoblock_mode'), [['block', t('hosts.geoblock_modes.block')], ['allow', t('hosts.geoblock_modes.allow')]])}
          ${this.text('geocountries', t('hosts.geo_countries'), { placeholder: 'RU, CN' })}
        </div>
      </fieldset>
      <fieldset>
        <legend>${t('hosts.certificate')}</legend>
        <label>${t('hosts.certificate')}<select name="certificate_choice" @change=${(e) => (this._certChoice = e.target.value)}>
            <option value="" ?selected=${this._certChoice === ''}>${t('hosts.no_certificate')}</option>
            ${d.certificates.map((c) => html`<option value=${String(c.id)} ?selected=${this._certChoice === String(c.id)}>${c.name}</option>`)}
            <option value="new-dns" ?selected=${this._certChoice === 'new-dns'}>${t('hosts.new_certificate_dns')}</option>
            <option value="new-http" ?selected=${this._certChoice === 'new-http'}>${t('hosts.new_certificate_http')}</option>
          </select></label>
        ${this._certChoice.startsWith('new-') ? this.newCertificateFields() : ''}
        <div class="grid">
          ${this.check('force_https', t('hosts.force_https'))} ${this.check('hsts', t('hosts.hsts'))}
          ${this.check('security_headers', t('hosts.security_headers'))}
        </div>
      </fieldset>
      ${this.select('ip_group_id', t('hosts.ip_group'), [['', t('hosts.public_2')], ...d.ipGroups.map((g) => [g.id, g.name])], { numeric: true })}
    `;
  }

  setCert(field, value) {
    this._cert = { ...this._cert, [field]: value };
  }

  newCertificateFields() {
    const c = this._cert;
    const d = this.data;
    const http = this._certChoice === 'new-http';
    const nodes = proxyNodesWithPublicAddress(d.proxyNodes);
    return html`<div class="grid">
        <label>${t('hosts.acme_account')}<select @change=${(e) => this.setCert('acme_account_id', e.target.value)}>
            <option value="">${t('hosts.choose')}</option>
            ${d.acmeAccounts.map((a) => html`<option value=${String(a.id)} ?selected=${c.acme_account_id === String(a.id)}>${a.name}</option>`)}
          </select></label>
        ${http
          ? html`<label>${t('hosts.http_proxy_node')}<select @change=${(e) => this.setCert('http_proxy_node_id', e.target.value)}>
                <option value="">${t('hosts.choose')}</option>
                ${nodes.map((n) => html`<option value=${String(n.id)} ?selected=${c.http_proxy_node_id === String(n.id)}>${n.name} (${publicAddresses(n).join(', ')})</option>`)}
              </select></label>`
          : html`<label>${t('hosts.dns_provider')}<select @change=${(e) => this.setCert('dns_provider_credential_id', e.target.value)}>
                <option value="">${t('hosts.choose')}</option>
                ${d.dnsProviders.map((p) => html`<option value=${String(p.id)} ?selected=${c.dns_provider_credential_id === String(p.id)}>${p.name}</option>`)}
              </select></label>`}
        <label>${t('hosts.key_type')}<select @change=${(e) => this.setCert('key_type', e.target.value)}>
            ${keyTypes.map((k) => html`<option value=${k} ?selected=${c.key_type === k}>${k}</option>`)}
          </select></label>
        <label>${t('hosts.cert_profile')}<input .value=${c.profile} @input=${(e) => this.setCert('profile', e.target.value)} /></label>
        <label>${t('hosts.lifetime_days')}<input type="number" min="0" .value=${String(c.lifetime_days)} @input=${(e) => this.setCert('lifetime_days', e.target.value)} /></label>
        <label class="check"><input type="checkbox" .checked=${c.auto_renew} @change=${(e) => this.setCert('auto_renew', e.target.checked)} />${t('hosts.auto_renew')}</label>
        ${c.profile.trim().toLowerCase() === 'shortlived'
          ? html`<label class="check"><input type="checkbox" .checked=${c.shortlived_acknowledged} @change=${(e) => this.setCert('shortlived_acknowledged', e.target.checked)} />${t('hosts.shortlived_ack')}</label>`
          : ''}
      </div>
      ${http ? html`<div class="warning-box">${t('hosts.http_challenge_notice')}</div>` : ''}`;
  }

  // --- performance ---
  choosePerformanceProfile(value) {
    const profile = this.data.profiles.find((p) => String(p.id) === value);
    if (profile) this.form = applyPerformanceProfile(this.form, profile);
  }

  performance() {
    const single = this.form.target_kind !== 'pool';
    return html`
      <label>${t('hosts.performance_profile')}<select name="performance_profile" @change=${(e) => this.choosePerformanceProfile(e.target.value)}>
          <option value="">${t('hosts.no_profile')}</option>
          ${this.data.profiles.map((p) => html`<option value=${String(p.id)}>${p.name}</option>`)}
        </select></label>
      ${single ? '' : html`<div class="muted">${t('hosts.pool_options_hint')}</div>`}
      <div class="grid">
        ${backendNumbers.map((field) => this.number(field, t(`backend.${field}`)))}
        ${this.select('http_reuse', t('backend.http_reuse'), reuseChoices())}
        ${this.text('cookie_name', t('backend.cookie_name'))}
        ${this.check('redispatch', t('backend.redispatch'))} ${this.check('hash_consistent', t('backend.hash_consistent'))}
        ${this.number('rate_limit_per_10s', t('hosts.rate_limit'))}
      </div>
    `;
  }

  // --- save ---
  async save(event) {
    event.preventDefault();
    const entry = this.renderRoot.querySelector('[name="name-entry"]');
    if (entry && entry.value.trim()) this.addTyped(entry);
    if (this.form.names.length === 0) {
      this._nameMissing = true;
      this._error = t('hosts.a_hostname_is_required_at');
      this._tab = 'overview';
      return;
    }
    this._busy = true;
    this._error = '';
    this._nameMissing = false;
    try {
      let certificateId = this._certChoice && !this._certChoice.startsWith('new-') ? Number(this._certChoice) : null;
      if (this._certChoice.startsWith('new-')) {
        certificateId = await this.orderCertificate();
        if (certificateId === undefined) return;
      }
      const body = serviceBody(this.form, certificateId);
      if (this.form.id === undefined) await api.hosts.create(body);
      else await api.hosts.update(this.form.id, body, this.form.updated_at);
      this.dispatchEvent(new CustomEvent('saved', { bubbles: true, composed: true }));
    } catch (err) {
      this._error = err.message;
      this._stale = changedMeanwhile(err);
    } finally {
      this._busy = false;
    }
  }

  // The stored service in place of the refused form: the operator makes the change again.
  async reloadService() {
    try {
      this.form = openService(await api.hosts.get(this.form.id));
      this._certChoice = this.form.certificate_id ? String(this.form.certificate_id) : '';
      this._touched = false;
      this._error = '';
      this._stale = false;
    } catch (err) {
      this._error = err.message;
    }
  }

  async orderCertificate() {
    const c = this._cert;
    const http = this._certChoice === 'new-http';
    const provider = http ? c.http_proxy_node_id : c.dns_provider_credential_id;
    if (!c.acme_account_id || !provider) {
      this._error = t('hosts.the_new_certificate_needs_an');
      this._tab = 'security';
      return undefined;
    }
    const challenge = http
      ? { challenge: 'http', http_proxy_node_id: Number(c.http_proxy_node_id) }
      : { challenge: 'dns', dns_provider_credential_id: Number(c.dns_provider_credential_id) };
    try {
      const created = await api.certificates.create({
        name: this.form.names[0],
        domains: [...this.form.names],
        acme_account_id: Number(c.acme_account_id),
        ...challenge,
        key_type: c.key_type,
        profile: c.profile.trim(),
        lifetime_days: Number(c.lifetime_days) || 0,
        auto_renew: !!c.auto_renew,
        shortlived_acknowledged: !!c.shortlived_acknowledged,
      });
      this._certChoice = String(created.id);
      return created.id;
    } catch (err) {
      this._error = t('hosts.the_certificate_could_not_be', { message: err.message });
      this._tab = 'security';
      return undefined;
    }
  }

  render() {
    if (!this.form) return html``;
    const heading = this.form.id === undefined ? t('hosts.new_service') : t('hosts.edit_service', { hostname: this.form.names[0] || '' });
    const sections = { overview: this.overview(), header: this.header(), paths: this.paths(), security: this.security(), performance: this.performance() };
    return html`<vyr-modal heading=${heading} .dirty=${!!this._touched}>
      <form @submit=${(e) => this.save(e)} @keydown=${(e) => e.key === 'Enter' && e.target.tagName === 'INPUT' && e.preventDefault()}>
        <vyr-tabs .tabs=${tabs.map((name) => ({ name, heading: t(`hosts.tabs.${name}`) }))} .active=${this._tab} @tab-change=${(e) => (this._tab = e.detail.name)}></vyr-tabs>
        ${formError(this._error, this._stale ? () => this.reloadService() : null)}
        ${tabs.map((name) => html`<section ?hidden=${this._tab !== name} aria-label=${t(`hosts.tabs.${name}`)}>${sections[name]}</section>`)}
        <div class="foot">
          <button type="button" @click=${() => this.dispatchEvent(new CustomEvent('close', { bubbles: true, composed: true }))}>${t('common.cancel')}</button>
          <button class="primary" type="submit" ?disabled=${this._busy}>${this._busy ? t('common.one_moment') : t('common.save')}</button>
        </div>
      </form>
    </vyr-modal>`;
  }
}
customElements.define('vyr-host-form', VyrHostForm);
