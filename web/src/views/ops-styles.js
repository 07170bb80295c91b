// Layout shared by the operations views and their forms: the heading row, form sections and
// the dialog's button row.
import { css } from 'lit';
import { fieldsetStyles } from '../shared-styles.js';

export const opsStyles = [
  fieldsetStyles,
  css`
  .head {
    display: flex;
    align-items: flex-end;
    gap: 1rem;
    margin-bottom: 1rem;
    flex-wrap: wrap;
  }
  .toolbar {
    display: flex;
    gap: 0.75rem;
    align-items: center;
    flex-wrap: wrap;
    margin-bottom: 0.9rem;
  }
  form {
    display: flex;
    flex-direction: column;
    gap: 0.9rem;
  }
  .foot {
    display: flex;
    gap: 0.5rem;
    justify-content: flex-end;
  }
  .hint {
    font-size: 0.85em;
  }
  .name {
    font-weight: 600;
    white-space: nowrap;
  }
  .sub {
    font-size: 0.85em;
    color: var(--text-muted);
  }
  .done td {
    color: var(--text-muted);
  }
  .done td:not(:last-child) {
    text-decoration: line-through;
    text-decoration-color: var(--line);
  }
  .counters {
    display: flex;
    flex-wrap: wrap;
    gap: 0.6rem;
    margin-bottom: 1rem;
  }
  .counter {
    background: var(--surface);
    border: 1px solid var(--line);
    border-radius: var(--radius);
    padding: 0.5rem 0.9rem;
    min-width: 7rem;
  }
  .counter strong {
    display: block;
    font-size: 1.3rem;
  }
  .soon {
    color: var(--warning);
    font-weight: 600;
  }
  .error-text {
    color: var(--error);
    font-size: 0.85em;
    overflow-wrap: anywhere;
  }
  /* A reason in a table cell keeps a readable width however narrow the window. */
  td .error-text {
    min-width: 11rem;
  }
  @media (max-width: 45rem) {
    .hide-narrow {
      display: none;
    }
  }
`,
];
