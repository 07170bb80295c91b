// A row of tabs; choosing one sets `active` and tells the page with "tab-change".
import { css, html } from 'lit';
import { VyrElement } from '../base.js';

class VyrTabs extends VyrElement {
  static properties = { tabs: { type: Array }, active: { type: String } };

  static styles = css`
    :host {
      display: block;
    }
    nav {
      display: flex;
      gap: 0.2rem;
      border-bottom: 1px solid var(--line);
      overflow-x: auto;
      scrollbar-width: thin;
    }
    button {
      font: inherit;
      background: none;
      border: none;
      border-bottom: 2px solid transparent;
      color: var(--text-muted);
      padding: 0.5rem 0.85rem;
      cursor: pointer;
      white-space: nowrap;
    }
    button[aria-selected='true'] {
      color: var(--accent);
      border-bottom-color: var(--accent);
    }
    button:focus-visible {
      outline: 2px solid var(--accent);
      outline-offset: -2px;
    }
  `;

  constructor() {
    super();
    this.tabs = [];
    this.active = '';
  }

  choose(name) {
    if (name === this.active) return;
    this.active = name;
    this.dispatchEvent(new CustomEvent('tab-change', { detail: { name }, bubbles: true, composed: true }));
  }

  // Arrow keys, Home and End move among the tabs (one tab stop for the whole row).
  key(event) {
    const names = this.tabs.map((tab) => tab.name);
    const at = names.indexOf(this.active);
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: names.length - 1 }[event.key];
    if (to === undefined || names.length === 0) return;
    event.preventDefault();
    this.choose(names[(to + names.length) % names.length]);
    this.updateComplete.then(() => this.renderRoot.querySelector('button[aria-selected="true"]')?.focus());
  }

  updated() {
    this.renderRoot.querySelector('button[aria-selected="true"]')?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
  }

  render() {
    return html`<nav role="tablist" @keydown=${(e) => this.key(e)}>
      ${this.tabs.map(
        (tab) =>
          html`<button
            type="button"
            role="tab"
            aria-selected=${tab.name === this.active ? 'true' : 'false'}
            tabindex=${tab.name === this.active ? '0' : '-1'}
            @click=${() => this.choose(tab.name)}
          >
            ${tab.heading}
          </button>`,
      )}
    </nav>`;
  }
}
customElements.define('vyr-tabs', VyrTabs);
