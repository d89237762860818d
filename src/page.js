// The companion window's page: the keyboard-access panel, the pairing card
// and the test buttons, brought up to date with four variables after every
// change.

import QRCode from 'qrcode';
import { invoke, listen, openUrl } from './bridge.js';

export const MINUTES_TICK_MS = 30_000;
export const PERMISSION_RECHECK_MS = 600;

const QR_OPTIONS = { width: 138, margin: 1, color: { dark: '#171914', light: '#ffffff' } };

const HEAD_LABELS = new Map([
  ['connected', 'Cloud remote ready'],
  ['command', 'Cloud remote ready'],
  ['reconnecting', 'Reconnecting'],
  ['permission', 'Permission needed'],
  ['expired', 'Session expired'],
]);

export const relayHost = hostName(import.meta.env.VITE_RELAY_ORIGIN);

const state = {
  session: null,
  keyboardReady: false,
  statusWord: 'starting',
  footerMessage: 'Preparing your companion…',
};

// The session being created, if any. The relay keeps polling the session
// whose start came last, and two overlapping starts may finish in either
// order, so the page never has more than one start under way.
let pendingSession = null;

export function hostName(origin) {
  try {
    return new URL(origin).hostname;
  } catch {
    return String(origin ?? '');
  }
}

export function statusLabel(word) {
  return HEAD_LABELS.get(word) ?? 'Connecting securely';
}

export function formatCode(code) {
  const chars = Array.from(String(code ?? ''));
  return `${chars.slice(0, 3).join('')} ${chars.slice(3).join('')}`;
}

export function minutesLeftText(session, now = Date.now()) {
  if (!session) return '';
  const minutes = Math.max(0, Math.ceil((Number(session.expiresAt) - now) / 60_000));
  return `${minutes} min left`;
}

// Rejections carry the native side's text; anything else is shown as best we can.
function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error) ?? String(error);
}

// Values from outside only ever go in as text nodes and attribute values.
function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  node.append(...children);
  return node;
}

function on(node, handler) {
  node.addEventListener('click', handler);
  return node;
}

function header() {
  return el(
    'header',
    {},
    el(
      'div',
      { class: 'brand' },
      el('span', { class: 'mark' }, el('i'), el('i')),
      el('div', {}, 'Redivivi ', el('b', {}, 'Vavezev')),
    ),
    el('span', { class: 'version' }, 'BETA 0.1'),
  );
}

function hero() {
  return el(
    'section',
    { class: 'hero' },
    el('span', { class: 'eyebrow' }, 'DESKTOP COMPANION'),
    el('h1', {}, 'Your slides.', el('br'), el('em', {}, 'In your hand.')),
    el('p', {}, 'Keep this app running while you present.'),
  );
}

function grantedPanel() {
  return el(
    'section',
    { class: 'permission granted' },
    el('span', { class: 'permission-icon' }, '✓'),
    el(
      'div',
      {},
      el('strong', {}, 'Keyboard access ready'),
      el('p', {}, 'Redivivi Vavezev can control the focused presentation.'),
    ),
  );
}

function neededPanel() {
  return el(
    'section',
    { class: 'permission needed' },
    el('span', { class: 'permission-icon' }, '⌁'),
    el(
      'div',
      {},
      el('strong', {}, 'Keyboard access required'),
      el('p', {}, 'Allow Redivivi Vavezev to send slide commands.'),
    ),
    on(el('button', { id: 'permission' }, 'Enable'), requestKeyboardAccess),
  );
}

// A status word is one class; anything with blanks in it is not a word.
function dotClass(word) {
  return /^\S+$/.test(word) && word !== 'dot' ? `dot ${word}` : 'dot';
}

function sessionBody() {
  const canvas = el('canvas', { id: 'qr' });
  const code = el('strong');
  const node = el(
    'div',
    { class: 'pair-body' },
    el('div', { class: 'qr-wrap' }, canvas),
    el(
      'div',
      { class: 'pair-copy' },
      el('span', { class: 'small-label' }, 'PAIRING CODE'),
      code,
      el('p', {}, 'Scan with your phone camera or open the secure link.'),
      on(
        el('button', { class: 'open', id: 'open-phone' }, 'Open phone remote ', el('span', {}, '↗')),
        openRemote,
      ),
    ),
  );
  return { node, canvas, code, drawnUrl: null };
}

function waitingBody() {
  return el(
    'div',
    { class: 'empty' },
    el('span', { class: 'loader' }),
    el('strong', {}, 'Creating secure session'),
    el('p', {}, `Connecting to ${relayHost}`),
  );
}

function pairCard() {
  const dotNode = el('i', { class: 'dot' });
  const label = document.createTextNode('');
  const waiting = waitingBody();
  const footLeft = el('span');
  const footRight = el('span');
  const node = el(
    'section',
    { class: 'pair-card' },
    el(
      'div',
      { class: 'pair-head' },
      el('span', {}, dotNode, label),
      on(el('button', { id: 'refresh', title: 'Create a new session' }, '↻'), () => newSession()),
    ),
    waiting,
    el('div', { class: 'pair-foot' }, footLeft, footRight),
  );
  return { node, dot: dotNode, label, waiting, session: sessionBody(), footLeft, footRight };
}

function testButton(action, text, attributes = {}) {
  return on(el('button', { ...attributes, 'data-test': action }, text), () => sendTest(action));
}

function testRow() {
  return el(
    'section',
    { class: 'test-row' },
    el(
      'div',
      {},
      el('strong', {}, 'Test keyboard control'),
      el('span', {}, 'Focus your slides, then test'),
    ),
    testButton('previous', '←'),
    testButton('next', '→', { class: 'test-next' }),
  );
}

function footer() {
  return el(
    'footer',
    {},
    el('span', {}, 'Cloud relay · End-to-end session secrets'),
    el('span', {}, 'Runs in menu bar'),
  );
}

function drawQr(canvas, text) {
  // Not waited for; a text too long for any QR Code leaves the canvas blank.
  QRCode.toCanvas(canvas, text, QR_OPTIONS).catch(() => {});
}

function openRemote() {
  const { session } = state;
  if (!session) return;
  // A refused or failed open changes nothing on the page.
  Promise.resolve(openUrl(session.remoteUrl)).catch(() => {});
}

// The page's elements, made at the first render and changed in place after
// that: a button keeps the keyboard focus while the page around it changes,
// and the QR Code is drawn again only when the address it shows changes.
let parts = null;

function build() {
  const permission = { granted: grantedPanel(), needed: neededPanel() };
  const card = pairCard();
  const shell = el('div', { class: 'shell' }, header(), hero(), permission.needed, card.node, testRow(), footer());
  return { shell, permission, card };
}

// Puts `wanted` where `current` is, unless it is there already.
function show(current, wanted) {
  if (current !== wanted) current.replaceWith(wanted);
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setClass(node, value) {
  if (node.getAttribute('class') !== value) node.setAttribute('class', value);
}

export function render() {
  const app = document.getElementById('app');
  if (!app) return;
  parts ??= build();
  if (app.firstChild !== parts.shell || app.childNodes.length !== 1) app.replaceChildren(parts.shell);
  const { permission, card } = parts;
  const { session } = state;

  const shownPanel = permission.granted.isConnected ? permission.granted : permission.needed;
  show(shownPanel, state.keyboardReady ? permission.granted : permission.needed);

  setClass(card.node, session ? 'pair-card active' : 'pair-card');
  setClass(card.dot, dotClass(state.statusWord));
  const label = statusLabel(state.statusWord);
  if (card.label.data !== label) card.label.data = label;
  const shownBody = card.session.node.isConnected ? card.session.node : card.waiting;
  show(shownBody, session ? card.session.node : card.waiting);
  if (session) {
    setText(card.session.code, formatCode(session.code));
    if (card.session.drawnUrl !== session.remoteUrl) {
      card.session.drawnUrl = session.remoteUrl;
      drawQr(card.session.canvas, session.remoteUrl);
    }
  }
  setText(card.footLeft, state.footerMessage);
  setText(card.footRight, minutesLeftText(session));
}

async function createSession() {
  try {
    state.session = await invoke('start_session');
    state.statusWord = 'connected';
    state.footerMessage = 'Ready for your phone';
  } catch (error) {
    state.statusWord = 'reconnecting';
    state.footerMessage = errorText(error);
  }
  render();
}

export function newSession() {
  if (pendingSession) return pendingSession;
  state.statusWord = 'starting';
  state.footerMessage = 'Creating a fresh secure session…';
  state.session = null;
  render();
  const attempt = createSession();
  pendingSession = attempt;
  attempt.finally(() => {
    if (pendingSession === attempt) pendingSession = null;
  });
  return attempt;
}

// A page shown again after its content process ended takes up the session
// that is still running, so that the phone that holds it is not cut off;
// without one it starts a session as at start-up.
export async function resumeSession() {
  let running = null;
  try {
    running = await invoke('current_session');
  } catch {
    // Not known: a new session is the way back.
  }
  if (!running) return newSession();
  state.session = running;
  state.statusWord = 'connected';
  state.footerMessage = 'Ready for your phone';
  render();
  return running;
}

export async function checkKeyboardAccess() {
  let ready = false;
  try {
    ready = (await invoke('keyboard_permission')) === true;
  } catch {
    // Never rejected by the native side; if the call fails anyway, access is not known to be granted.
  }
  state.keyboardReady = ready;
  render();
}

export async function requestKeyboardAccess() {
  try {
    await invoke('request_keyboard_permission');
  } catch {
    // The answer is not used either way: the check below tells.
  }
  setTimeout(checkKeyboardAccess, PERMISSION_RECHECK_MS);
}

export async function sendTest(action) {
  try {
    await invoke('test_command', { action });
    state.footerMessage = `${action === 'next' ? 'Next' : 'Previous'} test sent`;
  } catch (error) {
    state.footerMessage = errorText(error);
    state.keyboardReady = false;
  }
  render();
}

// The native side's word that keyboard access changed on its own: the
// desktop's dialog was answered after "Enable" had returned, or the desktop
// ended the grant. The payload is not trusted for the answer: the page asks
// again, as at start-up, and the last check to complete wins.
export function onKeyboardAccess() {
  return checkKeyboardAccess();
}

export function onRelayStatus(payload) {
  state.statusWord = String(payload?.status ?? '');
  state.footerMessage = String(payload?.message ?? '');
  if (state.statusWord === 'permission') state.keyboardReady = false;
  render();
}

export function tickMinutes() {
  if (!state.session) return;
  const minutes = document.querySelector('#app .pair-foot > span:last-of-type');
  if (minutes) minutes.textContent = minutesLeftText(state.session);
}

// Start-up: listen and tick from the moment the script runs; once the
// document has loaded, ask about keyboard access, then create a session (or,
// shown again after a failure, take up the running one).
export function start() {
  listen('relay-status', onRelayStatus);
  listen('keyboard-access', onKeyboardAccess);
  setInterval(tickMinutes, MINUTES_TICK_MS);
  const recovered = window.location.hash === '#recovered';
  const boot = async () => {
    await checkKeyboardAccess();
    await (recovered ? resumeSession() : newSession());
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', boot, { once: true });
  } else {
    boot();
  }
}
