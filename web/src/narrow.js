// Whether the window is as narrow as a phone (the width at which the console's side column
// becomes a top bar): views then show a row's state beside its name, where it stays in view.
export const narrowQuery = '(max-width: 45rem)';

export class NarrowController {
  constructor(host) {
    this.host = host;
    this.narrow = false;
    this._changed = () => {
      const narrow = window.matchMedia(narrowQuery).matches;
      if (narrow !== this.narrow) {
        this.narrow = narrow;
        this.host.requestUpdate();
      }
    };
    host.addController(this);
  }

  hostConnected() {
    this._query = window.matchMedia(narrowQuery);
    this._query.addEventListener('change', this._changed);
    this._changed();
  }

  hostDisconnected() {
    this._query?.removeEventListener('change', this._changed);
  }
}
