// Focus across shadow roots: the element that holds it, and the elements Tab reaches inside a
// subtree in the order the page shows them (slotted content where its slot stands).
const reachable = 'a[href], button, input, select, textarea, summary, [tabindex]';

export function focusedElement() {
  let active = document.activeElement;
  while (active && active.shadowRoot && active.shadowRoot.activeElement) active = active.shadowRoot.activeElement;
  return active;
}

const takesTab = (el) =>
  el.matches(reachable) &&
  !el.disabled &&
  el.tabIndex >= 0 &&
  !(el.tagName === 'INPUT' && el.type === 'hidden') &&
  el.getClientRects().length > 0;

export function tabStops(root) {
  const stops = [];
  const visit = (el) => {
    if (el.tagName === 'SLOT') {
      for (const assigned of el.assignedElements({ flatten: true })) visit(assigned);
      return;
    }
    if (takesTab(el)) stops.push(el);
    for (const child of (el.shadowRoot || el).children) visit(child);
  };
  for (const child of root.children) visit(child);
  return stops;
}

// Tab and Shift+Tab from the focused element, wrapping at both ends of `root`.
export function cycleFocus(root, backwards) {
  const stops = tabStops(root);
  if (stops.length === 0) return;
  const at = stops.indexOf(focusedElement());
  let next;
  if (at < 0) next = backwards ? stops.length - 1 : 0;
  else next = (at + (backwards ? -1 : 1) + stops.length) % stops.length;
  stops[next].focus();
}
