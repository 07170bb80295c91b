// A dialog over a dimmed page. It takes the focus when it opens, keeps Tab and Shift+Tab
// inside and gives the focus back when it closes. It closes on its close button, a click
// outside and Escape, but asks first once its input has changed (`dirty`, or any input or
// change event inside); a `locked` dialog closes only by its own buttons.
import { css, html } from 'lit';
import { VyrElement } from '../base.js';
import { closed, isTopmost, opened } from '../dialogs.js';
import { cycleFocus, focusedElement, tabStops } from '../focus.js';
import { t } from '../i18n.js';
import './icon.js';

class VyrModal extends VyrElement {
  static properties = {
    heading: { type: String },
    dirty: { type: Boolean },
    locked: { type: Boolean },
  };

  static styles = css`
    .backdrop {
      position: fixed;
      inset: 0;
      background: rgba(10, 15, 25, 0.45);
      display: flex;
      align-items: flex-start;
      justify-content: center;
      padding: 4vh 1rem;
      overflow-y: auto;
      z-index: 20;
    }
    .frame {
      background: var(--surface);
      color: var(--text);
      border-radius: var(--radius);
      box-shadow: var(--shadow);
      width: min(var(--modal-width, 60rem), 100%);
      padding: 1.1rem 1.25rem 1.25rem;
      outline: none;
    }
    header {
      display: flex;
      align-items: center;
      gap: 0.5rem;
      margin-bottom: 0.8rem;
    }
    h2 {
      margin: 0;
      font-size: 1.15rem;
      flex: 1;
    }
    button {
      border: none;
      background: none;
      color: var(--text-muted);
      cursor: pointer;
      padding: 0.25rem;
      font-size: 1.3rem;
      line-height: 1;
    }
    @media (max-width: 45rem) {
      .backdrop {
        padding: 0.5rem;
      }
      .frame {
        padding: 0.9rem 0.8rem 1rem;
      }
    }
  `;

  constructor() {
    super();
    this.heading = '';
    this.dirty = false;
    this.locked = false;
    this._changed = false;
    this._onKey = (event) => {
      if (!isTopmost(this)) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        this.requestClose();
      } else if (event.key === 'Tab') {
        event.preventDefault();
        cycleFocus(this.frame, event.shiftKey);
      }
    };
    // A field marked `data-navigates` only chooses what the dialog shows (which page of a
    // profile), which is no input of its own.
    this._onInput = (event) => {
      if (!event.composedPath()[0]?.hasAttribute?.('data-navigates')) this._changed = true;
    };
  }

  // Whether closing now would lose input (read by the session's 401 handling).
  get unsaved() {
    return this.dirty || this._changed;
  }

  get frame() {
    return this.renderRoot.querySelector('.frame');
  }

  connectedCallback() {
    super.connectedCallback();
    this._opener = focusedElement();
    opened(this);
    window.addEventListener('keydown', this._onKey);
    this.addEventListener('input', this._onInput);
    this.addEventListener('change', this._onInput);
  }

  disconnectedCallback() {
    window.removeEventListener('keydown', this._onKey);
    this.removeEventListener('input', this._onInput);
    this.removeEventListener('change', this._onInput);
    closed(this);
    super.disconnectedCallback();
    // The focus goes back where it was before the dialog opened, when that is still there.
    const opener = this._opener;
    this._opener = null;
    if (opener && opener.isConnected) setTimeout(() => opener.isConnected && opener.focus());
  }

  async firstUpdated() {
    // Slotted forms render after the frame: wait a frame for their fields.
    await new Promise((resolve) => requestAnimationFrame(resolve));
    if (!this.isConnected || this.frame.contains(focusedElement())) return;
    const stops = tabStops(this.frame).filter((el) => !el.matches('header button'));
    const preferred = stops.find((el) => el.hasAttribute('autofocus')) || stops.find((el) => el.matches('input, select, textarea'));
    (preferred || stops[0] || this.frame).focus();
  }

  // Escape, a click outside or the close button: asks first when input would be lost.
  requestClose() {
    if (this.locked) return;
    if (this.unsaved && !window.confirm(t('common.discard_changes'))) return;
    this.close();
  }

  close() {
    this.dispatchEvent(new CustomEvent('close', { bubbles: true, composed: true }));
  }

  render() {
    return html`<div class="backdrop" @click=${(e) => e.target === e.currentTarget && this.requestClose()}>
      <div class="frame" role="dialog" aria-modal="true" aria-label=${this.heading} tabindex="-1">
        <header>
          <h2>${this.heading}</h2>
          ${this.locked
            ? ''
            : html`<button type="button" aria-label=${t('common.close')} title=${t('common.close')} @click=${() => this.requestClose()}>×</button>`}
        </header>
        <slot></slot>
      </div>
    </div>`;
  }
}
customElements.define('vyr-modal', VyrModal);
