// The input helpers of the console's forms: each field shows one member of `this.values` and
// changes it through `this.set(field, value)`, which the class using them provides. Values
// are bound `live`: a field is written only when it differs, so typing stays the user's edit
// (the browser checks `minlength` only on edits by the user).
import { html } from 'lit';
import { live } from 'lit/directives/live.js';

export const FormFields = (Base) =>
  class extends Base {
    // A dialog's form is handed in once by its view; when the view renders again (a poll, a
    // refresh) it hands the same opening object once more, which must not undo the edits since.
    willUpdate(changed) {
      if (changed.has('form')) {
        const before = changed.get('form');
        if (this._opening === undefined) this._opening = this.form;
        else if (this.form === this._opening && before && before !== this._opening) this.form = before;
      }
      super.willUpdate?.(changed);
    }

    text(field, label, { type = 'text', placeholder = '', required = false, minlength, hint = '', disabled = false, autocomplete } = {}) {
      return html`<label>${label}<input
          name=${field}
          type=${type}
          .value=${live(this.values[field] ?? '')}
          placeholder=${placeholder}
          ?required=${required}
          ?disabled=${disabled}
          minlength=${minlength ?? ''}
          autocomplete=${autocomplete ?? (type === 'password' ? 'new-password' : 'off')}
          @input=${(e) => this.set(field, e.target.value)}
        />${hint ? html`<span class="muted hint">${hint}</span>` : ''}</label>`;
    }

    area(field, label, { rows = 4, placeholder = '', hint = '' } = {}) {
      return html`<label>${label}<textarea
          name=${field}
          rows=${rows}
          placeholder=${placeholder}
          .value=${live(this.values[field] ?? '')}
          @input=${(e) => this.set(field, e.target.value)}
        ></textarea>${hint ? html`<span class="muted hint">${hint}</span>` : ''}</label>`;
    }

    number(field, label, { min = 0, max = '' } = {}) {
      return html`<label>${label}<input
          name=${field}
          type="number"
          min=${min}
          max=${max}
          .value=${live(String(this.values[field] ?? ''))}
          @input=${(e) => this.set(field, e.target.value === '' ? '' : Number(e.target.value))}
        /></label>`;
    }

    check(field, label, { disabled = false } = {}) {
      return html`<label class="check"><input
          name=${field}
          type="checkbox"
          ?disabled=${disabled}
          .checked=${!!this.values[field]}
          @change=${(e) => this.set(field, e.target.checked)}
        />${label}</label>`;
    }

    // Choices are [value, text]; an empty value stands for none (null).
    select(field, label, choices, { numeric = false, required = false, disabled = false } = {}) {
      const value = this.values[field];
      const current = value === null || value === undefined ? '' : String(value);
      return html`<label>${label}<select
          name=${field}
          ?required=${required}
          ?disabled=${disabled}
          @change=${(e) => this.set(field, e.target.value === '' ? null : numeric ? Number(e.target.value) : e.target.value)}
        >
          ${choices.map(([v, text]) => html`<option value=${String(v)} ?selected=${String(v) === current}>${text}</option>`)}
        </select></label>`;
    }
  };
