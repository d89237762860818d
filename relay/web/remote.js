import { fetchStatus, sendCommand } from './api.js';

// Labels for people; the relay speaks the action words.
const labels = {
  next: 'Next',
  previous: 'Previous',
  start: 'Start',
  end: 'End',
  blank: 'Black screen',
};
// The computer counts as gone when it has not asked for commands this long.
const companionStaleMs = 10_000;
const statusEveryMs = 2_000;
// While a tap waits to be picked up, ask more often so "delivered" shows promptly.
const pendingEveryMs = 400;

const statusText = document.getElementById('status-text');
const feedback = document.getElementById('feedback');
const endedNote = document.getElementById('ended');
const buttons = [...document.querySelectorAll('button[data-action]')];

const session = decodeURIComponent(window.location.pathname.replace(/^\/r\//, ''));
const token = window.location.hash.slice(1);

let ended = false;
let pending = []; // taps accepted by the relay, not yet picked up: { action, seq }
let timer = null;
let inFlight = false;
let wakeLock = null;

function setState(state, text) {
  document.body.dataset.state = state;
  statusText.textContent = text;
}

function setFeedback(text, kind) {
  feedback.textContent = text;
  feedback.dataset.kind = kind;
}

function buzz(pattern) {
  if (typeof navigator.vibrate === 'function') {
    try {
      navigator.vibrate(pattern);
    } catch {
      // Some browsers refuse without a recent tap; feedback on screen is enough.
    }
  }
}

function end() {
  ended = true;
  pending = [];
  setState('ended', 'Session ended');
  setFeedback('', '');
  for (const button of buttons) button.disabled = true;
  endedNote.hidden = false;
  if (timer !== null) clearTimeout(timer);
  timer = null;
  if (wakeLock) wakeLock.release().catch(() => {});
  wakeLock = null;
}

function schedule(delay) {
  if (ended) return;
  if (timer !== null) clearTimeout(timer);
  timer = setTimeout(refresh, delay);
}

async function refresh() {
  timer = null;
  if (ended || inFlight) return;
  inFlight = true;
  const result = await fetchStatus(session, token);
  inFlight = false;
  if (ended) return;
  if (result.status === 401 || result.status === 404) {
    end();
    return;
  }
  if (!result.ok || !result.data) {
    setState('offline', 'No connection to the relay');
    schedule(statusEveryMs);
    return;
  }
  const { companionSeenAt, delivered, expiresAt, now } = result.data;
  if (now >= expiresAt) {
    end();
    return;
  }
  const alive = companionSeenAt !== null && now - companionSeenAt <= companionStaleMs;
  if (alive) setState('connected', 'Connected to the computer');
  else setState('waiting', 'Waiting for the computer…');

  const picked = pending.filter((tap) => tap.seq <= delivered);
  if (picked.length > 0) {
    pending = pending.filter((tap) => tap.seq > delivered);
    const last = picked[picked.length - 1];
    setFeedback(`${labels[last.action]} delivered`, 'delivered');
    buzz([30, 60, 30]);
  }
  schedule(pending.length > 0 ? pendingEveryMs : statusEveryMs);
}

async function press(action) {
  if (ended) return;
  buzz(15);
  setFeedback(`${labels[action]}: sending…`, 'sending');
  const result = await sendCommand(session, token, action);
  if (ended) return;
  if (result.ok && result.data && Number.isInteger(result.data.seq)) {
    pending.push({ action, seq: result.data.seq });
    setFeedback(`${labels[action]}: waiting for the computer…`, 'sending');
    if (!inFlight) schedule(0);
  } else if (result.status === 401) {
    end();
  } else if (result.status === 429) {
    setFeedback('Too many taps are waiting. Is the computer still connected?', 'error');
  } else if (result.status === 0) {
    setFeedback('No connection to the relay. Tap again.', 'error');
  } else {
    setFeedback('That tap was not accepted.', 'error');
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

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'visible') return;
  keepAwake();
  schedule(0);
});

for (const button of buttons) {
  button.addEventListener('click', () => press(button.dataset.action));
}

if (session === '' || token === '') {
  end();
} else {
  keepAwake();
  refresh();
}
