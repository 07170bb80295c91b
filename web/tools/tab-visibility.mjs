// What a console view still fetches from a hidden tab: the weight tools share this measure.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Headless pages never hide on their own; the view only sees the document's state and event.
export async function setTabHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { value: h ? 'hidden' : 'visible', configurable: true });
    Object.defineProperty(document, 'hidden', { value: h, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

// Bytes the page fetched over 25 s of a hidden tab, after 3 s for a load under way to end; the
// tab is left hidden.
export async function bytesWhileHidden(page, log) {
  await setTabHidden(page, true);
  await sleep(3000);
  const start = log.length;
  await sleep(25000);
  return log.slice(start).reduce((s, r) => s + r.bytes, 0);
}
