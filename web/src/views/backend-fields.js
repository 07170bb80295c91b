// The HTTP reuse modes as choices of a select, shared by the service, pool and profile forms;
// the empty mode leaves HAProxy's default.
import { t } from '../i18n.js';

export const reuseChoices = () =>
  ['', 'never', 'safe', 'aggressive', 'always'].map((mode) => [mode, mode ? t(`backend.reuse.${mode}`) : t('backend.reuse_default')]);
