// Loads a fresh copy of the page (its four variables at their initial values).
// Test files mock src/bridge.js with ./fake-bridge.js and 'qrcode' with a
// recording encoder (jsdom has no canvas to draw on):
//   vi.mock('../../src/bridge.js', () => import('./fake-bridge.js'));
//   vi.mock('qrcode', () => import('./fake-qrcode.js'));
import { vi } from 'vitest';

export const NOW = Date.parse('2026-03-02T09:00:00Z');

export function sessionView(overrides = {}) {
  return {
    code: 'K7QX2M',
    remoteUrl: 'https://relay.vavezev.example/r/s1#t=phone-token-1',
    expiresAt: NOW + 10 * 60_000,
    ...overrides,
  };
}

export async function loadPage() {
  vi.resetModules();
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  document.body.replaceChildren(Object.assign(document.createElement('main'), { id: 'app' }));
  const bridge = await import('../../src/bridge.js');
  const qrcode = (await import('qrcode')).default;
  bridge.reset();
  qrcode.reset();
  const page = await import('../../src/page.js');
  return { bridge, qrcode, page };
}

// Lets every settled native call run its continuation and render.
export async function flush() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

export const app = () => document.getElementById('app');
const one = (selector) => app().querySelector(selector);

// What the presenter sees, read back from the document.
export function view() {
  const head = one('.pair-head > span');
  const foot = app().querySelectorAll('.pair-foot > span');
  return {
    body: one('.pair-body') ? 'session' : one('.empty .loader') ? 'spinner' : 'none',
    label: head ? head.textContent : null,
    dot: one('.dot')?.getAttribute('class') ?? null,
    footLeft: foot.length ? foot[0].textContent : null,
    footRight: foot.length ? foot[1].textContent : null,
    code: one('.pair-copy strong')?.textContent ?? null,
    panel: one('.permission')?.getAttribute('class') ?? null,
    enable: one('#permission') !== null,
    cardActive: one('.pair-card')?.classList.contains('active') ?? null,
  };
}

export function click(selector) {
  const node = one(selector);
  if (!node) throw new Error(`nothing matches ${selector}`);
  node.click();
}
