import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Poll } from '../../src/poll.js';

// Only what the class reads of the page: whether the tab is hidden, and its listeners.
globalThis.document = { hidden: false, addEventListener() {}, removeEventListener() {} };

test('a tick loads only while the tab is visible and no load runs', () => {
  let loads = 0;
  const poll = new Poll(() => {
    loads += 1;
  }, 10000);
  poll.tick();
  assert.equal(loads, 1);
  const ticket = poll.begin();
  poll.tick();
  assert.equal(loads, 1, 'a tick while a load runs');
  poll.fresh(ticket);
  document.hidden = true;
  poll.tick();
  assert.equal(loads, 1, 'a tick while hidden');
  document.hidden = false;
  poll.tick();
  assert.equal(loads, 2);
});

test('an answer older than the one shown is dropped', () => {
  const poll = new Poll(() => {}, 10000);
  const older = poll.begin();
  const newer = poll.begin();
  assert.equal(poll.running, true);
  assert.equal(poll.fresh(newer), true);
  assert.equal(poll.fresh(older), false);
  assert.equal(poll.running, false);
  assert.equal(poll.fresh(poll.begin()), true);
});

test('a load shown in parts keeps running until its end, and a newer answer drops its rest', () => {
  const poll = new Poll(() => {}, 10000);
  const first = poll.begin();
  assert.equal(poll.part(first), true);
  assert.equal(poll.running, true, 'the rest of the first load is still on its way');
  assert.equal(poll.fresh(first), true, 'the rest of the answer shown');
  const older = poll.begin();
  const newer = poll.begin();
  assert.equal(poll.part(older), true);
  assert.equal(poll.part(newer), true);
  assert.equal(poll.fresh(older), false, 'the rest of an answer no longer shown');
  assert.equal(poll.fresh(newer), true);
  assert.equal(poll.running, false);
});
