// Error profiles: the list, copies and the editor of the nine pages with a byte counter and a
// preview that runs the page without scripts and outside the console's origin.
import { css, html } from 'lit';
import { api } from '../api.js';
import { t } from '../i18n.js';
import { isAdmin } from '../session.js';
import { errorPageKeys, errorPageMax, previewDocument } from './setup-bodies.js';
import { SetupView, setupStyles } from './setup-view.js';
import { utf8Bytes } from './sizes.js';

class VyrErrorPages extends SetupView {
  static styles = [
    setupStyles,
    css`
      .editor {
        display: grid;
        grid-template-columns: 1fr 1fr;
        gap: 0.8rem;
      }
      .editor textarea {
        width: 100%;
        min-height: 22rem;
        resize: vertical;
      }
      iframe {
        width: 100%;
        min-height: 22rem;
        border: 1px solid var(--line);
        border-radius: var(--radius-small);
        background: #fff;
      }
      .size.over {
        color: var(--error);
        font-weight: 600;
      }
      @media (max-width: 45rem) {
        .editor {
          grid-template-columns: 1fr;
        }
      }
    `,
  ];

  async load() {
    return (await api.errorProfiles.list()) || [];
  }

  open(profile) {
    this._error = '';
    this._form = { id: profile.id, updated_at: profile.updated_at, name: profile.name, pages: { ...(profile.pages || {}) }, page: errorPageKeys[0][0] };
  }

  async copy(profile) {
    const name = window.prompt(t('errorpages.new_name'), t('errorpages.copy_of', { name: profile.name }));
    if (name === null) return;
    const done = await this.change(() => api.errorProfiles.create({ name: name.trim(), copy_from: profile.id }));
    if (done.ok && done.result) this.open(done.result);
  }

  async remove(profile) {
    if (!window.confirm(t('errorpages.delete', { name: profile.name }))) return;
    await this.change(() => api.errorProfiles.remove(profile.id));
  }

  save(event) {
    const f = this._form;
    return this.submit(event, () => api.errorProfiles.update(f.id, { name: f.name.trim(), pages: f.pages }, f.updated_at));
  }

  openWindow() {
    const url = URL.createObjectURL(new Blob([previewDocument(this._form.pages[this._form.page])], { type: 'text/html' }));
    window.open(url, '_blank', 'noopener');
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  editor() {
    const f = this._form;
    const page = f.pages[f.page] ?? '';
    const size = utf8Bytes(page);
    const over = size > errorPageMax;
    return html`<vyr-modal heading=${t('errorpages.edit')} @close=${() => (this._form = null)}>
      ${this.dialogBoxes()}
      <form @submit=${(e) => this.save(e)}>
        <div class="grid">
          ${this.text('name', t('common.name'), { required: true })}
          <label>${t('errorpages.page')}<select name="page" data-navigates @change=${(e) => this.set('page', e.target.value)}>
              ${errorPageKeys.map(([key, status]) => html`<option value=${key} ?selected=${key === f.page}>${status} · ${t(`errorpages.pages.${key}`)}</option>`)}
            </select></label>
        </div>
        <div class="editor">
          <div>
            <textarea
              name="page-html"
              aria-label=${t(`errorpages.pages.${f.page}`)}
              spellcheck="false"
              .value=${page}
              @input=${(e) => this.set('pages', { ...f.pages, [f.page]: e.target.value })}
            ></textarea>
            <div class="row">
              <span class="size ${over ? 'over' : ''}" data-over=${over ? 'true' : 'false'}>${t('errorpages.size', { size, max: errorPageMax })}</span>
              <span class="spacer"></span>
              <button type="button" @click=${() => this.openWindow()}><vyr-icon name="open" size="16"></vyr-icon>${t('errorpages.open_in_window')}</button>
            </div>
          </div>
          <iframe title=${t('errorpages.preview')} sandbox="" referrerpolicy="no-referrer" .srcdoc=${page}></iframe>
        </div>
        ${this.foot()}
      </form>
    </vyr-modal>`;
  }

  render() {
    const profiles = this._data;
    const admin = isAdmin();
    return html`<h1>${t('errorpages.title')}</h1>
      ${this.boxes()}
      ${profiles
        ? html`<div class="table-wrap"><table>
            <thead><tr><th>${t('common.name')}</th><th><span class="visually-hidden">${t('common.actions')}</span></th></tr></thead>
            <tbody>
              ${profiles.map(
                (p) => html`<tr>
                  <td class="wrap-anywhere"><bdi>${p.name}</bdi> ${p.standard ? html`<span class="badge accent">${t('errorpages.standard')}</span>` : ''}</td>
                  <td>${admin
                    ? html`<div class="actions">
                        ${this.iconButton('pencil', t('common.edit'), () => this.open(p))}
                        ${this.iconButton('copy', t('errorpages.copy'), () => this.copy(p))}
                        ${p.standard ? '' : this.iconButton('trash', t('common.delete'), () => this.remove(p), { danger: true })}
                      </div>`
                    : ''}</td>
                </tr>`,
              )}
            </tbody>
          </table></div>`
        : this.loading()}
      ${this._form ? this.editor() : ''}`;
  }
}
customElements.define('vyr-errorpages', VyrErrorPages);
