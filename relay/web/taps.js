// What one status answer from the relay means for the taps that wait for the
// computer. A pure function of the taps and the answer, so that the rules can
// be read, and tested, apart from the page that shows their outcome.

// The computer counts as gone when it has not asked for commands this long.
export const companionStaleMs = 10_000;

// `pending`: taps accepted by the relay and not yet picked up, { action, seq },
// oldest first. `answer`: the status answer (companionSeenAt, delivered,
// dropped, queued, phones, expiresAt, now). Returns what the page must show:
//   ended      the session is over (then nothing else is given)
//   state      'connected' or 'waiting', by how recently the computer asked
//   phones     the phones open on the session, as the relay counted them
//   pending    the taps still waiting, oldest first
//   lost       taps the relay no longer knows (it restarted): never delivered
//   delivered  the newest tap the computer took, or null
//   dropped    taps the relay dropped as stale, when none was taken after them
//   settled    whether the answer settled any waiting tap
export function settleTaps(pending, answer) {
  const { companionSeenAt, delivered: settled, dropped: lastDropped, queued, phones, expiresAt, now } = answer;
  if (now >= expiresAt) return { ended: true, pending: [], settled: true };
  const alive = companionSeenAt !== null && now - companionSeenAt <= companionStaleMs;

  // A tap numbered beyond what the relay ever queued is one it has forgotten
  // (it restarted): it never reached the computer.
  const lost = Number.isInteger(queued) ? pending.filter((tap) => tap.seq > queued) : [];
  const done = pending.filter((tap) => tap.seq <= settled && !lost.includes(tap));
  // Taps are settled in order, the stale ones dropped: those up to the last
  // one dropped never reached the computer.
  const stale = Number.isInteger(lastDropped) ? done.filter((tap) => tap.seq <= lastDropped) : [];
  const picked = done.filter((tap) => !stale.includes(tap));
  return {
    ended: false,
    state: alive ? 'connected' : 'waiting',
    phones,
    pending: pending.filter((tap) => !lost.includes(tap) && !done.includes(tap)),
    lost,
    delivered: picked.length > 0 ? picked[picked.length - 1] : null,
    dropped: picked.length > 0 ? [] : stale,
    settled: done.length > 0 || lost.length > 0,
  };
}
