// The pager under a long list: the count, previous and next, and the page among the pages.
import { css, html } from 'lit';
import { t } from '../i18n.js';

export const pagerStyles = css`
  .pager {
    display: flex;
    align-items: center;
    flex-wrap: wrap;
    gap: 0.6rem;
    justify-content: flex-end;
    margin-top: 0.8rem;
  }
`;

export function pager(countText, page, pages, goTo) {
  return html`<div class="pager">
    <span class="muted">${countText}</span>
    <button type="button" ?disabled=${page <= 1} @click=${() => goTo(page - 1)}>${t('common.previous')}</button>
    <span>${t('common.page_of', { page, pages })}</span>
    <button type="button" ?disabled=${page >= pages} @click=${() => goTo(page + 1)}>${t('common.next')}</button>
  </div>`;
}
