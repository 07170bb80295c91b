// The application shell: the sign-in check, the login page, the navigation and the views.
import { css, html } from 'lit';
import { api } from './api.js';
import { VyrElement } from './base.js';
import { language, setLanguage, t } from './i18n.js';
import { isAdmin, setCurrentUser, signInAgain, token } from './session.js';
import { entryOf, isSettingsRoute, mainEntries, routeOf, settingsTabs, setupEntries, viewOf } from './routes.js';
import './elements/icon.js';
import './elements/language.js';
import './elements/tabs.js';
import './elements/version.js';
import './login.js';
import './sign-in-again.js';

class VyrApp extends VyrElement {
  static properties = {
    _ready: { state: true },
    _user: { state: true },
    _route: { state: true },
    _expired: { state: true },
    _again: { state: true },
  };

  static styles = css`
    :host {
      display: block;
      min-height: 100vh;
    }
    .shell {
      display: grid;
      grid-template-columns: 15rem 1fr;
      min-height: 100vh;
    }
    aside {
      box-sizing: border-box;
      background: var(--surface);
      border-right: 1px solid var(--line);
      display: flex;
      flex-direction: column;
      padding: 1rem 0.75rem;
      gap: 1rem;
      position: sticky;
      top: 0;
      height: 100vh;
      overflow-y: auto;
    }
    .mark {
      display: flex;
      align-items: center;
      gap: 0.55rem;
      font-weight: 700;
      font-size: 1.1rem;
      padding: 0 0.4rem;
    }
    .mark img {
      width: 30px;
      height: 30px;
    }
    nav {
      display: flex;
      flex-direction: column;
      gap: 0.1rem;
    }
    .section {
      font-size: 0.75rem;
      text-transform: uppercase;
      letter-spacing: 0.06em;
      color: var(--text-muted);
      padding: 0.8rem 0.6rem 0.2rem;
    }
    nav a {
      display: flex;
      align-items: center;
      gap: 0.6rem;
      padding: 0.4rem 0.6rem;
      border-radius: var(--radius-small);
      color: var(--text);
      text-decoration: none;
      white-space: nowrap;
    }
    nav a:hover {
      background: var(--raised);
    }
    nav a[aria-current='page'] {
      background: var(--accent-muted);
      color: var(--accent);
    }
    footer {
      margin-top: auto;
      display: flex;
      flex-direction: column;
      gap: 0.55rem;
      padding: 0 0.4rem;
      font-size: 0.9rem;
    }
    footer a {
      display: flex;
      align-items: center;
      gap: 0.45rem;
      color: var(--text);
      text-decoration: none;
    }
    .footer-row {
      display: flex;
      align-items: center;
      gap: 0.5rem;
    }
    .logout {
      font: inherit;
      border: none;
      background: none;
      color: var(--text-muted);
      cursor: pointer;
      display: inline-flex;
      align-items: center;
      gap: 0.35rem;
      padding: 0.2rem 0;
    }
    main {
      padding: 1.5rem 2rem 3rem;
      min-width: 0;
    }
    .settings-tabs {
      margin-bottom: 1.2rem;
    }
    .note {
      color: var(--text-muted);
      padding: 2rem 0;
    }
    @media (max-width: 45rem) {
      .shell {
        display: block;
      }
      aside {
        position: sticky;
        z-index: 10;
        height: auto;
        flex-direction: row;
        flex-wrap: wrap;
        align-items: center;
        padding: 0.45rem 0.6rem 0.3rem;
        gap: 0.3rem 0.5rem;
        border-right: none;
        border-bottom: 1px solid var(--line);
        overflow: visible;
      }
      .mark {
        flex: 1;
      }
      /* The entries get a row of their own; faded edges tell that it scrolls. */
      nav {
        order: 3;
        box-sizing: border-box;
        flex: 1 0 100%;
        flex-direction: row;
        overflow-x: auto;
        scrollbar-width: none;
        -webkit-mask-image: linear-gradient(to right, transparent 0, #000 0.75rem, #000 calc(100% - 2rem), transparent 100%);
        mask-image: linear-gradient(to right, transparent 0, #000 0.75rem, #000 calc(100% - 2rem), transparent 100%);
        padding: 0 1.5rem 0 0.5rem;
      }
      nav a {
        padding: 0.35rem 0.5rem;
      }
      .section,
      vyr-version,
      .account-name {
        display: none;
      }
      footer {
        margin: 0;
        flex-direction: row;
        align-items: center;
      }
      .logout span {
        display: none;
      }
      main {
        padding: 1rem;
      }
    }
  `;

  constructor() {
    super();
    this._ready = false;
    this._user = null;
    this._route = routeOf(location.hash);
    this._onHash = () => {
      this._route = routeOf(location.hash);
    };
    this._expired = false;
    this._again = false;
    // A 401 ends the session: the login page says so.
    this._onLoggedOut = (event) => {
      this.signOut();
      this._expired = !!event.detail?.expired;
    };
    this._onSignInAgain = () => {
      this._again = true;
      signInAgain().then(() => (this._again = false));
    };
    this._onUser = (event) => {
      this._user = event.detail;
    };
  }

  connectedCallback() {
    super.connectedCallback();
    window.addEventListener('hashchange', this._onHash);
    window.addEventListener('vyr-logged-out', this._onLoggedOut);
    window.addEventListener('vyr-user-changed', this._onUser);
    window.addEventListener('vyr-sign-in-again', this._onSignInAgain);
    this.start();
  }

  disconnectedCallback() {
    window.removeEventListener('hashchange', this._onHash);
    window.removeEventListener('vyr-logged-out', this._onLoggedOut);
    window.removeEventListener('vyr-user-changed', this._onUser);
    window.removeEventListener('vyr-sign-in-again', this._onSignInAgain);
    super.disconnectedCallback();
  }

  async start() {
    if (token()) {
      try {
        this.becomeCurrent(await api.auth.me());
      } catch {
        this.becomeCurrent(null);
      }
    }
    this._ready = true;
  }

  becomeCurrent(user) {
    if (user && user.language) setLanguage(user.language);
    setCurrentUser(user);
  }

  async loggedIn(user) {
    this._expired = false;
    this.becomeCurrent(user);
    if (!user.language) await this.saveLanguage(language());
  }

  async saveLanguage(code) {
    try {
      setCurrentUser(await api.account.setLanguage(code));
    } catch {
      /* the console keeps the chosen language even when the account cannot store it */
    }
  }

  async reloadUser() {
    try {
      this.becomeCurrent(await api.auth.me());
    } catch {
      /* a 401 has signed the user out already */
    }
  }

  signOut() {
    this._expired = false;
    api.auth.logout();
    this._viewElement = null;
    setCurrentUser(null);
  }

  entry(entry) {
    const active = entryOf(this._route) === entry.id;
    return html`<a href="#${entry.id}" aria-current=${active ? 'page' : 'false'}>
      <vyr-icon name=${entry.icon}></vyr-icon><span>${t(`nav.${entry.id}`)}</span>
    </a>`;
  }

  view() {
    const route = this._route;
    const view = viewOf(route);
    if (view.adminOnly && !isAdmin(this._user)) return this.note('nav.admins_only');
    if (!customElements.get(view.tag)) return this.note('common.view_not_available');
    // The element lives as long as its route, so re-rendering the shell keeps its state; it is
    // placed into its slot after rendering (see updated).
    if (this._viewRoute !== route || !this._viewElement) {
      const element = document.createElement(view.tag);
      Object.assign(element, view.props || {});
      if (view.tag === 'vyr-account') element.addEventListener('account-changed', () => this.reloadUser());
      this._viewRoute = route;
      this._viewElement = element;
    }
    return html`<div class="view"></div>`;
  }

  updated(changed) {
    // On a phone the entries scroll in one row: the current one is brought to its middle
    // (the row alone scrolls, never the page).
    const nav = this.renderRoot.querySelector('nav');
    const current = nav?.querySelector('a[aria-current="page"]');
    if ((changed.has('_route') || changed.has('_user')) && current && nav.scrollWidth > nav.clientWidth) {
      const offset = current.getBoundingClientRect().left - nav.getBoundingClientRect().left;
      nav.scrollLeft += offset - (nav.clientWidth - current.offsetWidth) / 2;
    }
    const slot = this.renderRoot.querySelector('.view');
    if (slot && this._viewElement && slot.firstChild !== this._viewElement) slot.replaceChildren(this._viewElement);
  }

  note(key) {
    this._viewRoute = undefined;
    this._viewElement = null;
    return html`<p class="note">${t(key)}</p>`;
  }

  settingsTabs() {
    const tabs = settingsTabs
      .filter((tab) => !tab.adminOnly || isAdmin(this._user))
      .map((tab) => ({ name: tab.id, heading: t(`nav.${tab.id}`) }));
    const active = this._route === 'access-lists' ? 'ip-groups' : this._route;
    return html`<vyr-tabs
      class="settings-tabs"
      .tabs=${tabs}
      .active=${active}
      @tab-change=${(e) => {
        location.hash = e.detail.name;
      }}
    ></vyr-tabs>`;
  }

  render() {
    if (!this._ready) return html``;
    if (!this._user) return html`<vyr-login .expired=${this._expired} @logged-in=${(e) => this.loggedIn(e.detail)}></vyr-login>`;
    const user = this._user;
    const setup = setupEntries.filter((entry) => !entry.adminOnly || isAdmin(user));
    return html`<div class="shell">
      <aside>
        <div class="mark"><img src="/vyr-icon.svg" alt="VYR" /><span>VYR</span></div>
        <nav aria-label=${t('nav.navigation')}>
          ${mainEntries.map((entry) => this.entry(entry))}
          <div class="section">${t('nav.setup')}</div>
          ${setup.map((entry) => this.entry(entry))}
        </nav>
        <footer>
          <a href="#account" title=${t('nav.account')}>
            <vyr-icon name="person"></vyr-icon><bdi class="account-name">${user.display_name || user.username}</bdi>
          </a>
          <div class="footer-row">
            <vyr-language @language-change=${(e) => this.saveLanguage(e.detail)}></vyr-language>
            <span class="spacer"></span>
            <button class="logout" type="button" title=${t('nav.logout')} @click=${() => this.signOut()}>
              <vyr-icon name="logout"></vyr-icon><span>${t('nav.logout')}</span>
            </button>
          </div>
          <vyr-version></vyr-version>
        </footer>
      </aside>
      <main>${isSettingsRoute(this._route) ? this.settingsTabs() : ''} ${this.view()}</main>
    </div>
    ${this._again ? html`<vyr-sign-in-again></vyr-sign-in-again>` : ''}`;
  }
}
customElements.define('vyr-app', VyrApp);
