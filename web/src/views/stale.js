// The error box of a dialog form; a save refused because someone else changed the record
// meanwhile also offers to load the stored record into the form again.
import { html } from 'lit';
import { t } from '../i18n.js';

export function formError(text, reload) {
  if (!text) return '';
  return html`<div class="error-box" role="alert">
    ${text}
    ${reload ? html`<div class="actions"><button type="button" data-reload @click=${reload}>${t('common.reload')}</button></div>` : ''}
  </div>`;
}
