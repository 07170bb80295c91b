// The open dialogs, the newest last: only the newest takes the keyboard, and a 401 asks for
// the password in place while any of them holds unsaved input.
const open = [];

export function opened(dialog) {
  open.push(dialog);
}

export function closed(dialog) {
  const at = open.indexOf(dialog);
  if (at >= 0) open.splice(at, 1);
}

export const isTopmost = (dialog) => open[open.length - 1] === dialog;

export const unsavedInputOpen = () => open.some((dialog) => dialog.unsaved);
