// Styles shared by the views: buttons, fields, tables, cards, badges and message boxes.
import { css } from 'lit';

export const sharedStyles = css`
  :host {
    display: block;
    color: var(--text);
    font-family: var(--font);
  }
  * {
    box-sizing: border-box;
  }
  h1 {
    font-size: 1.45rem;
    margin: 0 0 0.2rem;
    font-weight: 650;
  }
  h2 {
    font-size: 1.1rem;
    margin: 0 0 0.6rem;
  }
  .lead {
    color: var(--text-muted);
    margin: 0 0 1rem;
  }
  button,
  .button {
    font: inherit;
    border: 1px solid var(--line);
    background: var(--surface);
    color: var(--text);
    border-radius: var(--radius-small);
    padding: 0.35rem 0.75rem;
    cursor: pointer;
    display: inline-flex;
    align-items: center;
    gap: 0.35rem;
    text-decoration: none;
  }
  button:hover {
    border-color: var(--accent);
  }
  button:disabled {
    opacity: 0.55;
    cursor: default;
  }
  button.primary {
    background: var(--accent);
    border-color: var(--accent);
    color: var(--accent-text);
  }
  button.danger {
    color: var(--error);
  }
  button.icon {
    padding: 0.3rem;
  }
  button.link {
    border: none;
    background: none;
    color: var(--accent);
    padding: 0;
  }
  input,
  select,
  textarea {
    font: inherit;
    color: var(--text);
    background: var(--surface);
    border: 1px solid var(--line);
    border-radius: var(--radius-small);
    padding: 0.35rem 0.55rem;
    min-width: 0;
  }
  textarea {
    font-family: var(--mono);
    font-size: 0.9em;
  }
  input:focus,
  select:focus,
  textarea:focus {
    outline: 2px solid var(--accent);
    outline-offset: 1px;
    border-color: var(--accent);
  }
  button:focus-visible,
  a:focus-visible {
    outline: 2px solid var(--accent);
    outline-offset: 2px;
  }
  label {
    display: flex;
    flex-direction: column;
    gap: 0.2rem;
    font-size: 0.92em;
    color: var(--text-muted);
  }
  label.check {
    flex-direction: row;
    align-items: center;
    gap: 0.45rem;
    color: var(--text);
  }
  .grid {
    display: grid;
    grid-template-columns: repeat(auto-fill, minmax(13rem, 1fr));
    gap: 0.75rem;
  }
  .row {
    display: flex;
    flex-wrap: wrap;
    gap: 0.5rem;
    align-items: center;
  }
  .spacer {
    flex: 1;
  }
  .card {
    background: var(--surface);
    border: 1px solid var(--line);
    border-radius: var(--radius);
    padding: 1rem;
  }
  table {
    width: 100%;
    border-collapse: collapse;
    background: var(--surface);
    border: 1px solid var(--line);
    border-radius: var(--radius);
    overflow: hidden;
  }
  th,
  td {
    text-align: left;
    padding: 0.55rem 0.7rem;
    border-bottom: 1px solid var(--line-muted);
    vertical-align: top;
  }
  th {
    font-size: 0.82em;
    text-transform: uppercase;
    letter-spacing: 0.03em;
    color: var(--text-muted);
    background: var(--raised);
  }
  .table-wrap {
    overflow-x: auto;
  }
  /* On a phone the row actions stay in view while the rest of a wide row scrolls. */
  @media (max-width: 45rem) {
    /* A clipping table would hold the sticky cells in place. */
    .table-wrap table {
      overflow: visible;
    }
    th,
    td {
      padding: 0.5rem 0.5rem;
    }
    .table-wrap td:last-child,
    .table-wrap th:last-child {
      position: sticky;
      right: 0;
      background: var(--surface);
      box-shadow: -6px 0 6px -6px rgba(0, 0, 0, 0.25);
    }
    .table-wrap th:last-child {
      background: var(--raised);
    }
  }
  .muted {
    color: var(--text-muted);
  }
  .mono {
    font-family: var(--mono);
    font-size: 0.9em;
  }
  .badge {
    display: inline-block;
    border-radius: 999px;
    padding: 0 0.55rem;
    font-size: 0.8em;
    background: var(--neutral-muted);
    color: var(--neutral);
    white-space: nowrap;
  }
  .badge.synced,
  .badge.success {
    background: var(--success-muted);
    color: var(--success);
  }
  .badge.pending,
  .badge.warning {
    background: var(--warning-muted);
    color: var(--warning);
  }
  .badge.error {
    background: var(--error-muted);
    color: var(--error);
  }
  .badge.accent {
    background: var(--accent-muted);
    color: var(--accent);
  }
  .error-box,
  .message-box,
  .warning-box {
    border-radius: var(--radius-small);
    padding: 0.6rem 0.8rem;
    margin: 0 0 1rem;
  }
  .error-box {
    background: var(--error-muted);
    color: var(--error);
  }
  .message-box {
    background: var(--success-muted);
    color: var(--success);
  }
  .warning-box {
    background: var(--warning-muted);
    color: var(--warning);
  }
  .actions {
    display: flex;
    gap: 0.3rem;
    justify-content: flex-end;
    white-space: nowrap;
  }
  .empty {
    padding: 1.5rem;
    text-align: center;
    color: var(--text-muted);
  }
  /* Operator text of any length breaks where it must instead of widening the page. */
  .wrap-anywhere {
    overflow-wrap: anywhere;
    min-width: 0;
  }
  /* A row's state under its name, where narrow windows show it. */
  .state-beside {
    display: flex;
    flex-wrap: wrap;
    gap: 0.3rem;
    align-items: center;
    margin-top: 0.25rem;
  }
  /* For screen readers only, as the header of an action column. */
  .visually-hidden {
    position: absolute;
    width: 1px;
    height: 1px;
    padding: 0;
    margin: -1px;
    overflow: hidden;
    clip: rect(0 0 0 0);
    white-space: nowrap;
    border: 0;
  }
  /* Operator text keeps its own direction and cannot turn the text around it. */
  bdi,
  .isolate,
  option {
    unicode-bidi: isolate;
  }
  select {
    max-width: 100%;
  }
`;

// Form sections with a caption: the service form and the operations forms.
export const fieldsetStyles = css`
  fieldset {
    border: 1px solid var(--line);
    border-radius: var(--radius);
    padding: 0.75rem 0.9rem 0.9rem;
    margin: 0;
    display: flex;
    flex-direction: column;
    gap: 0.7rem;
  }
  legend {
    padding: 0 0.35rem;
    color: var(--text-muted);
    font-size: 0.9em;
  }
`;
