// Sign-in state: the bearer token of this tab and the current user with its role tests.
const tokenKey = 'vyr.token';

export function token() {
  try {
    return sessionStorage.getItem(tokenKey) || '';
  } catch {
    return '';
  }
}

export function storeToken(value) {
  try {
    sessionStorage.setItem(tokenKey, value);
  } catch {
    /* a refused storage leaves the tab signed out at its next load */
  }
}

export function clearToken() {
  try {
    sessionStorage.removeItem(tokenKey);
  } catch {
    /* nothing stored */
  }
}

let user = null;

export function currentUser() {
  return user;
}

export function setCurrentUser(next) {
  user = next || null;
  window.dispatchEvent(new CustomEvent('vyr-user-changed', { detail: user }));
}

const roles = (u) => (Array.isArray(u?.roles) ? u.roles : []);

export function isAdmin(u = user) {
  return roles(u).includes('admin');
}

export function isViewer(u = user) {
  const r = roles(u);
  return r.includes('viewer') && !r.includes('admin') && !r.includes('manager');
}

// Whether the user's roles grant a permission code (the console offers only what the API allows).
export function holds(permission, u = user) {
  return Array.isArray(u?.permissions) && u.permissions.includes(permission);
}

export function mayChange(u = user) {
  return !!u && !isViewer(u);
}

// Signing in again in place after the session ended: one request for all callers that met
// the 401, answered by the sign-in dialog with true (signed in) or false (signed out).
let again = null;
let answerAgain = null;

export function signInAgain() {
  if (!again) {
    again = new Promise((resolve) => {
      answerAgain = resolve;
    });
    window.dispatchEvent(new CustomEvent('vyr-sign-in-again'));
  }
  return again;
}

export function signedInAgain(ok) {
  const answer = answerAgain;
  again = null;
  answerAgain = null;
  answer?.(ok);
}
