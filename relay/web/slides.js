// The slide on the phone: shown only after the presenter asks for it here and
// allows it on the computer. The phone commits to a fresh key, reads the
// computer's key from its slot, sends its own, and shows the fingerprint words
// that the computer's notification shows too. From then on every message in
// the slot is opened with the agreed key; one that does not open (altered,
// replayed, sealed under another key) is counted and never shown.
import { fetchFrame, shareCommit, shareOffer, shareSealed } from './api.js';

// The relay holds a fetch for 10 s before it answers that nothing came; an
// answer that takes longer than this means the network is gone.
const holdMs = 10_000;
const fetchTimeoutMs = 15_000;
const shareTimeoutMs = 8_000;
// Pauses after failed requests, the last one repeated.
const retryMs = [1_000, 2_000, 4_000, 5_000];
// The computer sends a slide only when it changes, so a quiet slot is no sign
// of an old slide; a link that could not carry a newer one is. The slide is
// marked as possibly old once the page has had no answer about its slot for
// this long (counting a held fetch as an answer until the relay's hold is
// over), or while the remote's own status requests find the relay or the
// computer out of reach (any state but "connected").
const staleMs = 5_000;

const notes = {
  asking: 'Asking the computer…',
  sharing: 'Waiting for the slide…',
  'no-slideshow': 'No slide show in front',
  denied: 'The computer did not allow showing the slides',
  stopped: 'The computer stopped showing the slides',
  failed: 'The slides could not be shown. Try again.',
};

function sameBytes(a, b) {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

export function startSlides({ session, token, phone }) {
  const toggle = document.getElementById('slides-toggle');
  const section = document.getElementById('slides');
  const note = document.getElementById('slides-note');
  const image = document.getElementById('slide');
  const oldMark = document.getElementById('slide-old');

  let current = null; // the sharing under way: { active, abort, channel }
  let after = 0; // the newest slot message read; kept across sharings of this page
  let refused = 0;
  let imageUrl = null;
  let ended = false;
  // For the mark of an old slide.
  let heardAt = 0;
  let pendingSince = null;

  function setNote(text) {
    note.hidden = text === '';
    if (note.textContent !== text) note.textContent = text;
  }

  function hideImage() {
    image.hidden = true;
    image.removeAttribute('src');
    if (imageUrl) URL.revokeObjectURL(imageUrl);
    imageUrl = null;
    oldMark.hidden = true;
  }

  function showImage(bytes) {
    const url = URL.createObjectURL(new Blob([bytes], { type: 'image/jpeg' }));
    image.src = url;
    if (imageUrl) URL.revokeObjectURL(imageUrl);
    imageUrl = url;
    image.hidden = false;
    setNote('');
    markOld();
  }

  function refuse() {
    refused += 1;
    section.dataset.refused = String(refused);
  }

  function markOld() {
    if (image.hidden) return;
    const now = performance.now();
    const answeredUntil = pendingSince === null ? heardAt : Math.max(heardAt, pendingSince + holdMs);
    const old = now - answeredUntil > staleMs || document.body.dataset.state !== 'connected';
    oldMark.hidden = !old;
    section.toggleAttribute('data-old', old);
  }
  setInterval(markOld, 1_000);
  // A message that opened but holds no picture a browser can show.
  image.addEventListener('error', () => {
    if (!image.hasAttribute('src')) return;
    hideImage();
    if (current) setNote(notes.sharing);
  });

  function setOpen(open) {
    section.hidden = !open;
    document.body.toggleAttribute('data-slides', open);
  }

  function setSharing(on) {
    toggle.textContent = on ? 'Stop showing the slides' : 'Show the slides';
    toggle.dataset.sharing = String(on);
  }

  function pause(run, ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      run.abort.signal.addEventListener('abort', () => {
        clearTimeout(timer);
        resolve();
      }, { once: true });
    });
  }

  // Sends one message for the computer, trying again after failures; false
  // when the sharing ended meanwhile or the relay refused it for good.
  async function send(run, message, tries = Infinity) {
    for (let failures = 0; run.active && failures < tries; failures += 1) {
      const result = await message();
      if (!run.active) return false;
      if (result.ok) return true;
      if (result.status === 401 || result.status === 404) {
        end();
        return false;
      }
      // 429: too many messages wait for the computer; others: the network.
      if (result.status !== 0 && result.status !== 429 && result.status < 500) return false;
      await pause(run, retryMs[Math.min(failures, retryMs.length - 1)]);
    }
    return false;
  }

  // Ends this page's part: what the computer still sends is not read.
  function finish(run, text) {
    run.active = false;
    run.abort.abort();
    pendingSince = null;
    if (current === run) current = null;
    hideImage();
    setNote(text);
    setSharing(false);
  }

  async function share(run) {
    // Loaded on the first ask: a remote that never shows the slides starts as fast as before.
    const { agree, commitment, makeKeyPair, readSlotMessage, toBase64url } = await import('./seal.js');
    if (!run.active) return;
    let keyPair = null;
    let companionPoint = null;

    // A new key pair and its commitment: at the start, and whenever the
    // computer's key changes, so that no key is ever taken in silently.
    async function commit() {
      run.channel = null;
      companionPoint = null;
      hideImage();
      setNote(notes.asking);
      keyPair = await makeKeyPair();
      const digest = toBase64url(await commitment(keyPair.point));
      return send(run, () => shareCommit(session, token, phone, digest, { timeoutMs: shareTimeoutMs }));
    }

    if (!(await commit())) {
      if (run.active) finish(run, notes.failed);
      return;
    }
    for (let failures = 0; run.active;) {
      pendingSince = performance.now();
      const result = await fetchFrame(session, token, phone, after, { timeoutMs: fetchTimeoutMs, signal: run.abort.signal });
      pendingSince = null;
      if (!run.active) return;
      if (result.status === 401 || result.status === 404) {
        end();
        return;
      }
      if (!result.ok) {
        markOld();
        await pause(run, retryMs[Math.min(failures, retryMs.length - 1)]);
        failures += 1;
        continue;
      }
      failures = 0;
      heardAt = performance.now();
      markOld();
      if (result.status !== 200) continue;
      // The relay's number, as it is: after a relay lost its slots and made
      // them again, numbers begin anew below the one this page had.
      after = result.n;
      const message = readSlotMessage(result.bytes);
      if (message === null) {
        refuse();
      } else if (message.kind === 'key') {
        if (companionPoint !== null) {
          if (!sameBytes(message.point, companionPoint) && !(await commit())) {
            if (run.active) finish(run, notes.failed);
            return;
          }
          continue;
        }
        let channel;
        try {
          channel = await agree(keyPair, message.point, session, phone);
        } catch {
          refuse();
          continue;
        }
        if (!run.active) return;
        companionPoint = message.point;
        if (!(await send(run, () => shareOffer(session, token, phone, toBase64url(keyPair.point), { timeoutMs: shareTimeoutMs })))) {
          if (run.active) finish(run, notes.failed);
          return;
        }
        run.channel = channel;
        setNote(`Check that your computer shows “${channel.fingerprint}”`);
      } else if (run.channel === null) {
        refuse();
      } else {
        let opened;
        try {
          opened = await run.channel.open(result.bytes);
        } catch {
          refuse();
          continue;
        }
        if (!run.active) return;
        if (opened.kind === 'frame') {
          showImage(opened.image);
        } else if (opened.state === 'denied' || opened.state === 'stopped') {
          finish(run, notes[opened.state]);
          return;
        } else if (opened.state === 'no-slideshow') {
          hideImage();
          setNote(notes['no-slideshow']);
        } else if (opened.state === 'sharing' && image.hidden) {
          setNote(notes.sharing);
        }
      }
    }
  }

  function begin() {
    const run = { active: true, abort: new AbortController(), channel: null };
    current = run;
    setSharing(true);
    setOpen(true);
    share(run).catch(() => {
      // WebCrypto missing or refusing (an old browser): nothing is shown.
      if (run.active) finish(run, notes.failed);
    });
  }

  // The presenter's stop: the computer is told (sealed, so that nobody else
  // can stop it) when a key was agreed; the page stops reading either way.
  async function stop() {
    const run = current;
    if (!run) return;
    const { channel } = run;
    finish(run, '');
    setOpen(false);
    if (!channel) return;
    const { toBase64url } = await import('./seal.js');
    const sealed = toBase64url(await channel.sealState('stop'));
    // A few tries: a computer that never hears it stops at the session's end.
    const telling = { active: true, abort: new AbortController() };
    await send(telling, () => shareSealed(session, token, phone, sealed, { timeoutMs: shareTimeoutMs }), 4);
  }

  function end() {
    ended = true;
    if (current) finish(current, '');
    setOpen(false);
    toggle.disabled = true;
  }

  toggle.addEventListener('click', () => {
    if (ended) return;
    if (current) stop();
    else begin();
  });

  return { end };
}
