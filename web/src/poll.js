// The refresh rhythm of a polling view: a tick every `ms` that runs only while the tab is
// visible and no load of the view is still running, one at once when the tab shows again,
// and a ticket per load so that an answer older than the one shown is dropped.
export class Poll {
  constructor(load, ms) {
    this._load = load;
    this._ms = ms;
    this._asked = 0;
    this._shown = 0;
    this._running = 0;
    this._onVisibility = () => {
      if (!document.hidden) this.tick();
    };
  }

  start() {
    this.stop();
    this._timer = setInterval(() => this.tick(), this._ms);
    document.addEventListener('visibilitychange', this._onVisibility);
  }

  stop() {
    clearInterval(this._timer);
    this._timer = undefined;
    document.removeEventListener('visibilitychange', this._onVisibility);
  }

  get running() {
    return this._running > 0;
  }

  tick() {
    if (document.hidden || this.running) return;
    this._load();
  }

  // A load starts: its ticket, to be handed to `fresh` when its answer is there.
  begin() {
    this._running += 1;
    this._asked += 1;
    return this._asked;
  }

  // A first part of the answer of `ticket` is there: whether it is newer than the one shown
  // (it is then the one shown); the load runs on until `fresh` tells its end.
  part(ticket) {
    if (ticket < this._shown) return false;
    this._shown = ticket;
    return true;
  }

  // The load of `ticket` ended: whether its answer is newer than the one shown, or the one
  // whose first part is shown.
  fresh(ticket) {
    this._running -= 1;
    return this.part(ticket);
  }
}
