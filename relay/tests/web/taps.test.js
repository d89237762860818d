// @vitest-environment node
// The phone remote's rules for the taps that wait for the computer, as one
// status answer after another settles them (relay/web/taps.js).
import { describe, expect, it } from 'vitest';
import { companionStaleMs, settleTaps } from '../../web/taps.js';

const NOW = 1_800_000_000_000;
const tap = (seq, action = 'next') => ({ action, seq });
const answer = (fields = {}) => ({
  companionSeenAt: NOW - 500,
  delivered: 0,
  dropped: 0,
  queued: 0,
  phones: 1,
  expiresAt: NOW + 60_000,
  now: NOW,
  ...fields,
});

describe('settling waiting taps', () => {
  const [one, two, three] = [tap(1, 'next'), tap(2, 'previous'), tap(3, 'blank')];
  it.each([
    {
      rule: 'nothing waits and nothing happened',
      waiting: [],
      fields: { queued: 7, delivered: 7 },
      expected: { pending: [], lost: [], delivered: null, dropped: [], settled: false },
    },
    {
      rule: 'a waiting tap not taken yet stays waiting',
      waiting: [one],
      fields: { queued: 1 },
      expected: { pending: [one], lost: [], delivered: null, dropped: [], settled: false },
    },
    {
      rule: 'taps taken in order: the newest taken is shown, later ones wait',
      waiting: [one, two, three],
      fields: { queued: 3, delivered: 2 },
      expected: { pending: [three], lost: [], delivered: two, dropped: [], settled: true },
    },
    {
      rule: 'taps dropped as stale are shown dropped, none as delivered',
      waiting: [one, two],
      fields: { queued: 2, delivered: 2, dropped: 2 },
      expected: { pending: [], lost: [], delivered: null, dropped: [one, two], settled: true },
    },
    {
      rule: 'a tap taken after one dropped is shown delivered, and the dropped one is not reported',
      waiting: [one, two, three],
      fields: { queued: 3, delivered: 3, dropped: 1 },
      expected: { pending: [], lost: [], delivered: three, dropped: [], settled: true },
    },
    {
      rule: 'taps beyond what a restarted relay ever queued are lost, never delivered',
      waiting: [two, three],
      fields: { queued: 1, delivered: 1 },
      expected: { pending: [], lost: [two, three], delivered: null, dropped: [], settled: true },
    },
    {
      rule: 'a lost tap is lost even when its number is counted as delivered again',
      waiting: [one, two, three],
      fields: { queued: 2, delivered: 3 },
      expected: { pending: [], lost: [three], delivered: two, dropped: [], settled: true },
    },
    {
      rule: 'an answer without a queued count loses nothing',
      waiting: [one, two],
      fields: { queued: undefined, delivered: 1, dropped: null },
      expected: { pending: [two], lost: [], delivered: one, dropped: [], settled: true },
    },
    {
      rule: 'what was settled before the waiting taps settles none of them',
      waiting: [tap(5)],
      fields: { queued: 5, delivered: 4, dropped: 4 },
      expected: { pending: [tap(5)], lost: [], delivered: null, dropped: [], settled: false },
    },
  ])('$rule', ({ waiting, fields, expected }) => {
    const before = structuredClone(waiting);
    const outcome = settleTaps(waiting, answer(fields));
    expect(outcome).toEqual({ ended: false, state: 'connected', phones: 1, ...expected });
    expect(waiting).toEqual(before);
  });
});

describe('the session and the computer', () => {
  it.each([
    ['just seen', NOW - 1, 'connected'],
    ['seen as long ago as still counts', NOW - companionStaleMs, 'connected'],
    ['seen a moment too long ago', NOW - companionStaleMs - 1, 'waiting'],
    ['never seen', null, 'waiting'],
  ])('a computer %s is %s', (_when, companionSeenAt, state) => {
    expect(settleTaps([], answer({ companionSeenAt, phones: 3 }))).toMatchObject({ ended: false, state, phones: 3 });
  });

  it.each([
    ['at', NOW],
    ['after', NOW - 1],
  ])('ends the session %s its expiry, whatever waits', (_when, expiresAt) => {
    const outcome = settleTaps([tap(1), tap(2)], answer({ expiresAt, queued: 2, delivered: 1 }));
    expect(outcome).toEqual({ ended: true, pending: [], settled: true });
  });
});
