// One sign-in attempt from a form element that keeps `_busy`, `_error` and `_needsCode` and
// finds its inputs by `field(name)`: the login page and the sign-in dialog after an ended
// session refuse alike.
import { api } from './api.js';
import { t } from './i18n.js';

// The signed-in user, or null with the refusal shown in the form.
export async function signInFrom(form, username, password) {
  const code = form._needsCode ? form.field('code').value.trim() : '';
  form._busy = true;
  form._error = '';
  try {
    return await api.auth.login(username, password, code);
  } catch (err) {
    if (err.status === 401 && err.body && err.body.totp_required) {
      // The answer's English text stays unused: the prompt speaks the console's language.
      form._needsCode = true;
      form._error = err.body.message ? err.message : t('errors.auth.totp_required');
      await form.updateComplete;
      form.field('code')?.focus();
    } else if (err.status === 401) {
      form._error = t('login.wrong_username_or_password');
    } else {
      form._error = err.message;
    }
    return null;
  } finally {
    form._busy = false;
  }
}
