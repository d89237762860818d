// The talk timer: elapsed time, and time left of an optional planned length,
// with a vibration at 5 minutes left, at 1 minute left and at the end (a
// flash of the screen, and a tone if wished, where there is no vibration). It
// lives on the phone alone (kept in local storage for its session, so that a
// reload or a lost network changes nothing) and tells the relay nothing.
import { canVibrate, flash, prepareTone, tone } from './alarm.js';
import { buzz } from './buzz.js';

const alerts = [
  { leftMs: 5 * 60_000, pattern: [200, 100, 200], text: '5 minutes left' },
  { leftMs: 60_000, pattern: [200, 100, 200, 100, 200], text: '1 minute left' },
  { leftMs: 0, pattern: [600, 200, 600, 200, 600], text: 'Time is up' },
];

function clock(ms) {
  const total = Math.floor(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

function blank() {
  return { startedAt: null, elapsedMs: 0, plannedMs: 0, alerted: [] };
}

function read(key) {
  try {
    const saved = JSON.parse(localStorage.getItem(key));
    const ok =
      saved !== null &&
      typeof saved === 'object' &&
      (saved.startedAt === null || Number.isFinite(saved.startedAt)) &&
      Number.isFinite(saved.elapsedMs) &&
      Number.isFinite(saved.plannedMs) &&
      Array.isArray(saved.alerted);
    return ok ? saved : blank();
  } catch {
    return blank();
  }
}

export function startTalkTimer(session) {
  const key = `vavezev-timer:${session}`;
  const section = document.querySelector('.timer');
  const elapsedText = document.getElementById('elapsed');
  const remainingText = document.getElementById('remaining');
  const alertText = document.getElementById('timer-alert');
  const toggle = document.getElementById('timer-toggle');
  const reset = document.getElementById('timer-reset');
  const plan = document.getElementById('timer-plan');
  const sound = document.getElementById('timer-sound');

  let state = read(key);
  let ticker = null;

  function save() {
    try {
      localStorage.setItem(key, JSON.stringify(state));
    } catch {
      // Storage refused (private mode, full): the timer still runs on this page.
    }
  }

  // A clock set back while the timer ran does not make time run backwards.
  function elapsed() {
    if (state.startedAt === null) return state.elapsedMs;
    return state.elapsedMs + Math.max(0, Date.now() - state.startedAt);
  }

  // Alerts whose moment has passed, most urgent last.
  function due(ms) {
    if (state.plannedMs <= 0) return [];
    const left = state.plannedMs - ms;
    return alerts.filter((a) => a.leftMs < state.plannedMs && left <= a.leftMs);
  }

  // After a change of plan, alerts already past are not given late.
  function settleAlerts() {
    state.alerted = due(elapsed()).map((a) => a.leftMs);
  }

  function render() {
    const ms = elapsed();
    const running = state.startedAt !== null;
    elapsedText.textContent = clock(ms);
    section.dataset.phase = running ? 'running' : ms > 0 ? 'paused' : 'idle';
    toggle.textContent = running ? 'Pause timer' : ms > 0 ? 'Resume timer' : 'Start timer';
    reset.disabled = ms === 0 && !running;
    if (state.plannedMs > 0) {
      const left = state.plannedMs - ms;
      remainingText.textContent = left > 0 ? `${clock(left + 999)} left` : `Over by ${clock(-left)}`;
      remainingText.dataset.level = left <= 0 ? 'over' : left <= 60_000 ? 'last' : left <= 5 * 60_000 ? 'soon' : 'ok';
    } else {
      remainingText.textContent = '';
      remainingText.dataset.level = 'none';
    }

    const fresh = due(ms).filter((a) => !state.alerted.includes(a.leftMs));
    if (fresh.length > 0) {
      // Several at once (the page was closed a while): only the latest counts.
      const alert = fresh[fresh.length - 1];
      state.alerted.push(...fresh.map((a) => a.leftMs));
      save();
      buzz(alert.pattern);
      if (!canVibrate()) {
        flash(alert.pattern);
        if (sound.getAttribute('aria-pressed') === 'true') tone(alert.pattern);
      }
      alertText.textContent = alert.text;
    }
  }

  function run() {
    if (ticker === null && state.startedAt !== null) ticker = setInterval(render, 250);
    if (ticker !== null && state.startedAt === null) {
      clearInterval(ticker);
      ticker = null;
    }
    render();
  }

  toggle.addEventListener('click', () => {
    if (state.startedAt === null) {
      state.startedAt = Date.now();
    } else {
      state.elapsedMs = elapsed();
      state.startedAt = null;
    }
    save();
    run();
  });

  reset.addEventListener('click', () => {
    state = { ...blank(), plannedMs: state.plannedMs };
    alertText.textContent = '';
    save();
    run();
  });

  plan.addEventListener('change', () => {
    state.plannedMs = Number(plan.value) * 60_000;
    settleAlerts();
    alertText.textContent = '';
    save();
    run();
  });

  // Another tab of the same remote changed the timer.
  window.addEventListener('storage', (event) => {
    if (event.key !== key) return;
    state = read(key);
    plan.value = String(state.plannedMs / 60_000);
    run();
  });

  // The tone, off unless turned on, and only offered where nothing vibrates;
  // kept on this phone for every session.
  const soundKey = 'vavezev-timer-sound';
  sound.hidden = canVibrate();
  sound.addEventListener('click', () => {
    const on = sound.getAttribute('aria-pressed') !== 'true' && prepareTone();
    sound.setAttribute('aria-pressed', String(on));
    try {
      localStorage.setItem(soundKey, on ? 'on' : 'off');
    } catch {
      // Storage refused: the choice lasts for this page.
    }
  });
  try {
    // Wished before: sounds once a tap on the page lets the audio start.
    if (!sound.hidden && localStorage.getItem(soundKey) === 'on') {
      sound.setAttribute('aria-pressed', 'true');
      document.addEventListener('pointerdown', prepareTone, { once: true });
    }
  } catch {
    // No storage: the sound stays off.
  }

  if (![...plan.options].some((o) => Number(o.value) * 60_000 === state.plannedMs)) state.plannedMs = 0;
  plan.value = String(state.plannedMs / 60_000);
  run();
}
