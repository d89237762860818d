import { fetchStatus, sendCommand } from './api.js';
import { buzz } from './buzz.js';
import { startSlides } from './slides.js';
import { settleTaps } from './taps.js';
import { startTalkTimer } from './timer.js';

// Labels for people; the relay speaks the action words.
const labels = {
  next: 'Next',
  previous: 'Previous',
  start: 'Start',
  end: 'End',
  blank: 'Black screen',
};
// Asked this often while no tap waits to be picked up.
const statusEveryMs = 2_000;
// A tap's request is answered once the computer has taken it (2 s at most);
// a tap still waiting after that is followed by a status request that the
// relay holds until the computer takes it (10 s at most). An answer that
// takes longer than these means the network is gone without telling us.
const commandTimeoutMs = 8_000;
const heldStatusTimeoutMs = 15_000;
const plainTimeoutMs = 8_000;
// A relay that does not hold status requests answers at once: then ask this often.
const unheldEveryMs = 400;
// Pauses after failed requests, the last one repeated.
const retryMs = [1_000, 2_000, 4_000, 5_000];

const stateTexts = {
  connecting: 'Connecting…',
  connected: 'Connected to the computer',
  waiting: 'Waiting for the computer…',
  offline: 'No connection to the relay. Trying again…',
  ended: 'Session ended',
};

const statusText = document.getElementById('status-text');
const phonesText = document.getElementById('phones');
const feedback = document.getElementById('feedback');
const endedNote = document.getElementById('ended');
const actionButtons = [...document.querySelectorAll('button[data-action]')];
const handButton = document.getElementById('hand');

const session = decodeURIComponent(window.location.pathname.replace(/^\/r\//, ''));
const token = window.location.hash.slice(1);
// This page's own name on the relay, which counts the phones open on a session.
const phone = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('');

let ended = false;
let pending = []; // taps accepted by the relay, not yet picked up: { action, seq }, oldest first
let shownSeq = 0; // the newest tap shown as delivered
let failures = 0;
let wakeUp = null;
let wakeLock = null;
let slides = null;

// Screen readers hear each change once: the live regions are written only when their text changes.
function setState(state) {
  document.body.dataset.state = state;
  if (statusText.textContent !== stateTexts[state]) statusText.textContent = stateTexts[state];
}

function setFeedback(text, kind) {
  feedback.dataset.kind = kind;
  if (feedback.textContent !== text) feedback.textContent = text;
}

// Waits `ms`, or less when something happens that is worth asking the relay about.
function pause(ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      if (wakeUp === done) wakeUp = null;
      resolve();
    }
    wakeUp = done;
  });
}

function kick() {
  if (wakeUp) wakeUp();
}

function end() {
  ended = true;
  pending = [];
  setState('ended');
  setFeedback('', '');
  for (const button of actionButtons) button.disabled = true;
  endedNote.hidden = false;
  kick();
  if (wakeLock) wakeLock.release().catch(() => {});
  wakeLock = null;
  if (slides) slides.end();
}

// The computer takes taps in order: one taken means every earlier one was too.
function delivered(tap) {
  pending = pending.filter((t) => t.seq > tap.seq);
  if (tap.seq <= shownSeq) return;
  shownSeq = tap.seq;
  setFeedback(`${labels[tap.action]} delivered`, 'delivered');
  buzz([30, 60, 30]);
}

function forget(taps) {
  const last = taps[taps.length - 1];
  setFeedback(`${labels[last.action]} was not delivered. Tap again.`, 'error');
}

// Taps the relay dropped because the computer did not take them in time: a
// slide turned that late would surprise the presenter.
function dropped(taps) {
  const last = taps[taps.length - 1];
  setFeedback(`${labels[last.action]} was not delivered: the computer did not take it in time. Tap again.`, 'error');
  buzz([80, 60, 80]);
}

// Short on screen, beside the connection status; whole for a screen reader.
function showPhones(count) {
  if (!Number.isInteger(count) || count < 1 || phonesText.dataset.count === String(count)) return;
  phonesText.dataset.count = String(count);
  phonesText.toggleAttribute('data-many', count > 1);
  const shown = document.createElement('span');
  shown.textContent = count === 1 ? '1 phone' : `${count} phones`;
  const spoken = document.createElement('span');
  spoken.className = 'visually-hidden';
  spoken.textContent = count === 1 ? ' connected: only this one' : ' connected to this session';
  phonesText.replaceChildren(shown, spoken);
}

// Takes in one status answer; returns whether a waiting tap was settled by it.
function apply(answer) {
  const outcome = settleTaps(pending, answer);
  if (outcome.ended) {
    end();
    return true;
  }
  setState(outcome.state);
  showPhones(outcome.phones);
  pending = outcome.pending;
  if (outcome.lost.length > 0) forget(outcome.lost);
  if (outcome.delivered) delivered(outcome.delivered);
  else if (outcome.dropped.length > 0) dropped(outcome.dropped);
  return outcome.settled;
}

function offline() {
  setState('offline');
  if (pending.length > 0) {
    const last = pending[pending.length - 1];
    setFeedback(`${labels[last.action]}: not confirmed yet, no connection`, 'sending');
  }
}

// One request at a time, for as long as the page lives: held by the relay
// while a tap waits to be picked up, every few seconds otherwise.
async function watch() {
  while (!ended) {
    const wait = pending.length > 0 ? pending[0].seq : undefined;
    const asked = performance.now();
    const result = await fetchStatus(session, token, {
      wait,
      phone,
      timeoutMs: wait === undefined ? plainTimeoutMs : heldStatusTimeoutMs,
    });
    if (ended) return;
    if (result.status === 401 || result.status === 404) {
      end();
      return;
    }
    if (!result.ok || !result.data) {
      failures += 1;
      offline();
      await pause(retryMs[Math.min(failures, retryMs.length) - 1]);
      continue;
    }
    failures = 0;
    const settled = apply(result.data);
    if (pending.length === 0) {
      await pause(statusEveryMs);
    } else if (!settled && performance.now() - asked < unheldEveryMs) {
      await pause(unheldEveryMs);
    }
  }
}

async function press(action) {
  if (ended) return;
  buzz(15);
  setFeedback(`${labels[action]}: sending…`, 'sending');
  const result = await sendCommand(session, token, action, { wait: true, timeoutMs: commandTimeoutMs });
  if (ended) return;
  if (result.ok && result.data && Number.isInteger(result.data.seq)) {
    const { seq } = result.data;
    // Numbers start again after the relay forgot its queues: what waited before is lost.
    pending = pending.filter((tap) => tap.seq < seq);
    if (shownSeq >= seq) shownSeq = 0;
    const tap = { action, seq };
    if (result.data.delivered === true) {
      delivered(tap);
      return;
    }
    if (result.data.dropped === true) {
      dropped([tap]);
      return;
    }
    pending.push(tap);
    setFeedback(`${labels[action]}: waiting for the computer…`, 'sending');
    kick();
  } else if (result.status === 401) {
    end();
  } else if (result.status === 429) {
    setFeedback('Too many taps are waiting. Is the computer still connected?', 'error');
  } else if (result.status === 0) {
    offline();
    // Sent or not, nobody can tell: it is not shown as delivered.
    setFeedback(`${labels[action]} not confirmed: no connection to the relay. Tap again when it is back.`, 'error');
    kick();
  } else {
    setFeedback(`${labels[action]} was not accepted.`, 'error');
  }
}

async function keepAwake() {
  if (ended || wakeLock || !('wakeLock' in navigator) || document.visibilityState !== 'visible') return;
  try {
    wakeLock = await navigator.wakeLock.request('screen');
    wakeLock.addEventListener('release', () => {
      wakeLock = null;
    });
  } catch {
    // Refused (battery saver, no permission): the remote still works.
    wakeLock = null;
  }
}

// Which side the slide buttons take when the phone lies sideways; kept on this phone.
const handKey = 'vavezev-hand';
function setHand(left) {
  document.body.dataset.hand = left ? 'left' : 'right';
  handButton.setAttribute('aria-pressed', String(left));
}
function storedHand() {
  try {
    return localStorage.getItem(handKey) === 'left';
  } catch {
    return false;
  }
}
handButton.addEventListener('click', () => {
  const left = document.body.dataset.hand !== 'left';
  setHand(left);
  try {
    localStorage.setItem(handKey, left ? 'left' : 'right');
  } catch {
    // Storage refused: the choice lasts for this page.
  }
});
setHand(storedHand());

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'visible') return;
  keepAwake();
  kick();
});
window.addEventListener('online', kick);

for (const button of actionButtons) {
  button.addEventListener('click', () => press(button.dataset.action));
}

startTalkTimer(session);
slides = startSlides({ session, token, phone });

if (session === '' || token === '') {
  end();
} else {
  keepAwake();
  watch();
}
